// A task's settings and a server killed (SIGKILL) as the task ends: after
// the restart the tree holds all of them or none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/client.hpp"
#include "standin_process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using razud_test::StandinProcess;

// The keys under "big" (none when it is not there).
std::size_t keys_under_big(Connection& c) {
  // A KeyError from the query counts as zero keys, so a tree with no "big" reads as empty instead
  // of failing the test.
  try {
    return c.query("big").as_dict().size();
  } catch (const base::KeyError&) {
    return 0;
  }
}

TEST(TaskSettingsProcess, AServerKilledAsATaskEndsHoldsAllOfItsSettingsOrNone) {
  // The process id keeps concurrent runs apart; the directory is emptied first in case an earlier
  // run left state behind.
  const fs::path dir = fs::temp_directory_path() / ("razud-settings-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr int kPairs = 20000;
  base::List settings;
  // Pair i is ["big.k<i>", i], so a finished task whose write lands whole leaves exactly 20000
  // keys under "big".
  for (int i = 0; i < kPairs; ++i) settings.push_back(base::list({Value("big.k" + std::to_string(i)), Value(i)}));
  const Value pairs(settings);
  int round = 0;
  for (const char* status : {"finished", "cancelled", "failed"}) {
    for (const int delay_ms : {0, 5, 30, 100, 300}) {
      SCOPED_TRACE(std::string(status) + ", killed " + std::to_string(delay_ms) + " ms after the end went out");
      // Each of the 15 status and delay rounds gets its own state path, so no round reads
      // another's leftovers.
      const std::string state = (dir / ("state" + std::to_string(round++))).string();
      {
        StandinProcess server({"--port", "0", "--state", state});
        Connection c(Address{"127.0.0.1", server.port()});
        const Value started = c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}, Value(),
                                                    Value(), pairs});
        EXPECT_EQ(keys_under_big(c), 0u);  // (the task's own until it finishes)
        // task_end runs on its own thread so the kill can land while the server is still handling
        // it.
        std::thread ender([&] {
          try {
            c.call("task_end", {started["tid"], base::List{}, Value(status), Value(""),
                                std::string(status) == "finished" ? Value(base::Dict{}) : Value()});
          } catch (const base::Error&) {
            // The server went away before it answered.
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // SIGKILL lets the server finish nothing, so only what it already stored survives.
        server.stop(SIGKILL);
        ender.join();
      }
      // The restarted server reads the same state path the killed one wrote.
      StandinProcess again({"--port", "0", "--state", state});
      Connection c(Address{"127.0.0.1", again.port()});
      const std::size_t held = keys_under_big(c);
      if (std::string(status) == "finished") {
        // Either count passes, depending on whether the write came before the kill; anything in
        // between means a partial write.
        EXPECT_TRUE(held == 0 || held == static_cast<std::size_t>(kPairs)) << held;
      } else {
        // A cancelled or failed task never writes its settings, whatever the timing.
        EXPECT_EQ(held, 0u);
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
