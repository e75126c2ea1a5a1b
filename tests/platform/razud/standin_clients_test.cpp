// Every method of the stand-in's dispatch, asked by every kind of client
// (one that resets its link, closes it, half-closes it after its request,
// reads slowly, asks without pause, or holds its answer unread): what the
// links hold stays within --max-unsent-bytes and one answer, a small request
// on another link is answered at once, a client that has gone holds no
// place and has no large answer made for it, a client that only ended its
// side gets its answer, and a client that takes its answers gets every one
// of them (a result, or a refusal in words) on a link that stays open; and
// beside many clients that reset their links, no work is done for them. A
// method added to the dispatch needs a row here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_reader.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Value;
using platform::razud::ServerCore;
using platform::razud::ServerOptions;
using platform::razud::Session;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The large values of the fixture (the tree's, an instrument setting's, a
// record's), a task's start carries three of them; the bound of what links
// hold; the clients of a kind, each on a link of its own.
constexpr std::size_t kBig = 6'000'000;
constexpr std::size_t kMaxUnsent = 16'000'000;
constexpr std::size_t kLargestAnswer = 3 * kBig + 100'000;
constexpr int kClients = 6;
// Requests that a client which asks without pause sends in one write.
constexpr int kAhead = 4;

// A request of each method, with the arguments that make its answer as
// large as the fixture lets it be. The rows that change the state much
// come last.
struct Row {
  const char* method;
  const char* args;  // the positional arguments, as JSON
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"login", R"(["lab"])"},
      {"start", "[]"},
      {"server_run", "[]"},
      {"tree_id", "[]"},
      {"query", R"(["big"])"},
      {"update", R"(["small", 2])"},
      {"batchup", R"([[["small", 3]]])"},
      {"create", R"(["made", 1])"},
      {"checkpoint", "[]"},
      {"snapshot", "[1]"},
      {"lookup", "[]"},
      {"read", R"(["big"])"},
      {"write", R"(["small", 1])"},
      {"chip", "[]"},
      {"waveform_memory", "[]"},
      {"task_begin", R"(["t", "iq_avg", 1024])"},
      {"task_end", R"([1, [], "failed", "no"])"},
      {"task_status", "[1]"},
      {"cancel", "[1]"},
      {"get_data_by_rid", "[1]"},
      {"_test_fail", R"(["nothing", 5])"},
      {"_test_calls", "[]"},
      {"_test_reset", "[]"},
      {"delete", R"(["small"])"},
      {"clear", "[]"},
  };
  return table;
}

std::string request(const Row& row, int id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + row.method + "\",\"args\":" + row.args + "}\n";
}

enum class Client { resets, closes, half_closes, reads_slowly, asks_without_pause, holds_unread };

const char* name_of(Client c) {
  switch (c) {
    case Client::resets: return "resets";
    case Client::closes: return "closes";
    case Client::half_closes: return "half_closes";
    case Client::reads_slowly: return "reads_slowly";
    case Client::asks_without_pause: return "asks_without_pause";
    case Client::holds_unread: return "holds_unread";
  }
  return "?";
}

// Clients that end their side before the server reads their requests.
bool goes(Client c) { return c == Client::resets || c == Client::closes || c == Client::half_closes; }

// Holds the core's lock while closed: a request in process (a checkpoint,
// whose time is asked of the core's clock) waits in the clock under it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    if (!closed_) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
    --waiting_;
  }
  void close() {
    const std::lock_guard lock(mu_);
    closed_ = true;
  }
  void wait_held() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
  }
  void open() {
    {
      const std::lock_guard lock(mu_);
      closed_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

// A stand-in whose tree, instrument settings and first record each hold a
// large text, with a state file (records are read beside requests), the
// test interface, and the bounds of the table.
struct Stand {
  explicit Stand(std::size_t connections = kClients + 1) {
    const std::string big(kBig, 'b');
    base::Dict chip;
    chip.set(Value("big"), Value(big));
    core = std::make_shared<ServerCore>(chip, ServerOptions{true});
    core->clock = [g = gate] {
      g->pass();
      return 1.75e9;
    };
    core->persist((dir.path() / "state").string());
    core->call("write", {Value("big"), Value(big)});
    const Value begun = core->call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1024)});
    base::Dict record;
    record.set(Value("blob"), Value(big));
    core->call("task_end", {begun["tid"], base::List{}, Value("finished"), Value(""), Value(std::move(record))});
    served = std::make_unique<Served>(core, [connections](TcpServer& t) {
      t.max_unsent = kMaxUnsent;
      t.max_connections = connections;
      t.idle_timeout = milliseconds(120000);
      // A client that takes its answers may not run for a second on a busy
      // machine.
      t.taking_within = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(kvtest::scaled(5)));
    });
  }
  int port() const { return served->server.port(); }

  test_support::TempDir dir;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<ServerCore> core;
  std::unique_ptr<Served> served;
};

// Whether `line` answers request `id`: a result, or an error in words.
bool answers(const std::string& line, int id) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  return line.starts_with(head + "\"result\":") || line.starts_with(head + "\"error\":{\"kind\":");
}

// One client of kind `c` asking `row` on a link of its own; what went
// wrong, if anything. `went` is called once its requests went out and a
// client that goes has gone (ended its side).
std::string run_client(Client c, const Row& row, int port, const std::function<void()>& went) {
  int fd = open_link(port, c == Client::reads_slowly || c == Client::holds_unread ? 64 << 10 : 0);
  std::string lines;
  const int asks = c == Client::asks_without_pause ? kAhead : 1;
  for (int k = 1; k <= asks; ++k) lines += request(row, k);
  if (!platform::razud::send_all(fd, lines)) {
    ::close(fd);
    went();
    return "its requests did not go out";
  }
  std::string wrong;
  switch (c) {
    case Client::resets: {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(std::exchange(fd, -1));
      went();
      break;
    }
    case Client::closes:
      ::close(std::exchange(fd, -1));
      went();
      break;
    case Client::half_closes: {
      // It sends nothing more, and reads on: its answer comes.
      ::shutdown(fd, SHUT_WR);
      went();
      LinkReader reader(fd);
      const std::optional<std::string> line = reader.next();
      if (!line || !answers(*line, 1)) {
        wrong = "a half-closed link got " + (line ? line->substr(0, 120) : std::string("the link's end"));
      }
      break;
    }
    case Client::holds_unread:
      went();
      // Long enough that the server sees it take nothing.
      std::this_thread::sleep_for(milliseconds(1500));
      break;
    case Client::reads_slowly: {
      went();
      std::string got;
      std::vector<char> buf(128 << 10);
      const auto t0 = Clock::now();
      while ((got.empty() || got.back() != '\n') && seconds_since(t0) < kvtest::scaled(120)) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(milliseconds(10));
      }
      if (got.empty() || got.back() != '\n' || !answers(got, 1)) {
        wrong = "a slow reader got " + got.substr(0, 120) + " (" + std::to_string(got.size()) + " bytes)";
      }
      break;
    }
    case Client::asks_without_pause: {
      went();
      LinkReader reader(fd);
      for (int k = 1; k <= asks && wrong.empty(); ++k) {
        const std::optional<std::string> line = reader.next();
        if (!line || !answers(*line, k)) {
          wrong = "request " + std::to_string(k) + " of " + std::to_string(asks) + " got " +
                  (line ? line->substr(0, 120) : std::string("the link's end"));
        }
      }
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  return wrong;
}

// The longest a small request waited on a link of its own while it ran.
class Probe {
 public:
  explicit Probe(int port) : fd_(open_link(port)), thread_([this] { run(); }) {}
  ~Probe() { stop(); }
  double stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return longest_;
  }
  const std::string& wrong() const { return wrong_; }

 private:
  void run() {
    LinkReader reader(fd_);
    for (int id = 1; !done_; ++id) {
      const auto t0 = Clock::now();
      const std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":\"start\",\"args\":[]}\n";
      const std::optional<std::string> got =
          platform::razud::send_all(fd_, line) ? reader.next() : std::optional<std::string>();
      if (!got || *got != "{\"id\":" + std::to_string(id) + ",\"result\":null}") {
        wrong_ = "the probe got " + (got ? got->substr(0, 120) : std::string("the link's end"));
        return;
      }
      longest_ = std::max(longest_, seconds_since(t0));
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  int fd_;
  std::atomic<bool> done_{false};
  double longest_ = 0;
  std::string wrong_;
  std::thread thread_;
};

// Whether a full set of new links (as many as the server serves) is served:
// none of the links before holds a place.
std::string places_free(int port) {
  std::vector<int> fds;
  std::string wrong;
  for (int k = 0; k <= kClients; ++k) fds.push_back(open_link(port));
  for (const int fd : fds) {
    LinkReader reader(fd);
    const std::optional<std::string> got = platform::razud::send_all(fd, "{\"id\":1,\"method\":\"start\",\"args\":[]}\n")
                                               ? reader.next()
                                               : std::optional<std::string>();
    if (wrong.empty() && (!got || *got != "{\"id\":1,\"result\":null}")) {
      wrong = "a new link got " + (got ? got->substr(0, 160) : std::string("the link's end"));
    }
  }
  for (const int fd : fds) ::close(fd);
  return wrong;
}

class StandinClients : public ::testing::TestWithParam<Client> {};

}  // namespace

// The table has a row for every method that a request reaches.
TEST(StandinClientsTable, HasARowForEveryMethodOfTheDispatch) {
  for (const std::string& method : ServerCore::method_names(true)) {
    const bool row = std::any_of(rows().begin(), rows().end(), [&](const Row& r) { return method == r.method; });
    EXPECT_TRUE(row) << "no row for the method " << method << " in the table of the stand-in's clients";
  }
  EXPECT_EQ(rows().size(), ServerCore::method_names(true).size());
}

TEST_P(StandinClients, EveryMethodKeepsTheLinksRules) {
  const Client kind = GetParam();
  Stand stand;
  const int port = stand.port();
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.method) + " asked by clients that " + name_of(kind));
    stand.served->server.most_held_bytes(true);
    // A client that goes does so before the server reads its request: the
    // core is held meanwhile, and let go once every such client has gone.
    std::thread holder;
    if (goes(kind)) {
      stand.gate->close();
      holder = std::thread([&] { stand.core->call("checkpoint"); });
      stand.gate->wait_held();
    }
    std::vector<std::string> wrong(kClients);
    std::vector<std::thread> clients;
    std::mutex went_mu;
    std::condition_variable went_cv;
    int went = 0;
    const auto one_went = [&] {
      {
        const std::lock_guard lock(went_mu);
        ++went;
      }
      went_cv.notify_all();
    };
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] { wrong[k] = run_client(kind, row, port, one_went); });
    }
    if (goes(kind)) {
      std::unique_lock lock(went_mu);
      went_cv.wait(lock, [&] { return went == kClients; });
      lock.unlock();
      stand.gate->open();
      holder.join();
    }
    Probe probe(port);
    for (auto& t : clients) t.join();
    // The server has answered or dropped what the clients asked once what
    // it holds is given back.
    for (const auto t0 = Clock::now();
         stand.served->server.held_bytes() != 0 && seconds_since(t0) < kvtest::scaled(60);) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(100));
    const double waited = probe.stop();
    for (const std::string& w : wrong) EXPECT_EQ(w, "");
    EXPECT_EQ(probe.wrong(), "");
    EXPECT_LT(waited, kvtest::scaled(10)) << "a small request waited that long on a link of its own";
    const std::size_t most = stand.served->server.most_held_bytes();
    EXPECT_LE(most, kMaxUnsent + kLargestAnswer) << "what the links held at once";
    // (A client that closed its link cannot be told from one that ended its
    // side only, until a send to it fails.)
    if (kind == Client::resets) {
      EXPECT_LT(most, Session::kRoomFrom) << "a large answer was made for a client that had gone";
    }
    // (A link whose client closed it cannot be told from one whose client
    // only ended its side, and keeps its place until its answer is sent,
    // or a send fails, a moment later; a place held for good keeps a new
    // link out for the whole time.)
    std::string free_places = places_free(port);
    for (const auto t0 = Clock::now(); !free_places.empty() && seconds_since(t0) < kvtest::scaled(30);) {
      std::this_thread::sleep_for(milliseconds(50));
      free_places = places_free(port);
    }
    EXPECT_EQ(free_places, "");
    // The next row starts once the links of this one have ended: a link
    // whose client closed it just now may still hold its place for a moment
    // (its thread has not read the end yet), and a newcomer is turned away
    // meanwhile, as at any full server.
    for (const auto t0 = Clock::now();
         stand.served->server.links_served() != 0 && seconds_since(t0) < kvtest::scaled(30);) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(stand.served->server.links_served(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandinClients,
                         ::testing::Values(Client::resets, Client::closes, Client::half_closes, Client::reads_slowly,
                                           Client::asks_without_pause, Client::holds_unread),
                         [](const ::testing::TestParamInfo<Client>& info) { return std::string(name_of(info.param)); });

// G clients of a method send their requests, which the server reads while
// the core is held, and reset their links; once the core is let go, a
// one-key query on a link of its own waits for no work done for them (a
// stored snapshot read, a checkpoint written, a task started), and finds
// nothing changed by them, method by method.
TEST(StandinClientsThatReset, HaveNoWorkDoneForThemWhateverTheyAsk) {
  constexpr int kGone = 63;
  Stand stand(2 * kGone + 2);
  const int port = stand.port();
  stand.core->call("update", {Value("small"), Value(1)});
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.method) + " asked by " + std::to_string(kGone) + " clients that reset their links");
    stand.gate->close();
    Clock::time_point let_go;
    std::thread holder([&] {
      stand.core->call("checkpoint");
      let_go = Clock::now();
    });
    stand.gate->wait_held();
    std::vector<int> fds;
    for (int k = 0; k < kGone; ++k) {
      const int fd = open_link(port);
      ASSERT_TRUE(platform::razud::send_all(fd, request(row, 1)));
      fds.push_back(fd);
    }
    // Their link's threads read the requests and wait for the core.
    std::this_thread::sleep_for(milliseconds(300));
    for (const int fd : fds) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    const int probe = open_link(port);
    ASSERT_TRUE(platform::razud::send_all(probe, "{\"id\":7,\"method\":\"query\",\"args\":[\"small\"]}\n"));
    std::this_thread::sleep_for(milliseconds(100));
    stand.gate->open();
    holder.join();
    LinkReader reader(probe);
    const std::optional<std::string> got = reader.next();
    const double waited = seconds_since(let_go);
    ::close(probe);
    EXPECT_EQ(got.value_or("the link's end").substr(0, 40), R"({"id":7,"result":1})");
    std::printf("%-16s a query waited %.3f s beside %d clients that reset\n", row.method, waited, kGone);
    // (Some tens of milliseconds; a snapshot read for each of them, seconds.)
    EXPECT_LT(waited, kvtest::scaled(2)) << "a one-key query waited that long beside clients that had gone";
  }
}
