// Captures log records of the default logger and of named loggers for the
// life of the object, one "LEVEL|message" line each (LEVEL as spdlog names
// it: info, warning, error, ...).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace test_support {

// For its lifetime, replaces the default logger and each named logger with loggers at trace level
// that all write into one stream, so every record is kept. The destructor registers again the
// loggers that were there before.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names = {}) : names_(std::move(names)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l|%v");
    saved_default_ = spdlog::default_logger();
    auto def = std::make_shared<spdlog::logger>("", sink_);
    def->set_level(spdlog::level::trace);
    spdlog::set_default_logger(def);
    for (const auto& n : names_) {
      // spdlog::get gives null for a name not registered. That null is kept, so the destructor
      // only drops its own logger for that name.
      saved_.push_back(spdlog::get(n));
      // Dropped first, because spdlog's register_logger throws when the name is already
      // registered.
      spdlog::drop(n);
      auto l = std::make_shared<spdlog::logger>(n, sink_);
      l->set_level(spdlog::level::trace);
      spdlog::register_logger(l);
    }
  }
  ~LogCapture() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      spdlog::drop(names_[i]);
      if (saved_[i]) spdlog::register_logger(saved_[i]);
    }
    // The default logger is restored last, after the named ones.
    spdlog::set_default_logger(saved_default_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    // getline gives no empty entry for the final newline that the pattern's sink writes.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  // Declared before sink_, so it is destroyed after the sink that writes into it.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> saved_default_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<spdlog::logger>> saved_;
};

}  // namespace test_support
