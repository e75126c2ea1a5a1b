// harness_planting: a test program, with the harness that every test
// program has (tests/support/harness), whose tests leave what their names
// say behind them. Each prints "planted <pid> <this program's pid>" for the
// process it leaves. tests/harness runs it one test at a time.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>

namespace {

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

// Ends a second after the tests, within the harness's patience.
TEST(Plant, AProcessThatEndsSoon) { planted(start_sleep("1")); }

// Ended, never waited for.
TEST(Plant, AZombie) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  planted(pid);
}

TEST(Plant, Nothing) {}

}  // namespace
