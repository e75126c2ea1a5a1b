// A link whose thread cannot start yet (no memory for its stack) is tried
// again without holding up the other links: their requests are answered,
// and a link that ends meanwhile ends (its thread's stack is what the new
// one needs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "link_reader.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"
#include "served.hpp"
#include "standin_process.hpp"

namespace {

using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;

std::string start_line(int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"start\",\"args\":[]}\n"; }

std::string answer_of(int id) { return "{\"id\":" + std::to_string(id) + ",\"result\":null}"; }

}  // namespace

// While a new link's thread cannot start, a link already served is
// answered: the new link's start is tried again until then (it would be
// turned away were the answer held behind its tries), and then served.
TEST(TcpServerAdmit, ALinkWhoseThreadCannotStartYetHoldsUpNoOtherLink) {
  std::atomic<bool> answered{false};
  std::atomic<int> tries{0};
  std::promise<void> trying;
  Served s([&](TcpServer& t) {
    t.starting_link = [&] {
      // The first link starts at once; the second only once the first
      // link's answer came. Its first try is refused whatever the test
      // does once it hears of that try.
      const int n = tries.fetch_add(1) + 1;
      if (n == 1) return;
      const bool refuse = !answered;
      if (n == 2) trying.set_value();
      if (refuse) throw std::system_error(EAGAIN, std::generic_category());
    };
  });
  const int port = s.server.port();
  const int served = open_link(port);
  LinkReader served_reader(served);
  ASSERT_TRUE(platform::razud::send_all(served, start_line(1)));
  ASSERT_EQ(served_reader.next().value_or("(none)"), answer_of(1));
  const int waiting = open_link(port);
  ASSERT_EQ(trying.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(platform::razud::send_all(served, start_line(2)));
  EXPECT_EQ(served_reader.next().value_or("(none)"), answer_of(2));
  answered = true;
  LinkReader waiting_reader(waiting);
  ASSERT_TRUE(platform::razud::send_all(waiting, start_line(3)));
  EXPECT_EQ(waiting_reader.next().value_or("(none)"), answer_of(3));
  EXPECT_GE(tries.load(), 3);
  ::close(served);
  ::close(waiting);
}

// A link whose thread never starts is turned away in words, and the
// server goes on serving the others.
TEST(TcpServerAdmit, ALinkWithNoThreadIsTurnedAwayInWords) {
  std::atomic<bool> failing{true};
  Served s([&](TcpServer& t) {
    t.starting_link = [&] {
      if (failing) throw std::system_error(EAGAIN, std::generic_category());
    };
  });
  const int refused = open_link(s.server.port());
  EXPECT_EQ(LinkReader(refused).next().value_or("(none)"),
            "{\"id\":null,\"error\":{\"kind\":\"MemoryError\",\"message\":\"the measurement server cannot start "
            "serving another link now (Resource temporarily unavailable); try again\"}}");
  ::close(refused);
  failing = false;
  const int served = open_link(s.server.port());
  ASSERT_TRUE(platform::razud::send_all(served, start_line(1)));
  EXPECT_EQ(LinkReader(served).next().value_or("(none)"), answer_of(1));
  ::close(served);
}
