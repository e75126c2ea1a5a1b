// The tests' HOME folder: made in the system's temporary folder and removed
// when the test process ends, but not by a forked child that ends first.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/sandbox.hpp"

namespace fs = std::filesystem;

namespace {

// Runs this test program again with TMPDIR set to `tmp` and only the test
// list asked for; its exit status.
int list_tests_with_tmpdir(const std::string& tmp) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl("/proc/self/exe", "test", "--gtest_list_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(TestHome, AProcessLeavesNoFolderBehind) {
  char templ[] = "/tmp/kv-test-home-check-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string tmp = templ;
  EXPECT_EQ(list_tests_with_tmpdir(tmp), 0);
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in " << tmp << ": " << fs::directory_iterator(tmp)->path();
  fs::remove_all(tmp);
}

TEST(TestHome, AForkedChildThatExitsKeepsItsParentsFolder) {
  const std::string home = kvtest::test_home();
  ASSERT_TRUE(fs::is_directory(home));
  const pid_t pid = ::fork();
  if (pid == 0) std::exit(0);  // static destructors run in the child
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(fs::is_directory(home));
}
