/*
 * Gives each test a fresh temporary working directory with no VEDEZ_* variables and no .vedez.ini
 * in the test home, and puts all of it back when the Sandbox is destroyed. Sandbox::setenv records
 * a variable's original value the first time it is touched, and the constructor clears variables
 * through it, so the destructor can restore them. The file helpers throw on failure, and
 * run_unprivileged drops root in a forked child.
 */
#include "support/sandbox.hpp"

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/test_environment.hpp"

extern char** environ;

namespace kvtest {

namespace fs = std::filesystem;

namespace {

std::string make_temp_dir(const char* stem) {
  // mkdtemp fills in the XXXXXX in place, so it needs a writable, null-terminated copy of the
  // template; canonical then resolves any symbolic links in the temp path.
  std::string templ = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(buf.data()).string();
}

std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

const std::string& test_home() { return test_support::own_home(); }

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

int run_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // 99 means privileges were not dropped, 98 that body threw and 97 that the child did not exit
    // normally; body's own results can take these values too.
    int rc = 99;
    // Groups and gid are changed before uid, because once the uid is not root they can no longer
    // be changed.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        rc = body();
      } catch (...) {
        rc = 98;
      }
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 97;
}

Sandbox::Sandbox() : dir_(make_temp_dir("kv-config")) {
  // Mode 0755 lets an unprivileged child enter and read the directory.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  old_cwd_ = fs::current_path().string();
  fs::current_path(dir_);
  std::error_code ec;
  fs::remove_all(test_home() + "/.vedez.ini", ec);
  // Names are collected first, because unsetting variables while walking environ would change the
  // array being walked.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "VEDEZ_", 6) == 0) {
      std::string entry(*e);
      names.push_back(entry.substr(0, entry.find('=')));
    }
  }
  for (const auto& n : names) setenv(n, std::nullopt);
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  // Owner permissions are added back in case a test removed them, so that remove_all can enter the
  // directory.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
  fs::remove_all(test_home() + "/.vedez.ini", ec);
}

void Sandbox::chdir(const std::string& dir) { fs::current_path(dir); }

void Sandbox::setenv(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change is recorded, so restoring gives the value from before the sandbox even
  // after repeated sets.
  if (!saved_env_.count(name)) saved_env_[name] = getenv_opt(name);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace kvtest
