// The link lock of the razud client: it keeps its holders apart, a timed
// wait for it ends when its time is up and takes it when it is freed. In the
// thread build, a lock the sanitizer did not see would be reported here (an
// unlock of an unlocked mutex, a race on the counter).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/razud/socket_io.hpp"

namespace platform::razud {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(TimedMutex, KeepsItsHoldersApartAndATimedWaitEndsInItsTimeOrWhenFreed) {
  TimedMutex mu;
  {
    SCOPED_TRACE("four threads, each taking it by lock, try_lock_for or try_lock");
    long counter = 0;  // guarded by mu only
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          switch ((t + i) % 3) {
            case 0: mu.lock(); break;
            case 1: while (!mu.try_lock_for(10s)) {} break;
            default: while (!mu.try_lock()) std::this_thread::yield(); break;
          }
          ++counter;
          mu.unlock();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
  }
  {
    SCOPED_TRACE("held by another thread");
    mu.lock();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock(); }).get());
    const auto t0 = Clock::now();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock_for(200ms); }).get());
    EXPECT_GE(Clock::now() - t0, 200ms);
    // A wait of a minute takes it as soon as it is freed.
    auto waiter = std::async(std::launch::async, [&] {
      const bool got = mu.try_lock_for(60s);
      if (got) mu.unlock();
      return got;
    });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    const auto freed = Clock::now();
    mu.unlock();
    EXPECT_TRUE(waiter.get());
    EXPECT_LT(Clock::now() - freed, 30s) << "the waiter was not woken";
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
  }
}

}  // namespace
}  // namespace platform::razud
