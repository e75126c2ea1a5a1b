// Runs a numpy script in Debian's python3 once per benchmark run and reads
// the JSON object it prints (figures in ns). KV_BENCH_NO_PYTHON=1 skips it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace bench_arch {

inline nlohmann::json run_python(const std::string& script) {
  if (std::getenv("KV_BENCH_NO_PYTHON")) return nlohmann::json::object();
  setenv("KV_BENCH_SCRIPT", script.c_str(), 1);
  std::string out;
  bool ok = false;
  if (FILE* p = popen("/usr/bin/python3 -I -c \"$KV_BENCH_SCRIPT\"", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ok = pclose(p) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "python3 numpy baseline failed: %s\n", out.c_str());
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(out);
}

}  // namespace bench_arch
