#include "korvendal/task/vedez/log.hpp"

#include <spdlog/spdlog.h>

namespace korvendal::vedez {

std::shared_ptr<spdlog::logger> logger() {
  if (auto l = spdlog::get(kLoggerName)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(kLoggerName, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  l->flush_on(def->flush_level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by another thread meanwhile.
    if (auto other = spdlog::get(kLoggerName)) return other;
  }
  return l;
}

}  // namespace korvendal::vedez
