// Debian's python3 with numpy and scipy as a same-run reference for the
// numerical utilities (tests and benchmarks).
//
//   auto ans = test_support::numpy::run("ans = np.linalg.eigvalsh(req['m'])",
//                                       {{"m", test_support::numpy::encode(m)}});
//
// The snippet runs with numpy as `np`, scipy importable, the reference
// transcriptions of tests/support/oracle/numerics_ref.py in scope, and the
// request decoded as `req`; it assigns its answer to `ans`. Arrays travel as
// {"__array__": dtype, "shape": [...], "data": [...]} (complex entries as
// [re, im] pairs), reals exactly (shortest round-trip digits both ways).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/value.hpp"

namespace test_support::numpy {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs the snippet; std::runtime_error with Python's error output when it
// fails.
nlohmann::json run(const std::string& code, const nlohmann::json& request = nlohmann::json::object());

nlohmann::json encode(const base::Array& a);
// Values: none, bool, int, real, text, list and tuple (both as lists), dict
// (text keys), arrays; complex scalars as [re, im] under "__complex__".
nlohmann::json encode(const base::Value& v);
// The inverse: arrays back to base::Array values, lists to lists.
base::Value decode(const nlohmann::json& j);
base::Array decode_array(const nlohmann::json& j);

}  // namespace test_support::numpy
