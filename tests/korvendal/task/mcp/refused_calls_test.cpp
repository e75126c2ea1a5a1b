// A call that is refused, before its task, as its task starts or at the
// instruments, or that fails or is cancelled during its task, leaves the
// configuration tree as it found it: rabi, whose task starts with its "R"
// gate settings, never writes them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>

#include "korvendal/task/razud/lib/registry.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/backend.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;
namespace app = platform::razud::app;

class RefusedCalls : public test_support::ToolTest {
 protected:
  void TearDown() override {
    if (original_) app::set_backend(original_);
    ToolTest::TearDown();
  }
  std::string whole_tree() { return server().call("query", {Value(".")}).repr(); }
  // Instruments that run `at_point` before their `n`-th point.
  void before_point(int n, std::function<void()> at_point);

  std::shared_ptr<platform::razud::Backend> original_;
};

class PointHook : public platform::razud::Backend {
 public:
  PointHook(std::shared_ptr<platform::razud::Backend> inner, int n, std::function<void()> at_point)
      : inner_(std::move(inner)), n_(n), at_point_(std::move(at_point)) {}
  void check(const platform::razud::TaskSpec& task) const override { inner_->check(task); }
  Value acquire(const platform::razud::PointRequest& point) override {
    if (++points_ == n_) at_point_();
    return inner_->acquire(point);
  }

 private:
  std::shared_ptr<platform::razud::Backend> inner_;
  int n_;
  std::function<void()> at_point_;
  int points_ = 0;
};

void RefusedCalls::before_point(int n, std::function<void()> at_point) {
  if (!original_) original_ = app::backend();
  app::set_backend(std::make_shared<PointHook>(original_, n, std::move(at_point)));
}

TEST_F(RefusedCalls, ARabiThatIsRefusedOrDoesNotFinishLeavesTheTreeAsItFoundIt) {
  const ojson two_qubits = {{"qubits", {"Q0", "Q1"}}, {"drive_amp", {0.01, 0.1}}};
  const struct {
    const char* way;
    ojson arguments;
    std::function<void()> set_up;
    std::string error;  // a part of it
  } ways[] = {
      {"an argument is refused before any task", {{"qubits", {"Q0"}}, {"width", -3e-08}}, nullptr,
       "rabi: width must be a time of at least 0 seconds, got -3e-08"},
      {"its restore list cannot be built", two_qubits,
       [] {
         korvendal::registry::Registry().update(base::dict({{"Q1", base::dict({{"waveform", 5}})}}));
       },
       "rabi: cannot build the restore list: member 'waveform' of registry entry 'Q1' holds an integer, not a "
       "mapping of waveform settings"},
      // (The restore hooks come from the registry, here the parameter file.)
      {"its start is refused: a restore hook cannot be written", two_qubits,
       [this] {
         korvendal::registry::Registry().update(
             base::dict({{"Q1", base::dict({{"waveform", base::dict({{"Z", "zero()"}})}})}}));
         set("Q1.waveform", Value(5));
       },
       "'Q1.waveform'"},
      {"a point drives the instruments beyond full scale", {{"qubits", {"Q0", "Q1"}}, {"drive_amp", {0.1, 3.0}}},
       nullptr, "drive_amp = 3.0 drives the drive channel of Q0 beyond full scale"},
      // (Refused by the tone it plays, or, where the call checks the key
      // before its task, naming it: either way naming the qubit.)
      {"a gate that has no entry plays a tone the instruments refuse", two_qubits,
       [this] { server().call("delete", {Value("gate.R.Q1")}); }, "Q1"},
      {"an allocation fails during the task", two_qubits,
       [this] { before_point(2, [] { throw std::bad_alloc(); }); },
       "out of memory (an allocation failed); the task failed"},
      {"another client cancels its task", two_qubits,
       [this] { before_point(2, [this] { server().call("cancel", {Value(server().state().last_tid)}); }); },
       "cancelled"},
  };
  // Q0's gate as another shape left it (a detuning of a real 0.0 among
  // them): each case starts from this tree and an empty registry.
  set("gate.R.Q0.params.shape", Value("cosPulse"));
  set("gate.R.Q0.params.delta", Value(0.0));
  const Value initial = server().call("query", {Value(".")});
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    if (w.set_up) w.set_up();
    const std::string before = whole_tree();
    const auto [text, is_error] = call("rabi", w.arguments);
    EXPECT_TRUE(is_error);
    EXPECT_NE(text.find(w.error), std::string::npos) << text;
    EXPECT_EQ(whole_tree(), before);

    if (original_) app::set_backend(original_);
    korvendal::registry::Registry().clear();
    server().call("clear");
    for (const auto& [key, value] : initial.as_dict()) server().call("create", {key, value});
  }
}

// A call that its client cancels never writes its task's settings either.
TEST_F(RefusedCalls, ARabiCancelledByItsClientLeavesTheTreeAsItFoundIt) {
  const std::string before = whole_tree();
  auto& mcp = korvendal::task::mcp::tools::load();
  before_point(2, [&] {
    mcp.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}});
  });
  const auto [text, is_error] = call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.01, 0.1, 0.2}}}, 7);
  EXPECT_EQ(text, "");  // a cancelled call gets no answer
  EXPECT_EQ(server().call("task_status", {Value(server().state().last_tid)})["status"], Value("cancelled"));
  EXPECT_EQ(whole_tree(), before);
}

// No experiment tool leaves a write behind when its task fails at its
// first point.
TEST_F(RefusedCalls, EveryExperimentThatFailsAtItsFirstPointLeavesTheTreeAsItFoundIt) {
  const std::string before = whole_tree();
  before_point(1, [] { throw std::bad_alloc(); });
  for (const char* tool : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "singleshot", "drag",
                           "opt_pipulse", "powershift", "delta"}) {
    SCOPED_TRACE(tool);
    before_point(1, [] { throw std::bad_alloc(); });
    EXPECT_TRUE(call(tool, {{"qubits", {"Q0"}}}).second);
    EXPECT_EQ(whole_tree(), before);
  }
  before_point(1, [] { throw std::bad_alloc(); });
  EXPECT_TRUE(call("s21vsflux", {{"qubits_scan", {"Q0"}}, {"freq", {0.0}}, {"read_bias", {0.0}}}).second);
  EXPECT_EQ(whole_tree(), before);
}

}  // namespace
