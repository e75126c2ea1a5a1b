#include "base/output.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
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

void write(std::string_view text) {
  auto s = current_out();
  std::lock_guard lock(state().mu);
  s->write(text.data(), static_cast<std::streamsize>(text.size()));
  s->flush();
}

void print(std::string_view text) {
  auto s = current_out();
  std::lock_guard lock(state().mu);
  s->write(text.data(), static_cast<std::streamsize>(text.size()));
  s->put('\n');
  s->flush();
}

void close_stream(std::ostream& s) {
  if (auto* f = dynamic_cast<std::ofstream*>(&s)) {
    f->close();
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
  auto null = std::make_shared<std::ofstream>(path);
  if (!*null) {
    throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path +
                  "'");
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
