// The default tool set served from its server object: tool answers, the
// silencing of standard output around experiments, the experiment lock (and
// the program's stop that no waiting experiment outlasts).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "platform/mcp/stop_signals.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/backend.hpp"

namespace {

using ojson = nlohmann::ordered_json;
using template_test::TemplateTest;

class DefaultTools : public TemplateTest {
 protected:
  // The tool set and its templates are loaded before each test (loading
  // prints some templates' lines); the captured output starts empty after it.
  void SetUp() override {
    TemplateTest::SetUp();
    korvendal::task::mcp::tools::load();
    korvendal::razud_tools::load_package();
    out_->str("");
  }

  // (text, isError) of a tools/call.
  std::pair<std::string, bool> call(const std::string& tool, ojson arguments = ojson::object()) {
    ojson msg = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    auto answer = korvendal::task::mcp::tools::load().handle(msg);
    EXPECT_TRUE(answer.has_value());
    const ojson& r = (*answer)["result"];
    return {r["content"][0]["text"].get<std::string>(), r.value("isError", false)};
  }
};

TEST_F(DefaultTools, RegistersTheThirteenToolsInOrder) {
  EXPECT_EQ(korvendal::task::mcp::tools::load().tool_names(),
            (std::vector<std::string>{"info", "s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d",
                                      "s21vsflux", "singleshot", "drag", "opt_pipulse", "powershift",
                                      "delta"}));
}

TEST_F(DefaultTools, InfoGreetsAndPrintsNothing) {
  EXPECT_EQ(call("info", {{"name", "Q0"}}), std::make_pair(std::string("Hello, Q0"), false));
  EXPECT_EQ(call("info", {{"name", ""}}).first, "Hello, ");
  EXPECT_TRUE(call("info").second);  // name has no default
  EXPECT_EQ(printed(), "");
}

TEST_F(DefaultTools, AnExperimentAnswersItsRecordIdAndPrintsNothingDuringTheCall) {
  const auto [text, is_error] = call("t1", {{"qubits", {"Q0"}}});
  ASSERT_FALSE(is_error) << text;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  const base::Value record = server().call("get_data_by_rid", {base::Value(std::stoll(text))});
  EXPECT_EQ(record["title"], base::Value("T1"));
  // The template's lines and the task-id line went to the null device...
  EXPECT_EQ(printed(), "");
  // ...and printing works again afterwards.
  base::print("after");
  EXPECT_EQ(printed(), "after\n");
}

TEST_F(DefaultTools, AFailingExperimentAnswersItsErrorAndRestoresOutput) {
  const auto [text, is_error] = call("ramsey", {{"delta", 0}});
  EXPECT_TRUE(is_error);
  EXPECT_NE(text.find("delta"), std::string::npos) << text;
  base::print("after");
  EXPECT_EQ(printed(), "after\n");
}

// Instruments that hold the first point until released.
class HoldingBackend : public platform::razud::Backend {
 public:
  explicit HoldingBackend(std::shared_ptr<platform::razud::Backend> inner) : inner_(std::move(inner)) {}
  void check(const platform::razud::TaskSpec& task) const override { inner_->check(task); }
  base::Value acquire(const platform::razud::PointRequest& point) override {
    std::call_once(once_, [&] {
      entered.set_value();
      released.wait();
    });
    return inner_->acquire(point);
  }
  std::promise<void> entered;
  std::shared_future<void> released;

 private:
  std::shared_ptr<platform::razud::Backend> inner_;
  std::once_flag once_;
};

// The instruments of the scope hold its first experiment's first point
// until `release` is set; `entered` is set once it is held there.
struct HeldInstruments {
  HeldInstruments() : original(platform::razud::app::backend()), holding(std::make_shared<HoldingBackend>(original)) {
    holding->released = release.get_future().share();
    entered = holding->entered.get_future();
    platform::razud::app::set_backend(holding);
  }
  ~HeldInstruments() { platform::razud::app::set_backend(original); }
  HeldInstruments(const HeldInstruments&) = delete;
  HeldInstruments& operator=(const HeldInstruments&) = delete;
  std::shared_ptr<platform::razud::Backend> original;
  std::shared_ptr<HoldingBackend> holding;
  std::promise<void> release;
  std::future<void> entered;
};

int task_begins(platform::razud::ServerCore& core) {
  int n = 0;
  for (const auto& c : core.calls()) n += c.items()[0] == base::Value("task_begin");
  return n;
}

TEST_F(DefaultTools, ExperimentsRunOneAtATimeWhileInfoStaysAvailable) {
  HeldInstruments held;
  server().reset_test();

  auto slow = std::async(std::launch::async, [&] { return call("t1", {{"qubits", {"Q0"}}}); });
  held.entered.wait();
  // While one experiment measures, info answers at once...
  EXPECT_EQ(call("info", {{"name", "Q1"}}).first, "Hello, Q1");
  // ...and a second experiment does not even begin its task.
  auto second = std::async(std::launch::async, [&] { return call("t1", {{"qubits", {"Q1"}}}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(task_begins(server()), 1);
  held.release.set_value();
  EXPECT_FALSE(slow.get().second);
  EXPECT_FALSE(second.get().second);
  EXPECT_EQ(task_begins(server()), 2);
}

// Once the program's stop is under way, an experiment that waits for the
// lock never takes it, not even as the one before it ends while the stop
// ends what runs (its first step): it gives up at the stop, and never
// begins its task.
TEST_F(DefaultTools, AnExperimentWaitingAsTheProgramStopsNeverBeginsItsTask) {
  using Clock = std::chrono::steady_clock;
  HeldInstruments held;
  server().reset_test();

  std::future<std::pair<std::string, bool>> measuring;
  std::future<std::pair<std::string, bool>> waiting;
  // The stop's first step lets the measuring experiment end, then gives a
  // waiting one, should it take the lock, two seconds to begin its task.
  platform::mcp::StopOnSignals stop([&] {
    held.release.set_value();
    measuring.wait();
    for (const auto end = Clock::now() + std::chrono::seconds(2); task_begins(server()) < 2 && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  measuring = std::async(std::launch::async, [&] { return call("t1", {{"qubits", {"Q0"}}}); });
  held.entered.wait();
  waiting = std::async(std::launch::async, [&] { return call("t1", {{"qubits", {"Q1"}}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const auto [text, failed] = waiting.get();
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "the server is stopping on SIGTERM");
  EXPECT_FALSE(measuring.get().second);
  EXPECT_EQ(task_begins(server()), 1);
}

}  // namespace
