/*
 * Keeps one process-wide configuration lookup behind a mutex. set_config_lookup swaps a new lookup
 * in and returns the old one. Both get_config_value forms read the current lookup through look_up,
 * which answers the default when none is installed.
 */
#include "platform/vedez/config.hpp"

#include <mutex>
#include <utility>

namespace platform::vedez {

namespace {

std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}

ConfigLookup& installed() {
  static ConfigLookup lookup;
  return lookup;
}

}  // namespace

ConfigLookup set_config_lookup(ConfigLookup lookup) {
  std::lock_guard lock(lookup_mutex());
  std::swap(installed(), lookup);
  return lookup;
}

namespace {

base::Value look_up(const std::string& option_name, const std::optional<std::string>& command_name,
                    const base::Value& default_value) {
  ConfigLookup lookup;
  {
    std::lock_guard lock(lookup_mutex());
    // The lookup is copied under the lock and called outside it. A slow lookup therefore never
    // blocks installation, and a concurrent replacement cannot destroy the function while it runs.
    lookup = installed();
  }
  return lookup ? lookup(option_name, command_name, default_value) : default_value;
}

}  // namespace

base::Value get_config_value(const std::string& option_name, const base::Value& default_value) {
  return look_up(option_name, std::nullopt, default_value);
}

base::Value get_config_value(const std::string& option_name, const std::string& command_name,
                             const base::Value& default_value) {
  return look_up(option_name, command_name, default_value);
}

}  // namespace platform::vedez
