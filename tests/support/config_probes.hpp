// Counts the file-system probes of the configuration search and read while it
// lives; the probe before it is put back at the end.
#pragma once

#include <atomic>

#include "korvendal/task/razud/lib/config.hpp"

namespace test_support {

class ConfigProbes {
 public:
  ConfigProbes() : old_(korvendal::config::testing::set_probe(&count)) { counted() = 0; }
  ~ConfigProbes() { korvendal::config::testing::set_probe(old_); }
  ConfigProbes(const ConfigProbes&) = delete;
  ConfigProbes& operator=(const ConfigProbes&) = delete;

  // The probes since construction or the last take.
  int take() { return counted().exchange(0); }

 private:
  static std::atomic<int>& counted() {
    static std::atomic<int> n{0};
    return n;
  }
  static void count(const char*, const char*) { ++counted(); }

  korvendal::config::testing::Probe old_;
};

}  // namespace test_support
