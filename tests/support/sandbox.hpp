// A per-test sandbox: a fresh working directory, no VEDEZ_* variables, and a
// process-wide temporary HOME (set before any test runs, so the home-relative
// default configuration path points inside it). Everything is put back when
// the sandbox goes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kvtest {

// The temporary home directory of this test process.
const std::string& test_home();

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);

// Runs `body` without the privilege to bypass file permissions: directly when
// the process is not root, else in a child process switched to the user
// "nobody". Returns body's result (the child's exit status).
int run_unprivileged(const std::function<int()>& body);

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The sandbox root (resolved, no symbolic links); the working directory at start.
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void chdir(const std::string& dir);
  // Sets (or, with nullopt, unsets) an environment variable for this test.
  void setenv(const std::string& name, const std::optional<std::string>& value);

 private:
  std::string dir_;
  std::string old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace kvtest
