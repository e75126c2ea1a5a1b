/*
 * Writes the code to a unique temporary script, runs it with /usr/bin/python3 with stderr merged
 * into the captured output, and removes the script; it throws with that output unless python3
 * exits with status 0.
 */
#include "support/python_run.hpp"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/sandbox.hpp"

namespace kvtest {

std::string run_python(const std::string& code) {
  char name[] = "/tmp/kv-script-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  write_file(name, code);
  const std::string cmd = std::string("/usr/bin/python3 ") + name + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  ::unlink(name);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("python3 failed:\n" + out);
  }
  return out;
}

}  // namespace kvtest
