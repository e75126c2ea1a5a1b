/*
 * Wraps the objective in a Problem so that GSL's C callbacks can reach it through their void*
 * parameter. The Problem counts evaluations and captures any exception, so none is thrown through
 * GSL's frames. minimize_bfgs sets up vector_bfgs2, checks the start point, then iterates until
 * the gradient's largest component is at most gtol, a value turns non-finite, GSL reports no
 * progress, or maxiter runs out. After every GSL call it rethrows a captured exception. The last
 * point, value, gradient and counts fill an OptimizeResult whose status indexes kMessages.
 */
#include "korvendal/task/utils/data_tools/minimize.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multimin.h>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "base/errors.hpp"

namespace korvendal::data_tools {

namespace {

// With the handler off, GSL returns error codes instead of aborting the process; call_once keeps
// racing first calls from switching it twice.
void handler_off() {
  static std::once_flag once;
  std::call_once(once, [] { gsl_set_error_handler_off(); });
}

// f must outlive the minimisation; error keeps the first exception thrown by f, and point is a
// reused buffer holding the last x that value() read.
struct Problem {
  const Objective* f;
  double eps;
  std::int64_t nfev = 0;
  std::exception_ptr error;
  std::vector<double> point;

  double value(const gsl_vector* x) {
    // Once an exception is held, NaN is returned without calling f again, so GSL's search ends and
    // minimize_bfgs can rethrow.
    if (error) return NAN;
    try {
      // point keeps x after the call; value_and_gradient copies it as the base of its shifted
      // points.
      point.resize(x->size);
      for (std::size_t i = 0; i < x->size; ++i) point[i] = gsl_vector_get(x, i);
      ++nfev;
      return (*f)(point);
    } catch (...) {
      error = std::current_exception();
      return NAN;
    }
  }

  // f(x) and the forward-difference gradient (f(x + eps e_i) - f(x)) / eps.
  double value_and_gradient(const gsl_vector* x, gsl_vector* g) {
    // Each gradient costs n + 1 calls of f, all counted in nfev; for n = 5 that is 6 evaluations.
    const double f0 = value(x);
    std::vector<double> shifted(point);
    for (std::size_t i = 0; i < x->size; ++i) {
      const double keep = shifted[i];
      shifted[i] = keep + eps;
      // fi stays NaN once an exception is held, so that gradient component becomes NaN.
      double fi = NAN;
      if (!error) {
        try {
          ++nfev;
          fi = (*f)(shifted);
        } catch (...) {
          error = std::current_exception();
        }
      }
      // For f(x) = x^2 at x = 1 with eps = 1.49e-8 this gives about 2.
      gsl_vector_set(g, i, (fi - f0) / eps);
      // Restoring the coordinate makes each component a shift along one axis only.
      shifted[i] = keep;
    }
    return f0;
  }
};

// p is the Problem whose address minimize_bfgs puts into the GSL function's params.
double f_cb(const gsl_vector* x, void* p) { return static_cast<Problem*>(p)->value(x); }
void df_cb(const gsl_vector* x, void* p, gsl_vector* g) { static_cast<Problem*>(p)->value_and_gradient(x, g); }
void fdf_cb(const gsl_vector* x, void* p, double* f, gsl_vector* g) {
  *f = static_cast<Problem*>(p)->value_and_gradient(x, g);
}

// The gradient's infinity norm, the quantity compared with gtol.
double max_abs(const gsl_vector* v) {
  double m = 0;
  for (std::size_t i = 0; i < v->size; ++i) m = std::max(m, std::abs(gsl_vector_get(v, i)));
  return m;
}

bool finite(const gsl_vector* v) {
  for (std::size_t i = 0; i < v->size; ++i)
    if (!std::isfinite(gsl_vector_get(v, i))) return false;
  return true;
}

// Deleters let unique_ptr free the GSL objects on every exit, thrown exceptions included.
struct MinimizerFree {
  void operator()(gsl_multimin_fdfminimizer* s) const { gsl_multimin_fdfminimizer_free(s); }
};
struct VectorFree {
  void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};

// Indexed by status 0 to 3, in the order of the header's status codes.
const char* const kMessages[] = {
    "Optimization terminated successfully.",
    "Maximum number of iterations has been exceeded.",
    "Desired error not necessarily achieved due to precision loss.",
    "NaN result encountered.",
};

}  // namespace

base::Value OptimizeResult::to_value() const {
  return base::dict({{"x", base::Array::real(x)},
                     {"fun", fun},
                     {"jac", base::Array::real(jac)},
                     {"nit", nit},
                     {"nfev", nfev},
                     {"status", status},
                     {"success", success},
                     {"message", message}});
}

OptimizeResult minimize_bfgs(const Objective& f, std::vector<double> x0, const BfgsOptions& options) {
  if (x0.empty()) throw base::ValueError("minimize_bfgs: the start vector is empty");
  handler_off();
  const std::size_t n = x0.size();
  // Default limit: 5 parameters give 1000 iterations.
  const std::int64_t maxiter = options.maxiter.value_or(200 * static_cast<std::int64_t>(n));

  Problem problem{&f, options.eps};
  gsl_multimin_function_fdf fn{f_cb, df_cb, fdf_cb, n, &problem};
  std::unique_ptr<gsl_multimin_fdfminimizer, MinimizerFree> s(
      gsl_multimin_fdfminimizer_alloc(gsl_multimin_fdfminimizer_vector_bfgs2, n));
  std::unique_ptr<gsl_vector, VectorFree> start(gsl_vector_alloc(n));
  if (!s || !start) throw base::RuntimeError("minimize_bfgs: GSL could not allocate the minimiser");
  for (std::size_t i = 0; i < n; ++i) gsl_vector_set(start.get(), i, x0[i]);
  // set already evaluates f and its gradient at the start point, so f may have thrown here.
  int rc = gsl_multimin_fdfminimizer_set(s.get(), &fn, start.get(), options.initial_step, options.line_tol);
  // The captured exception is checked before rc, so the objective's own error reaches the caller
  // rather than a GSL status.
  if (problem.error) std::rethrow_exception(problem.error);
  if (rc != GSL_SUCCESS) throw base::RuntimeError(std::string("minimize_bfgs: GSL: ") + gsl_strerror(rc));

  // Starting at 1 means a loop that runs out of iterations without breaking reports the iteration
  // limit.
  OptimizeResult r;
  r.status = 1;
  // A non-finite or already converged start point skips iteration, leaving nit at 0.
  if (!std::isfinite(s->f) || !finite(s->gradient)) {
    r.status = 3;
  } else if (max_abs(s->gradient) <= options.gtol) {
    r.status = 0;
  } else {
    while (r.nit < maxiter) {
      rc = gsl_multimin_fdfminimizer_iterate(s.get());
      if (problem.error) std::rethrow_exception(problem.error);
      ++r.nit;
      if (!std::isfinite(s->f) || !finite(s->gradient)) {
        r.status = 3;
        break;
      }
      // GSL_ENOPROG means the line search found no lower point; this is reported as status 2, not
      // as an error.
      if (rc == GSL_ENOPROG) {
        r.status = 2;
        break;
      }
      if (rc != GSL_SUCCESS) throw base::RuntimeError(std::string("minimize_bfgs: GSL: ") + gsl_strerror(rc));
      if (max_abs(s->gradient) <= options.gtol) {
        r.status = 0;
        break;
      }
    }
  }
  // x, fun and jac are read back whatever the status, so a non-converged result still carries the
  // last point reached.
  const gsl_vector* x = gsl_multimin_fdfminimizer_x(s.get());
  for (std::size_t i = 0; i < n; ++i) r.x.push_back(gsl_vector_get(x, i));
  r.fun = gsl_multimin_fdfminimizer_minimum(s.get());
  const gsl_vector* g = gsl_multimin_fdfminimizer_gradient(s.get());
  for (std::size_t i = 0; i < n; ++i) r.jac.push_back(gsl_vector_get(g, i));
  r.nfev = problem.nfev;
  r.success = r.status == 0;
  r.message = kMessages[r.status];
  return r;
}

}  // namespace korvendal::data_tools
