// Environment settings for the length of a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Sets (or, with nullopt, unsets) environment variables and puts the old
// values back when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the configuration lookup at an empty configuration file of its own
// and clears VEDEZ_ARCH, so that no file or variable of the machine leaks in.
class IsolatedConfig {
 public:
  IsolatedConfig();
  ~IsolatedConfig();
  IsolatedConfig(const IsolatedConfig&) = delete;
  IsolatedConfig& operator=(const IsolatedConfig&) = delete;

  ScopedEnv& env() { return env_; }
  const std::string& ini_path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  ScopedEnv env_;
};

}  // namespace test_support
