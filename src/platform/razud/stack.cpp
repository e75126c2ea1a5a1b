#include "platform/razud/stack.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::razud {

using base::Value;

namespace {

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

std::vector<std::size_t> shape_of(const Value& v) {
  if (v.is_array()) return v.as_array().shape;
  if (v.is_bool() || v.is_int() || v.is_real() || v.is_complex()) return {};
  throw base::TypeError("the instruments returned a " + v.type_name() +
                        " where numbers or an array were expected");
}

// A list of numbers as a 1-D array (the Q entries of a result); any other
// value as it is.
Value numbers_as_array(Value v) {
  if (!v.is_list()) return v;
  std::vector<double> out;
  for (const Value& x : v.as_list()) {
    if (!x.is_real_like()) return v;
    out.push_back(x.to_real());
  }
  return base::Array::real(std::move(out));
}

// The elements of an array point appended to `out` as T.
template <class T>
void append_converted(std::vector<T>& out, const base::Array& a) {
  const auto add = [&out](const auto& v) {
    for (const auto& x : v) {
      if constexpr (std::is_same_v<T, std::complex<double>>) {
        out.emplace_back(static_cast<double>(x), 0.0);
      } else {
        out.push_back(static_cast<T>(x));
      }
    }
  };
  switch (a.dtype()) {
    case base::Array::Dtype::Real: add(a.reals()); return;
    case base::Array::Dtype::Int: add(a.ints()); return;
    case base::Array::Dtype::Complex: break;
  }
  if constexpr (std::is_same_v<T, std::complex<double>>) out.insert(out.end(), a.complexes().begin(), a.complexes().end());
}

// An outcome as a text: a text as it is, a sequence of level digits joined
// (('0', '1') is "01").
std::string outcome_text(const Value& key) {
  if (key.is_text()) return key.as_text();
  if (!key.is_sequence()) return key.str();
  std::string out;
  for (const Value& item : key.items()) out += item.is_text() ? item.as_text() : item.str();
  return out;
}

// The level digits of an outcome: a text's characters, a sequence's items
// as texts.
std::vector<std::string> outcome_digits(const Value& key) {
  std::vector<std::string> out;
  if (key.is_text()) {
    for (const char c : key.as_text()) out.emplace_back(1, c);
  } else if (key.is_sequence()) {
    for (const Value& item : key.items()) out.push_back(item.is_text() ? item.as_text() : item.str());
  } else {
    out.push_back(key.str());
  }
  return out;
}

// What marks the place of a qubit that a point did not read.
constexpr const char* kUnread = "-";

// Takes each point's kOutcomeQubits entry out of it. Where every point has
// one, each point's outcomes of the signal's mapping are rewritten to one
// place per qubit of `qubits_read`, then per other qubit that a point read,
// in the order first read, and the places are returned; but where every
// point read just the qubits of `qubits_read`, its order is the digits' and
// no place is named (the outcomes stay as they are where the classical bits
// already follow it, or where a point read one qubit twice).
std::optional<Value> place_outcomes(std::vector<Value>& points, const Value& signal,
                                    const std::vector<std::string>& qubits_read) {
  const Value entry(kOutcomeQubits);
  std::vector<std::vector<std::string>> read(points.size());
  bool told = !points.empty();
  for (std::size_t p = 0; p < points.size(); ++p) {
    Value* qubits = points[p].is_dict() ? points[p].as_dict().find(entry) : nullptr;
    if (qubits == nullptr) {
      told = false;
      continue;
    }
    for (const Value& q : qubits->items()) read[p].push_back(q.str());
    points[p].as_dict().erase(entry);
  }
  if (!told) return std::nullopt;
  const bool same = std::all_of(read.begin(), read.end(), [&](const auto& r) { return r == read.front(); });
  if (same) {
    if (read.front() == qubits_read) return std::nullopt;
    std::vector<std::string> sorted = read.front();
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  }
  std::vector<std::string> places;
  const auto add = [&places](const std::string& q) {
    if (std::find(places.begin(), places.end(), q) == places.end()) places.push_back(q);
  };
  for (const std::string& q : qubits_read) add(q);
  for (const auto& r : read)
    for (const std::string& q : r) add(q);
  for (std::size_t p = 0; p < points.size(); ++p) {
    Value* counts = points[p].as_dict().find(signal);
    if (counts == nullptr || !counts->is_dict()) continue;  // stacked, and refused, as it is
    // The digit of the point's outcomes that each place takes, if any.
    std::vector<std::optional<std::size_t>> digit(places.size());
    for (std::size_t d = 0; d < read[p].size(); ++d) {
      auto& at = digit[static_cast<std::size_t>(std::find(places.begin(), places.end(), read[p][d]) - places.begin())];
      if (at) {
        throw base::ValueError("point " + std::to_string(p) + " reads the qubit " + base::repr_text(read[p][d]) +
                               " twice: its outcomes cannot be placed beside those of points that read other qubits");
      }
      at = d;
    }
    base::Dict placed;
    for (auto& [outcome, n] : counts->as_dict()) {
      const std::vector<std::string> digits = outcome_digits(outcome);
      if (digits.size() != read[p].size()) {
        throw base::ValueError("the outcome " + outcome.repr() + " of point " + std::to_string(p) + " holds " +
                               std::to_string(digits.size()) + " digits for the " + std::to_string(read[p].size()) +
                               " qubits it read");
      }
      std::string text;
      for (const auto& d : digit) text += d ? digits[*d] : kUnread;
      placed.set(Value(std::move(text)), std::move(n));
    }
    *counts = Value(std::move(placed));
  }
  if (same && std::is_permutation(read.front().begin(), read.front().end(), qubits_read.begin(), qubits_read.end())) {
    return std::nullopt;
  }
  base::Tuple names;
  for (std::string& q : places) names.emplace_back(std::move(q));
  return Value(std::move(names));
}

// Points that each map outcomes to numbers, as one array over the outcomes
// that any point holds (ascending), 0 where a point has none of one.
Value stack_outcomes(const std::vector<Value>& column, const std::vector<std::size_t>& outer,
                     std::optional<Value>& outcomes) {
  std::map<std::string, std::size_t> at;
  bool real = false;
  for (const Value& p : column) {
    if (!p.is_dict()) {
      throw base::TypeError("the instruments returned " + p.type_name() + " " + p.repr() +
                            " where a mapping of outcomes to counts was expected");
    }
    for (const auto& [key, n] : p.as_dict()) {
      if (!n.is_real_like()) {
        throw base::TypeError("the count of the outcome " + key.repr() + " must be a number, not " + n.type_name() +
                              " " + n.repr());
      }
      real |= !n.is_int() && !n.is_bool();
      at.emplace(outcome_text(key), 0);
    }
  }
  base::List names;
  names.reserve(at.size());
  for (auto& [name, i] : at) {
    i = names.size();
    names.emplace_back(name);
  }
  const std::size_t width = names.size();
  std::vector<std::size_t> shape = outer;
  shape.push_back(width);
  outcomes = Value(std::move(names));
  const auto fill = [&](auto zero) {
    std::vector<decltype(zero)> v(column.size() * width, zero);
    for (std::size_t p = 0; p < column.size(); ++p) {
      for (const auto& [key, n] : column[p].as_dict()) {
        auto& slot = v[p * width + at.at(outcome_text(key))];
        if constexpr (std::is_same_v<decltype(zero), double>) {
          slot += n.to_real();
        } else {
          slot += n.to_int();
        }
      }
    }
    return v;
  };
  if (real) return base::Array::real(fill(0.0), std::move(shape));
  return base::Array::integer(fill(std::int64_t{0}), std::move(shape));
}

}  // namespace

Value stack_points(std::vector<Value> points, const std::vector<std::size_t>& outer) {
  std::vector<std::size_t> inner;
  bool any_complex = false;
  bool any_real = false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto shape = shape_of(points[i]);
    if (i == 0) {
      inner = shape;
    } else if (shape != inner) {
      throw base::ValueError("the instruments returned data of shape " + shape_text(shape) +
                             " at point " + std::to_string(i) + " after " + shape_text(inner));
    }
    const Value& p = points[i];
    if (p.is_array()) {
      any_complex |= p.as_array().dtype() == base::Array::Dtype::Complex;
      any_real |= p.as_array().dtype() == base::Array::Dtype::Real;
    } else {
      any_complex |= p.is_complex();
      any_real |= p.is_real();
    }
  }
  std::vector<std::size_t> shape = outer;
  shape.insert(shape.end(), inner.begin(), inner.end());
  std::size_t per_point = 1;
  for (auto n : inner) per_point *= n;
  const std::size_t n = per_point * points.size();
  const base::Array::Dtype dtype = any_complex ? base::Array::Dtype::Complex
                                   : any_real  ? base::Array::Dtype::Real
                                               : base::Array::Dtype::Int;
  // One point that is an array of the stacked type already: its elements
  // are the stack's, in the stack's shape.
  if (points.size() == 1 && points.front().is_array() && points.front().as_array().dtype() == dtype &&
      base::Array::element_count(shape) == points.front().as_array().size()) {
    base::Array a = std::move(points.front().as_array());
    a.shape = std::move(shape);
    return Value(std::move(a));
  }
  auto element = [](const Value& p, std::size_t j) { return p.is_array() ? p.as_array().element(j) : p; };
  if (any_complex) {
    std::vector<std::complex<double>> out;
    out.reserve(n);
    for (const auto& p : points) {
      if (p.is_array()) {
        append_converted(out, p.as_array());
        continue;
      }
      for (std::size_t j = 0; j < per_point; ++j) {
        const Value e = element(p, j);
        out.push_back(e.is_complex() ? e.as_complex() : std::complex<double>(e.to_real(), 0));
      }
    }
    return base::Array::complex(std::move(out), std::move(shape));
  }
  if (any_real) {
    std::vector<double> out;
    out.reserve(n);
    for (const auto& p : points) {
      if (p.is_array()) {
        append_converted(out, p.as_array());
        continue;
      }
      for (std::size_t j = 0; j < per_point; ++j) out.push_back(element(p, j).to_real());
    }
    return base::Array::real(std::move(out), std::move(shape));
  }
  std::vector<std::int64_t> out;
  out.reserve(n);
  for (const auto& p : points) {
    if (p.is_array()) {
      append_converted(out, p.as_array());
      continue;
    }
    for (std::size_t j = 0; j < per_point; ++j) out.push_back(element(p, j).to_int());
  }
  return base::Array::integer(std::move(out), std::move(shape));
}

StackedResults stack_results(std::vector<Value> points, const std::vector<std::size_t>& outer,
                             const std::string& signal, const std::vector<std::string>& qubits_read) {
  const Value key(signal);
  StackedResults out;
  out.places = place_outcomes(points, key, qubits_read);
  std::vector<Value> column;
  column.reserve(points.size());
  // Each entry moves out of the points into its column: an entry is read
  // once.
  const auto gather = [&](const Value& k) {
    column.clear();
    for (Value& p : points) {
      Value* v = p.is_dict() ? p.as_dict().find(k) : nullptr;
      if (v == nullptr) return false;
      column.push_back(numbers_as_array(std::move(*v)));
    }
    return true;
  };
  if (!gather(key)) {
    throw base::ValueError("the circuit measures no qubit for the signal " + key.repr());
  }
  base::Dict data;
  if (column.front().is_dict()) {
    data.set(key, stack_outcomes(column, outer, out.outcomes));
  } else {
    data.set(key, stack_points(std::move(column), outer));
  }
  for (const auto& [k, first] : points.front().as_dict()) {
    if (k == key || k == Value("_ts_")) continue;
    const bool per_point = first.is_dict();
    if (!gather(k)) continue;
    if (per_point) {
      base::List list(std::make_move_iterator(column.begin()), std::make_move_iterator(column.end()));
      data.set(k, Value(std::move(list)));
      continue;
    }
    try {
      data.set(k, stack_points(std::move(column), outer));
    } catch (const base::ValueError&) {
      // entries whose shape changes from point to point are not kept
    } catch (const base::TypeError&) {
    }
  }
  out.data = Value(std::move(data));
  return out;
}

}  // namespace platform::razud
