#include "korvendal/task/razud/utils/utils.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>

#include "platform/razud/app.hpp"

namespace korvendal::razud_utils {

namespace {

// The module's logger: the one registered under its name, else a new one on
// the default logger's sinks (the host application decides where lines go).
std::shared_ptr<spdlog::logger> logger() {
  if (auto l = spdlog::get(LOGGER_NAME)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(LOGGER_NAME, def->sinks().begin(), def->sinks().end());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto other = spdlog::get(LOGGER_NAME)) return other;  // registered meanwhile
  }
  return l;
}

}  // namespace

bool update_param(const std::string& key, const base::Value& value) {
  try {
    platform::razud::app::s.update(key, value);
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to update param '{}' with value {}: {}", key, value.str(), e.what());
    return false;
  }
}

base::Value query_param(const std::string& key) {
  try {
    return platform::razud::app::s.query(key);
  } catch (const std::exception& e) {
    logger()->error("Failed to query param '{}': {}", key, e.what());
    return base::Value();
  }
}

}  // namespace korvendal::razud_utils
