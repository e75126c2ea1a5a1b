#include "platform/mcp/sessions.hpp"

#include <gtest/gtest.h>

using platform::mcp::Sessions;
using namespace std::chrono_literals;

TEST(Sessions, UseRenewsAndIdlenessExpires) {
  Sessions s(60min);
  Sessions::Clock::time_point t{};
  s.now = [&] { return t; };
  const std::string a = s.create("2025-06-18");
  const std::string b = s.create("2025-03-26");
  EXPECT_EQ(a.size(), 32u);
  t += 59min;
  EXPECT_EQ(s.find(a)->protocol_version, "2025-06-18");  // renewed now
  t += 59min;
  EXPECT_TRUE(s.find(a));
  EXPECT_FALSE(s.find(b));  // 118 minutes unused
  EXPECT_FALSE(s.erase(b));
  t += 61min;
  EXPECT_FALSE(s.erase(a));  // expired: no longer a session to end
  EXPECT_EQ(s.size(), 0u);
}

TEST(Sessions, ExpiredSessionsAreRemovedWhileNewOnesAreMade) {
  Sessions s(1s);
  Sessions::Clock::time_point t{};
  s.now = [&] { return t; };
  for (int i = 0; i < 1000; ++i) s.create("2025-06-18");
  EXPECT_EQ(s.size(), 1000u);
  t += 2s;
  s.create("2025-06-18");  // a flood of initializes does not keep the old ones
  EXPECT_EQ(s.size(), 1u);
  t += 2s;
  EXPECT_EQ(s.expire(), 1u);
}
