// Runs a numpy peer in Debian's python3 once per benchmark run and reads the
// JSON object it prints (figures in ns). KV_BENCH_NO_PYTHON=1 skips it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace bench_arch {

namespace detail {

inline nlohmann::json read_json(const std::string& command) {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return nlohmann::json::object();
  std::string out;
  bool ok = false;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ok = pclose(p) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "python3 numpy peer failed: %s\n", out.c_str());
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(out);
}

}  // namespace detail

// The script given as text.
inline nlohmann::json run_python(const std::string& script) {
  setenv("KV_BENCH_SCRIPT", script.c_str(), 1);
  return detail::read_json("/usr/bin/python3 -I -c \"$KV_BENCH_SCRIPT\"");
}

// The script file with its arguments (words without quotes or spaces).
inline nlohmann::json run_python_file(const std::string& path, const std::string& args) {
  return detail::read_json("/usr/bin/python3 -I " + path + " " + args);
}

}  // namespace bench_arch
