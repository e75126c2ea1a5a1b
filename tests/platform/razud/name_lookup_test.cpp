// The name lookup of a link is part of its request's wait: a name server
// that does not answer ends the request within its time, or at once on a
// cancel or the program's stop, in words naming the host; the next request
// is served once the name server answers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/name_lookup.hpp"
#include "request_timeout.hpp"
#include "support/expect.hpp"
#include "support/misbehaving_server.hpp"
#include "support/sanitizer.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::NameLookupResult;
using platform::razud::PeerAddress;
using test_support::Misbehaviour;
using test_support::MisbehavingServer;
using razud_test::RequestTimeout;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;

// A name server that answers no lookup until it is released; then each
// name is 127.0.0.1, or unknown with `unknown`. It is released at its end.
class SilentNameServer {
 public:
  explicit SilentNameServer(bool unknown = false) : unknown_(unknown) {
    override_scope_.emplace([this](const std::string& host, const std::string& port) { return answer(host, port); });
  }
  ~SilentNameServer() { release(); }

  void release() {
    {
      const std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // Lookups asked of it so far.
  int asked() const { return asked_.load(); }
  // Until a lookup has been asked.
  bool wait_asked(std::chrono::seconds limit) const {
    const auto until = Clock::now() + limit;
    while (asked() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return asked() > 0;
  }

 private:
  NameLookupResult answer(const std::string&, const std::string& port) {
    ++asked_;
    std::unique_lock lock(mu_);
    released_cv_.wait(lock, [this] { return released_; });
    if (unknown_) return NameLookupResult{EAI_NONAME, 0, {}};
    PeerAddress a;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&a.address, &in, sizeof in);
    a.length = sizeof in;
    a.family = AF_INET;
    a.socktype = SOCK_STREAM;
    return NameLookupResult{0, 0, {a}};
  }

  bool unknown_;
  std::atomic<int> asked_{0};
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  // Last: at the end the lookups are released (above), then joined.
  std::optional<platform::razud::testing::NameLookupOverride> override_scope_;
};

using test_support::error_of;

enum class Ending { time, cancel, stop };

}  // namespace

// Its time, a cancel of its call and the program's stop each end a request
// whose name lookup has no answer: the time in words naming the host and the
// lookup, a cancel and the stop within about the 50 ms a wait looks at them
// (a second tells that from a wait that looks too seldom, ten in a
// sanitizer build). Once the name server answers, the next request is served
// and no lookup thread is left.
TEST(StuckServer, ANameLookupWithoutAnswerEndsWithTheRequestsTimeItsCancelAndTheStop) {
  const struct {
    Ending ending;
    const char* name;
  } cases[] = {{Ending::time, "its time"}, {Ending::cancel, "a cancel"}, {Ending::stop, "the program's stop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingServer server(Misbehaviour::never_reads, 0);
    SilentNameServer names;
    const Connection conn(Address{"measurement.lab.test", server.port()});
    const std::string at = "measurement.lab.test:" + std::to_string(server.port());
    if (c.ending == Ending::time) {
      const RequestTimeout timeout(0.3);
      const auto t0 = Clock::now();
      test_support::expect_error<base::TimeoutError>(
          [&] { conn.query("a"); }, "cannot connect to the razud server at " + at +
                                        ": the name lookup of 'measurement.lab.test' had no answer within 0.3 s "
                                        "(RAZUD_REQUEST_TIMEOUT)");
      EXPECT_LT(seconds_since(t0), 10.0);
    } else {
      ASSERT_EQ(platform::razud::request_timeout(), platform::razud::kDefaultRequestTimeout);
      base::CancelSource cancel;
      std::optional<base::ProgramStopScope> stop_scope;
      if (c.ending == Ending::stop) stop_scope.emplace(cancel.token());
      auto asked = std::async(std::launch::async, [&] {
        const base::CancelScope scope(c.ending == Ending::cancel ? cancel.token() : base::CancelToken());
        return error_of([&] { conn.query("a"); });
      });
      ASSERT_TRUE(names.wait_asked(std::chrono::seconds(60)));
      ASSERT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      const auto cancelled = Clock::now();
      cancel.cancel("the client gave up");
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_LT(seconds_since(cancelled), kvtest::scaled(1.0));
      EXPECT_EQ(asked.get(), std::make_pair(std::string("CancelledError"), std::string("the client gave up")));
    }
    // The lookup given up on runs on; the next request waits on it rather
    // than ask again, and is served once it answers.
    EXPECT_EQ(platform::razud::testing::name_lookup_threads(), 1u);
    auto next = std::async(std::launch::async, [&] { return conn.query("b"); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    names.release();
    EXPECT_EQ(next.get(), Value("served"));
    EXPECT_EQ(names.asked(), 1);
    EXPECT_EQ(platform::razud::testing::name_lookup_threads(), 0u);
  }
}

// A name that the name server does not know ends the request at once in
// words naming the address; a numeric host asks no name server.
TEST(StuckServer, ANameLookupThatFailsSaysSoAndANumericHostAsksNone) {
  SilentNameServer names(/*unknown=*/true);
  names.release();
  test_support::expect_error<base::ConnectionError>(
      [&] { Connection(Address{"nowhere.lab.test", 2088}).query("a"); },
      "cannot resolve the razud server address nowhere.lab.test:2088: Name or service not known");
  EXPECT_EQ(names.asked(), 1);
  MisbehavingServer server(Misbehaviour::never_reads, 0);
  EXPECT_EQ(Connection(Address{"127.0.0.1", server.port()}).query("a"), Value("served"));
  // (Whether this machine has IPv6 or not: no name is asked.)
  error_of([&] { Connection(Address{"::1", server.port()}).query("a"); });
  EXPECT_EQ(names.asked(), 1);
}

// Requests to one name and to several names at once, while the count of
// lookup threads is read meanwhile: every request is served once the name
// server answers, each name is asked of it no more often than requests
// began on it (a request waits on the lookup in progress of its name rather
// than ask again), and every lookup's thread is joined. What the lookups
// share is read and changed under its lock: a thread-sanitizer build reports
// a begin, a reap or a count of the threads that does without.
TEST(StuckServer, LookupsOfOneAndOfSeveralNamesRunAtOnce) {
  MisbehavingServer server(Misbehaviour::never_reads, 0);
  for (const int names_asked : {1, 4}) {
    SCOPED_TRACE(std::to_string(names_asked) + " names");
    constexpr int kPerName = 6;
    SilentNameServer names;
    std::vector<std::future<Value>> requests;
    for (int n = 0; n < names_asked; ++n) {
      const std::string host = "measurement" + std::to_string(n) + ".lab.test";
      for (int i = 0; i < kPerName; ++i) {
        requests.push_back(std::async(std::launch::async, [host, port = server.port()] {
          return Connection(Address{host, port}).query("a");
        }));
      }
    }
    // The count of the lookups' threads, read all along from another thread.
    std::atomic<bool> counting{true};
    std::atomic<std::size_t> most{0};
    auto counts = std::async(std::launch::async, [&] {
      while (counting) {
        most = std::max(most.load(), platform::razud::testing::name_lookup_threads());
        std::this_thread::yield();
      }
    });
    const struct StopCounting {
      std::atomic<bool>& counting;
      ~StopCounting() { counting = false; }
    } stop_counting{counting};
    const auto until = Clock::now() + std::chrono::seconds(60);
    while ((names.asked() < names_asked || most < static_cast<std::size_t>(names_asked)) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(names.asked(), names_asked);
    EXPECT_EQ(most, static_cast<std::size_t>(names_asked));
    names.release();
    for (auto& r : requests) EXPECT_EQ(r.get(), Value("served"));
    EXPECT_LE(names.asked(), names_asked * kPerName);
    EXPECT_EQ(platform::razud::testing::name_lookup_threads(), 0u);
  }
}
