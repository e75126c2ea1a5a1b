// The run of the server that a TCP transport knows is read beside the
// requests that other threads of the process make on the same link (the
// thread that sends a task's unheard end again runs beside the next call),
// while those requests drop the link and open another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/tcp_server.hpp"
#include "served.hpp"

namespace {

using platform::razud::Address;
using platform::razud::Connection;
using Clock = std::chrono::steady_clock;

// One thread asks server_run() without pause; another makes a request every
// 3 ms on the same link, which the server closes after a millisecond idle:
// that request finds it closed, drops it (and what it knew of the run) and
// opens another, while server_run() may find the link in use and answer
// what the transport knew. Every answer is the server's run, or nothing
// yet. (A second and a half of it is enough for the thread sanitizer to
// see a read of the run beside its write; in a plain build a torn read
// shows only now and then.)
TEST(ServerRun, TheRunIsReadBesideRequestsThatDropTheLinkAndOpenAnother) {
  const razud_test::Served served([](platform::razud::TcpServer& t) { t.idle_timeout = std::chrono::milliseconds(1); });
  const Connection c(Address{"127.0.0.1", served.server.port()});
  const std::string run = served.core->run();
  ASSERT_EQ(run.size(), 16u);
  std::atomic<bool> asking{true};
  std::atomic<std::size_t> served_requests{0};
  std::thread requests([&] {
    while (asking) {
      try {
        c.lookup(1);
        ++served_requests;
      } catch (const base::Error&) {
        // (Words that the server closed the link as the request came: the next one goes on a new link.)
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::map<std::string, std::size_t> answers;
  std::size_t looks = 0;
  for (const auto end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end; ++looks) {
    try {
      const std::string now = c.server_run();
      if (now != run && !now.empty()) ++answers[now];
    } catch (const base::Error&) {
      // As above.
    }
  }
  asking = false;
  requests.join();
  EXPECT_TRUE(answers.empty()) << answers.size() << " other answers, the first " << answers.begin()->first.size()
                               << " bytes";
  EXPECT_GT(served_requests.load(), 10u);
  EXPECT_GT(looks, 10u);
}

}  // namespace
