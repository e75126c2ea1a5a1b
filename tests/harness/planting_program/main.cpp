// harness_planting: a test program, with the harness that every test
// program has (tests/support/harness), whose tests leave what their names
// say behind them. Each prints "planted <pid> <this program's pid>" for the
// process it leaves. tests/harness runs it one test at a time.
//
//   harness_planting [GTEST OPTIONS...]
//   harness_planting --sanitizer-fault [--then-wait]
//
// With --sanitizer-fault it runs no tests but makes a fault that the
// build's sanitizer reports (a read past a heap block under
// AddressSanitizer, a race under ThreadSanitizer), as a program that a test
// starts can: its tests Plant.AChild...Sanitizer... start it so, and the
// end-to-end harness's test (tests/harness/e2e) does too. Outside a
// sanitizer build it says so and ends with status 3. With --then-wait a
// program that lives on after its fault (a race) prints "faulted" and ends
// once its standard input does, when ThreadSanitizer adds to its report
// file the count of its reports.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/sanitizer.hpp"

namespace {

int* volatile g_block = nullptr;
volatile int g_read = 0;
int g_counter = 0;

// A read one element past a block of four ints.
[[gnu::noinline, maybe_unused]] void read_past_a_block() {
  g_block = new int[4]{1, 2, 3, 4};
  g_read = g_block[4];
  delete[] g_block;
}

// Two threads that count on one plain int at once.
[[gnu::noinline, maybe_unused]] void race_on_a_counter() {
  std::thread a([] { ++g_counter; });
  std::thread b([] { ++g_counter; });
  a.join();
  b.join();
}

int plant_a_sanitizer_fault() {
#if defined(__SANITIZE_ADDRESS__)
  read_past_a_block();
  return 0;
#elif defined(__SANITIZE_THREAD__)
  race_on_a_counter();
  return 0;
#else
  std::cerr << "harness_planting: no sanitizer in this build to report a fault\n";
  return 3;
#endif
}

// This program run with --sanitizer-fault; answers its status (128 + N
// when signal N ended it).
int run_a_faulty_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "harness_planting", "--sanitizer-fault", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `sleep SECONDS`, its standard streams on /dev/null.
pid_t start_sleep(const char* seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void planted(pid_t pid) { std::cout << "planted " << pid << " " << ::getpid() << std::endl; }

TEST(Plant, AChild) { planted(start_sleep("3601")); }

// A sleep whose parent, a child of this program, ends at once.
TEST(Plant, AnOrphan) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t orphan = start_sleep("3602");
    (void)!::write(pipe[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(pipe[1]);
  pid_t orphan = 0;
  ASSERT_EQ(::read(pipe[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pipe[0]);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  planted(orphan);
}

// A child that races and ends when the next test says so: its report
// fails this test, and the line that ThreadSanitizer adds to the report
// file at the child's end, during the next test, fails nothing.
// (ThreadSanitizer's alone: the other sanitizers end a program at its
// fault.)
pid_t g_racing_child = 0;
FILE* g_racing_child_input = nullptr;

bool thread_build() { return std::strstr(kvtest::kSanitizers, "thread") != nullptr; }

TEST(Plant, ARaceWhoseProgramEndsDuringTheNextTest) {
  if (!thread_build()) GTEST_SKIP() << "a program that ThreadSanitizer reports lives on after its report";
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::close(input[1]);
    ::close(output[0]);
    ::execl("/proc/self/exe", "harness_planting", "--sanitizer-fault", "--then-wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  g_racing_child = pid;
  ::close(input[0]);
  ::close(output[1]);
  g_racing_child_input = ::fdopen(input[1], "w");
  FILE* said = ::fdopen(output[0], "r");
  char line[32] = {};
  EXPECT_NE(std::fgets(line, sizeof line, said), nullptr);
  std::fclose(said);
  EXPECT_STREQ(line, "faulted\n");
}

TEST(Plant, TheTestDuringWhichThatProgramEnds) {
  if (!thread_build()) GTEST_SKIP() << "a program that ThreadSanitizer reports lives on after its report";
  ASSERT_NE(g_racing_child_input, nullptr) << "run after Plant.ARaceWhoseProgramEndsDuringTheNextTest";
  std::fclose(g_racing_child_input);
  EXPECT_EQ(::waitpid(g_racing_child, nullptr, 0), g_racing_child);
}

// Ends a second after the tests, within the harness's patience.
TEST(Plant, AProcessThatEndsSoon) { planted(start_sleep("1")); }

// Ended, never waited for.
TEST(Plant, AZombie) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  planted(pid);
}

TEST(Plant, Nothing) {}

// A child that a sanitizer stops or reports: the test fails by the symptom
// it sees (the child's status), to which the harness adds the report.
TEST(Plant, AChildWhoseSanitizerReportTheTestSeesAsAStatus) {
  KV_SKIP_UNLESS_SANITIZED("its child's fault is one that a sanitizer reports");
  const int status = run_a_faulty_child();
  EXPECT_EQ(status, 0) << "the child ended with status " << status;
}

// The same child, whose end the test does not look at: it fails by the
// report alone.
TEST(Plant, AChildWhoseSanitizerReportTheTestIgnores) {
  KV_SKIP_UNLESS_SANITIZED("its child's fault is one that a sanitizer reports");
  run_a_faulty_child();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--sanitizer-fault") == 0) {
    const int status = plant_a_sanitizer_fault();
    if (argc == 3 && std::strcmp(argv[2], "--then-wait") == 0) {
      std::cout << "faulted" << std::endl;
      std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    }
    return status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
