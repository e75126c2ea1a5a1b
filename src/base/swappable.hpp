// A process-wide value replaced as a whole: readers take the one in use and
// keep it for as long as they need it, whatever is put in use meanwhile (a
// table of functions that a test swaps for failing or recording ones, say).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <class T>
class Swappable {
 public:
  explicit Swappable(T initial) : current_(std::make_shared<const T>(std::move(initial))) {}

  // The value in use now (never null).
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // Puts `value` in use and returns the one it replaces.
  std::shared_ptr<const T> replace(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    current_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_;
};

}  // namespace base
