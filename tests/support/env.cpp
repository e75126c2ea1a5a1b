/*
 * Sets environment variables for a scope and makes an isolated configuration. ScopedEnv records
 * each variable's earlier value before changing it and puts the values back in reverse order when
 * destroyed. IsolatedConfig makes a temporary directory holding an empty vedez.ini and uses its
 * ScopedEnv to point VEDEZ_CONFIG_PATH there.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

ScopedEnv::~ScopedEnv() {
  // Because restoring runs in reverse, a name set twice ends with the value it had before the
  // first set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Records the value even if it is unchanged, so each set is undone separately.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

IsolatedConfig::IsolatedConfig() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv-config-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the real directory
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  dir_ = pattern;
  path_ = dir_ + "/vedez.ini";
  std::ofstream(path_) << "";
  env_.set("VEDEZ_CONFIG_PATH", path_);
  env_.set("VEDEZ_ARCH", std::nullopt);
}

IsolatedConfig::~IsolatedConfig() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace test_support
