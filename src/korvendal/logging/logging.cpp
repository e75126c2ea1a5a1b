/*
 * Configures spdlog in the system's two forms. init_default installs a warn-level default logger
 * on standard error. log_to_file replaces the default logger and the "mcp" logger with INFO-level
 * loggers that share one file sink. The file format comes from file_pattern(), where the custom
 * flag "*" writes the Python-style level name.
 */
#include "korvendal/logging/logging.hpp"

#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace korvendal::logging {

namespace {

// %L: the level as Python's logging names it.
class PythonLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "NOTSET";
    switch (msg.level) {
      // spdlog's trace level has no Python counterpart and is shown as DEBUG; any other level,
      // such as off, stays NOTSET.
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PythonLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag is registered before set_pattern, which parses "%*" against the registered flags.
  f->add_flag<PythonLevelFlag>('*').set_pattern(file_pattern());
  return f;
}

}  // namespace

void init_default() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

std::string file_pattern() { return "%Y-%m-%d %H:%M:%S,%e - %* - %v"; }

void log_to_file(const std::string& path) {
  // The argument false opens the file for appending rather than truncating it.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  sink->set_formatter(make_formatter());
  for (const char* name : {"", "mcp"}) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    // Every record at INFO or above is flushed at once, so the file is current while the service
    // runs.
    logger->flush_on(spdlog::level::info);
    if (*name == '\0') {
      spdlog::set_default_logger(logger);
    } else {
      // The old logger is dropped first, because register_logger refuses a name that is already
      // registered.
      spdlog::drop(name);
      spdlog::register_logger(logger);
    }
  }
}

}  // namespace korvendal::logging
