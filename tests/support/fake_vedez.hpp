// A fake `vedez` program first on PATH for the length of a test: a shell
// script that records its arguments (NUL-separated) and prints what the
// test chose.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vedez_test {

class FakeVedez {
 public:
  // `body` is shell script run after the arguments are recorded.
  explicit FakeVedez(const std::string& body) {
    const std::string record = (dir_.path() / "argv").string();
    const auto script = dir_.write("bin/vedez", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", (dir_.path() / "bin").string() + ":" + (path ? path : ""));
  }

  // The recorded arguments (after the program name).
  std::vector<std::string> argv() const {
    std::ifstream in(dir_.path() / "argv", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<std::string> out;
    std::string all = buf.str();
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  bool ran() const { return std::filesystem::exists(dir_.path() / "argv"); }
  const test_support::TempDir& dir() const { return dir_; }

 private:
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

}  // namespace vedez_test
