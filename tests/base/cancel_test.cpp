/*
 * Checks how a CancelSource cancels its tokens. A default-made token never cancels. The first
 * cancel keeps its reason and runs each registered callback once. A Registration ends its callback
 * when it is reset or destroyed, and it waits if that callback is running. The current token is
 * per thread and follows nested CancelScope objects.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/expect.hpp"

using namespace std::chrono_literals;

TEST(Cancel, ADefaultTokenIsNeverCancelled) {
  base::CancelToken token;
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(token.can_be_cancelled());
  EXPECT_FALSE(token.wait_for(1ms));
  EXPECT_NO_THROW(token.throw_if_cancelled());
  bool called = false;
  // The registration is kept until the end of the test; the callback still never runs, because
  // nothing can cancel a default token.
  auto reg = token.on_cancel([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(Cancel, CancelOnceKeepsTheFirstReasonAndRunsEachCallbackOnce) {
  base::CancelSource source;
  base::CancelToken token = source.token();
  int a = 0, b = 0;
  auto ra = token.on_cancel([&] { ++a; });
  auto rb = token.on_cancel([&] { ++b; });
  EXPECT_TRUE(source.cancel("the client cancelled"));
  // A second cancel returns false and leaves the first reason in place, as the reason check below
  // shows.
  EXPECT_FALSE(source.cancel("again"));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(token.reason(), "the client cancelled");
  test_support::expect_error<base::CancelledError>([&] { token.throw_if_cancelled(); },
                                                   "the client cancelled");
  // Registered afterwards: runs at once.
  int late = 0;
  // A callback registered after the cancel runs inside on_cancel itself, so late is already 1 on
  // the next line.
  auto rl = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Cancel, AnEndedRegistrationIsNotCalled) {
  base::CancelSource source;
  bool called = false;
  { auto reg = source.token().on_cancel([&] { called = true; }); }
  source.cancel();
  EXPECT_FALSE(called);
}

TEST(Cancel, WaitEndsWhenAnotherThreadCancels) {
  base::CancelSource source;
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.cancel("stop");
  });
  // Woken by the cancellation, not at the end of the wait.
  EXPECT_TRUE(source.token().wait_for(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  canceller.join();
}

TEST(Cancel, EndingARegistrationWaitsForItsRunningCallback) {
  base::CancelSource source;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = source.token().on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { source.cancel(); });
  while (!entered) std::this_thread::yield();
  // The reset blocks until the running callback returns, which is why finished must already be
  // true on the next line.
  reg.reset();
  EXPECT_TRUE(finished);  // the callback's captures may go away now
  canceller.join();
}

TEST(Cancel, ACallbackMayEndItsOwnRegistration) {
  base::CancelSource source;
  base::CancelToken::Registration reg;
  // The callback resets its own registration while it runs; if that reset waited for the running
  // callback, the cancel would deadlock.
  reg = source.token().on_cancel([&] { reg.reset(); });
  source.cancel();  // must not wait for itself
  SUCCEED();
}

TEST(Cancel, TheCurrentTokenFollowsNestedScopes) {
  EXPECT_FALSE(base::current_cancel_token().can_be_cancelled());
  base::CancelSource outer, inner;
  {
    base::CancelScope a(outer.token());
    {
      base::CancelScope b(inner.token());
      inner.cancel();
      EXPECT_TRUE(base::current_cancel_token().cancelled());
    }
    EXPECT_FALSE(base::current_cancel_token().cancelled());
    EXPECT_TRUE(base::current_cancel_token().can_be_cancelled());
    // Other threads have their own.
    std::thread([] { EXPECT_FALSE(base::current_cancel_token().can_be_cancelled()); }).join();
  }
  EXPECT_FALSE(base::current_cancel_token().can_be_cancelled());
}
