// Reads a raw link to the stand-in line by line, as a client of the tests
// that speaks its wire by hand.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace razud_test {

class LinkReader {
 public:
  explicit LinkReader(int fd) : fd_(fd) {}

  // The next line (without its newline), or nothing once the link has ended
  // (or broke) before one came whole.
  std::optional<std::string> next() {
    while (true) {
      const std::size_t nl = got_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = got_.size();
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Up to `n` lines, fewer when the link ends first.
  std::vector<std::string> lines(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto line = next();
      if (!line) break;
      out.push_back(std::move(*line));
    }
    return out;
  }

 private:
  int fd_;
  std::string got_;
  std::size_t scanned_ = 0;
};

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace razud_test
