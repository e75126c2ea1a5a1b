#include "platform/wath/operations.hpp"

#include <mutex>

#include "base/errors.hpp"

namespace platform::wath {

namespace {

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Operations>& table() {
  static std::shared_ptr<const Operations> t = std::make_shared<const Operations>(library_operations());
  return t;
}

}  // namespace

Operations library_operations() {
  return Operations{
      [](const base::Value& amp, const base::Value& tau, double rate) { return exp_decay_filter(amp, tau, rate); },
      [](std::span<const double> x, const std::vector<Filter>& filters, const base::Value& ker,
         std::optional<double> initial) { return predistort(x, filters, ker, initial); },
  };
}

std::shared_ptr<const Operations> operations() {
  std::lock_guard lock(table_mutex());
  return table();
}

std::shared_ptr<const Operations> install_operations(Operations ops) {
  if (!ops.exp_decay_filter) throw base::ValueError("install_operations: the operation exp_decay_filter is missing");
  if (!ops.predistort) throw base::ValueError("install_operations: the operation predistort is missing");
  auto fresh = std::make_shared<const Operations>(std::move(ops));
  std::lock_guard lock(table_mutex());
  std::swap(table(), fresh);
  return fresh;
}

namespace testing {
ScopedOperations::~ScopedOperations() {
  std::lock_guard lock(table_mutex());
  table() = std::move(saved_);
}
}  // namespace testing

}  // namespace platform::wath
