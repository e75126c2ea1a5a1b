// The signal functions as one replaceable table, through which the system
// calls them (a test can put in failing or recording ones).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/wath/signal.hpp"

namespace platform::wath {

struct Operations {
  std::function<std::pair<std::vector<double>, std::vector<double>>(const base::Value& amp, const base::Value& tau,
                                                                     double sample_rate)>
      exp_decay_filter;
  std::function<std::vector<double>(std::span<const double> x, const std::vector<Filter>& filters,
                                    const base::Value& ker, std::optional<double> initial)>
      predistort;
};

Operations library_operations();
// The table in use now (never null).
std::shared_ptr<const Operations> operations();
// Puts `ops` in use and returns the table it replaces; ValueError naming a
// missing operation.
std::shared_ptr<const Operations> install_operations(Operations ops);

namespace testing {
class ScopedOperations {
 public:
  explicit ScopedOperations(Operations ops) : saved_(install_operations(std::move(ops))) {}
  ~ScopedOperations();
  ScopedOperations(const ScopedOperations&) = delete;
  ScopedOperations& operator=(const ScopedOperations&) = delete;

 private:
  std::shared_ptr<const Operations> saved_;
};
}  // namespace testing

}  // namespace platform::wath
