/*
 * Keeps one process-wide replaceable table of the wath signal operations, built from the library
 * functions on first use. operations() hands out the table in use, and install_operations checks a
 * new table and returns the one it replaces. ScopedOperations holds that returned table and
 * reinstates it when it ends, so nested scopes must end in reverse order.
 */
#include "platform/wath/operations.hpp"

#include "base/errors.hpp"
#include "base/swappable.hpp"

namespace platform::wath {

namespace {

base::Swappable<Operations>& table() {
  // A function-local static, so the table is built on the first call and not while globals are
  // initialised.
  static base::Swappable<Operations> t(library_operations());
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

std::shared_ptr<const Operations> operations() { return table().get(); }

std::shared_ptr<const Operations> install_operations(Operations ops) {
  // Both members are checked before anything is installed, so a table with a missing operation
  // never goes into use.
  if (!ops.exp_decay_filter) throw base::ValueError("install_operations: the operation exp_decay_filter is missing");
  if (!ops.predistort) throw base::ValueError("install_operations: the operation predistort is missing");
  return table().replace(std::make_shared<const Operations>(std::move(ops)));
}

namespace testing {
ScopedOperations::~ScopedOperations() { table().replace(std::move(saved_)); }
}  // namespace testing

}  // namespace platform::wath
