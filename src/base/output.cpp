#include "base/output.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "base/errors.hpp"

namespace base {

namespace {

struct OutState {
  std::mutex mu;
  std::shared_ptr<std::ostream> current;
  std::string null_device = "/dev/null";
};

OutState& state() {
  static OutState s;
  return s;
}

// What the null device does with what is written, without opening it: a
// silenced experiment pays no open and close of a file.
class DiscardBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The buffer is a base so that it exists before the stream that uses it.
class DiscardStream : private DiscardBuf, public std::ostream {
 public:
  DiscardStream() : std::ostream(static_cast<DiscardBuf*>(this)) {}
};

}  // namespace

std::shared_ptr<std::ostream> stdout_stream() {
  static std::shared_ptr<std::ostream> s(&std::cout, [](std::ostream*) {});
  return s;
}

std::shared_ptr<std::ostream> stderr_stream() {
  static std::shared_ptr<std::ostream> s(&std::cerr, [](std::ostream*) {});
  return s;
}

std::shared_ptr<std::ostream> current_out() {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (!st.current) st.current = stdout_stream();
  return st.current;
}

std::shared_ptr<std::ostream> swap_out(std::shared_ptr<std::ostream> stream) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (!st.current) st.current = stdout_stream();
  std::swap(st.current, stream);
  return stream;
}

namespace {

// Writes to the stream that is current at that moment, under the lock, so a
// swap (and the closing of the stream swapped out) never meets a write.
void write_current(std::string_view text, bool line) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (!st.current) st.current = stdout_stream();
  std::ostream& s = *st.current;
  s.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (line) s.put('\n');
  s.flush();
}

}  // namespace

void write(std::string_view text) { write_current(text, false); }

void print(std::string_view text) { write_current(text, true); }

void close_stream(std::ostream& s) {
  if (auto* f = dynamic_cast<std::ofstream*>(&s)) {
    f->close();
  } else if (auto* fs = dynamic_cast<std::fstream*>(&s)) {
    fs->close();
  } else {
    s.flush();
  }
}

void SuppressStdout::set_null_device(std::string path) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  st.null_device = std::move(path);
}

SuppressStdout::SuppressStdout() {
  std::string path;
  {
    auto& st = state();
    std::lock_guard lock(st.mu);
    path = st.null_device;
  }
  if (path == "/dev/null") {
    saved_ = swap_out(std::make_shared<DiscardStream>());
    return;
  }
  errno = 0;
  auto null = std::make_shared<std::ofstream>(path);
  if (!*null) {
    const int err = errno;
    if (err == 0) throw OSError("cannot open the null device: '" + path + "'");
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
  }
  saved_ = swap_out(std::move(null));
}

SuppressStdout::~SuppressStdout() {
  // Swap and close under the lock so that no writer sees a half-closed stream.
  auto& st = state();
  std::lock_guard lock(st.mu);
  std::shared_ptr<std::ostream> now = std::move(st.current);
  st.current = saved_;
  if (now) close_stream(*now);
}

}  // namespace base
