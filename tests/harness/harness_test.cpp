// A test program, and the guard of each end-to-end file, fail when a
// process they started, or one below those, still lives once their tests
// are done, naming it; they end it, and nothing that ended, or ends within
// their patience, counts (tests/support/harness).
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/processes.hpp"
#include "support/run_program.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kPatience = "KV_LEFTOVER_PATIENCE_MS=5000";

// The pids a run printed as "planted <pid> <parent>" (or "<pid> <parent>"
// with `prefix` empty), in order.
std::vector<std::pair<pid_t, pid_t>> planted(const std::string& out, const std::string& prefix) {
  std::vector<std::pair<pid_t, pid_t>> found;
  const std::regex line("(^|\n)" + prefix + "([0-9]+) ([0-9]+)(?=\n)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    found.emplace_back(std::stoi((*it)[2]), std::stoi((*it)[3]));
  return found;
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500 && test_support::runs(pid); ++i) std::this_thread::sleep_for(10ms);
  return !test_support::runs(pid);
}

struct PlantCase {
  const char* test;
  const char* left;  // the command left alive, or nullptr
};

// The planted process comes back to the program when its parent ends (the
// orphan), so it is named with the program as its parent either way.
TEST(TestHarness, AProgramFailsNamingWhatItLeftAliveAndEndsIt) {
  const PlantCase cases[] = {
      {"Plant.AChild", "sleep 3601"},
      {"Plant.AnOrphan", "sleep 3602"},
      {"Plant.AProcessThatEndsSoon", nullptr},
      {"Plant.AZombie", nullptr},
      {"Plant.Nothing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const auto r = test_support::run_program({"/usr/bin/env", kPatience,
                                              std::string(KORVENDAL_BINARY_DIR) + "/tests/harness/planting_program/harness_planting",
                                              std::string("--gtest_filter=") + c.test});
    const auto plants = planted(r.out, "planted ");
    const std::string text = r.out + r.err;
    if (!c.left) {
      EXPECT_EQ(r.exit_code, 0) << text;
      EXPECT_EQ(text.find("still alive"), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << text;
    ASSERT_EQ(plants.size(), 1u) << text;
    const auto [pid, program] = plants[0];
    EXPECT_NE(text.find("processes of this test program still alive 5000 ms after its tests (killed now):\n  " +
                        std::to_string(pid) + " (parent " + std::to_string(program) + "): " + c.left + "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(gone_soon(pid)) << "the planted " << c.left << " (" << pid << ") outlived its program";
  }
}

struct GuardCase {
  const char* name;
  const char* script;  // run by sh; prints "<pid> <sh's pid>" for what it leaves
  int status;
  const char* left;  // the command left alive, or nullptr
};

// What the command leaves is an orphan once it ends, and comes back to the
// guard, its parent in the message.
TEST(LeftoverGuard, FailsNamingWhatTheCommandLeftAliveAndEndsIt) {
  const GuardCase cases[] = {
      {"a child left", "sleep 3603 </dev/null >/dev/null 2>&1 & echo $! $$", 1, "sleep 3603"},
      {"a grandchild left", "(sleep 3604 </dev/null >/dev/null 2>&1 & echo $! $$); exit 0", 1, "sleep 3604"},
      {"failed, and a child left", "sleep 3605 </dev/null >/dev/null 2>&1 & echo $! $$; exit 3", 3, "sleep 3605"},
      {"failed", "exit 3", 3, nullptr},
      {"killed", "kill -9 $$", 128 + SIGKILL, nullptr},
      {"a child that ends soon", "sleep 0.2 </dev/null >/dev/null 2>&1 &", 0, nullptr},
      {"nothing left", "true", 0, nullptr},
  };
  const std::string guard = std::string(KORVENDAL_BINARY_DIR) + "/tests/support/harness/leftover-guard";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard's pid first: the shell execs it.
    const auto r = test_support::run_program(
        {"/bin/sh", "-c", "echo guard $$; exec \"$@\"", "sh", "/usr/bin/env", kPatience, guard, "the-file",
         "/bin/sh", "-c", c.script});
    const std::string text = r.out + r.err;
    EXPECT_EQ(r.exit_code, c.status) << text;
    if (!c.left) {
      EXPECT_EQ(text.find("still alive"), std::string::npos) << text;
      continue;
    }
    const auto plants = planted(r.out, "");
    ASSERT_EQ(plants.size(), 1u) << text;
    const pid_t pid = plants[0].first;
    std::smatch guard_line;
    ASSERT_TRUE(std::regex_search(r.out, guard_line, std::regex("^guard ([0-9]+)\n"))) << text;
    EXPECT_EQ(r.err, "leftover-guard: processes of the-file still alive 5000 ms after it (killed now):\n  " +
                         std::to_string(pid) + " (parent " + guard_line[1].str() + "): " + c.left + "\n");
    EXPECT_TRUE(gone_soon(pid)) << "the planted " << c.left << " (" << pid << ") outlived the guard";
  }
}

}  // namespace
