#include "korvendal/task/mcp/longest_value.hpp"

#include "base/digits.hpp"

namespace korvendal::task::mcp {

bool fits_within(double value, double most) { return base::fits_within(value, most); }
double down_to_digits(double x) { return base::down_to_digits(x); }
double above_in_digits(double x) { return base::above_in_digits(x); }
double below_in_digits(double x) { return base::below_in_digits(x); }
double up_to_digits(double x) { return base::up_to_digits(x); }

}  // namespace korvendal::task::mcp
