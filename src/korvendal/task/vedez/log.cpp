#include "korvendal/task/vedez/log.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace korvendal::vedez {

namespace {

// Hands every record to the sinks of whatever logger is the default at that
// moment, filtered by its level, so the "vedez" logger follows later set-up
// (a log file, a test's capture) without keeping any of it.
class DefaultLoggerSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto def = spdlog::default_logger();
    if (!def || !def->should_log(msg.level)) return;
    for (auto& sink : def->sinks())
      if (sink->should_log(msg.level)) sink->log(msg);
  }
  void flush_() override {
    if (auto def = spdlog::default_logger()) def->flush();
  }
};

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  if (auto l = spdlog::get(kLoggerName)) return l;
  auto l = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<DefaultLoggerSink>());
  l->set_level(spdlog::level::trace);
  l->flush_on(spdlog::level::trace);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by another thread meanwhile.
    if (auto other = spdlog::get(kLoggerName)) return other;
  }
  return l;
}

}  // namespace korvendal::vedez
