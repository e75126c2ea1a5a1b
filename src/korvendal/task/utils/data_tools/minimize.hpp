// Unconstrained minimisation by BFGS with forward-difference gradients, the
// minimiser of the tomography fits: GSL's vector_bfgs2 driven step by step,
// stopping when the gradient's largest component is at most `gtol` or after
// `maxiter` (default 200 x the number of parameters) iterations.
//
// GSL's abort-on-error handler is switched off for the process; its statuses
// become the result's status (2 when a step makes no progress) or errors
// (RuntimeError naming GSL's reason). An exception of the objective ends the
// minimisation and passes to the caller. A non-converged fit is no error:
// `success` is false and `x` the best point reached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace korvendal::data_tools {

struct OptimizeResult {
  std::vector<double> x;
  double fun = 0;
  std::vector<double> jac;
  std::int64_t nit = 0;
  std::int64_t nfev = 0;
  // 0 converged, 1 iteration limit, 2 no progress (precision loss), 3 NaN.
  int status = 0;
  bool success = false;
  std::string message;

  // {'x': array([...]), 'fun': ..., 'jac': array([...]), 'nit': ..., 'nfev': ...,
  //  'status': ..., 'success': ..., 'message': ...}
  base::Value to_value() const;
};

struct BfgsOptions {
  double gtol = 1e-5;
  std::optional<std::int64_t> maxiter;  // none: 200 x the number of parameters
  double eps = 1.4901161193847656e-08;  // absolute finite-difference step
  double initial_step = 0.01;           // GSL's first trial step
  double line_tol = 0.1;                // GSL's line-search tolerance
};

using Objective = std::function<double(std::span<const double>)>;

// ValueError for an empty start vector.
OptimizeResult minimize_bfgs(const Objective& f, std::vector<double> x0, const BfgsOptions& options = {});

}  // namespace korvendal::data_tools
