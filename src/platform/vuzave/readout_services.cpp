/*
 * Helpers for readout data: flattening nested mappings into dotted keys, a mutex-guarded registry
 * of classification methods by name, classifying complex IQ data into integer state codes bit by
 * bit through the "state" method, and turning codes into outcome counts and relative frequencies.
 * classify_data walks the data in row blocks and hands the method one bit's column at a time
 * together with that bit's parameters; count_state reads each code's power of two as a digit;
 * count_to_diag divides each count by the total.
 */
#include "platform/vuzave/readout_services.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/errors.hpp"
#include "platform/vuzave/arch.hpp"

namespace platform::vuzave {

namespace {

// One prefix string serves the whole walk: each key is appended and the string is cut back to its
// length afterwards. Example: {"a": {"b": 1}, "c": 2} visits "a.b" then "c"; non-text keys are
// written as their repr, and an empty nested mapping visits nothing.
void flatten_into(const base::Dict& tree, std::string& prefix,
                  const std::function<void(const std::string&, const base::Value&)>& visit) {
  const std::size_t keep = prefix.size();
  for (const auto& [key, value] : tree) {
    if (keep != 0) prefix += '.';
    prefix += key.is_text() ? key.as_text() : key.repr();
    if (value.is_dict()) {
      flatten_into(value.as_dict(), prefix, visit);
    } else {
      visit(prefix, value);
    }
    prefix.resize(keep);
  }
}

struct MethodTable {
  std::mutex mutex;
  std::unordered_map<std::string, ClassifyMethod> methods;
};

MethodTable& method_table() {
  static MethodTable table;
  return table;
}

}  // namespace

void flattenDictIter(const base::Dict& tree,
                     const std::function<void(const std::string& key, const base::Value& value)>& visit) {
  std::string prefix;
  flatten_into(tree, prefix, visit);
}

void install_classify_method(std::string name, ClassifyMethod method) {
  note_compiler_call("install_classify_method", name);
  MethodTable& t = method_table();
  std::lock_guard lock(t.mutex);
  // Installing under an existing name replaces that method.
  t.methods[std::move(name)] = std::move(method);
}

ClassifyMethod classify_method(std::string_view name) {
  MethodTable& t = method_table();
  std::lock_guard lock(t.mutex);
  auto it = t.methods.find(std::string(name));
  // The method is returned as a copy (empty when unknown), so the caller runs it outside the lock.
  return it == t.methods.end() ? ClassifyMethod{} : it->second;
}

base::Array classify_data(const base::Array& data, const GateParamsList& gate_params_list, bool avg) {
  if (avg) throw base::ValueError("classify_data: averaged classification is not supported (avg must be False)");
  if (data.dtype() != base::Array::Dtype::Complex) {
    throw base::TypeError("classify_data: data must be a complex array, not " +
                          std::string(data.dtype() == base::Array::Dtype::Real ? "float64" : "int64"));
  }
  const ClassifyMethod method = classify_method("state");
  if (!method) throw base::KeyError("'state'");
  // The last axis is the bit axis and a 0-d array counts as one bit. Row-major layout puts bit b
  // of row r at r * bits + b: shape (1000, 3) gives 3 bits and 1000 rows.
  const std::size_t bits = data.ndim() == 0 ? 1 : data.shape.back();
  if (gate_params_list.size() != bits) {
    throw base::ValueError("classify_data: " + std::to_string(gate_params_list.size()) +
                           " parameter records for " + std::to_string(bits) + " bits");
  }
  const auto& in = data.complexes();
  // With zero bits there are no rows, and the result is an empty array of the input's shape.
  const std::size_t rows = bits == 0 ? 0 : in.size() / bits;
  std::vector<std::int64_t> out(in.size());  // every element is written below
  static const base::Dict kNoParams;
  // Rows in blocks that stay in cache while every bit's column is taken out
  // of them, so the data is read once whatever the number of bits.
  const std::size_t kBlock = std::max<std::size_t>(64, (std::size_t{1} << 14) / std::max<std::size_t>(bits, 1));
  std::vector<std::complex<double>> column;
  for (std::size_t first = 0; first < rows; first += kBlock) {
    const std::size_t count = std::min(kBlock, rows - first);
    for (std::size_t b = 0; b < bits; ++b) {
      column.clear();
      column.reserve(count);
      // src steps by bits, so src[r * bits] walks down bit b's column within the block.
      const std::complex<double>* src = in.data() + first * bits + b;
      for (std::size_t r = 0; r < count; ++r) column.push_back(src[r * bits]);
      // The method gets a one-dimensional complex array of count values and that bit's parameters,
      // or an empty mapping when the bit's record is null.
      const base::Array codes = method(base::Array::complex(std::move(column), {count}),
                                       gate_params_list[b] ? *gate_params_list[b] : kNoParams);
      if (codes.dtype() != base::Array::Dtype::Int || codes.size() != count) {
        throw base::ValueError("classify_data: the \"state\" method must return one int code per value");
      }
      const std::int64_t* c = codes.ints().data();
      std::int64_t* dst = out.data() + first * bits + b;
      for (std::size_t r = 0; r < count; ++r) dst[r * bits] = c[r];
      // The buffer was moved into the Array, so it is reset to a known empty state before the next
      // clear and reserve.
      column = {};
    }
  }
  // The codes keep the shape of the input, one code per IQ value.
  return base::Array::integer(std::move(out), data.shape);
}

base::Value count_state(const base::Array& states) {
  if (states.dtype() != base::Array::Dtype::Int) {
    throw base::TypeError("count_state: states must be an int array");
  }
  const std::size_t bits = states.ndim() == 0 ? 1 : states.shape.back();
  const auto& codes = states.ints();
  std::map<std::string, std::int64_t> counts;
  std::string outcome(bits, '0');
  for (std::size_t r = 0; bits != 0 && r < codes.size() / bits; ++r) {
    for (std::size_t b = 0; b < bits; ++b) {
      const std::int64_t code = codes[r * bits + b];
      // Codes must be single powers of two from 1 to 128, and the digit is the exponent: 1 gives
      // '0', 2 gives '1', 4 gives '2'. A row with codes (1, 2) counts as "01".
      if (code <= 0 || code > 128 || !std::has_single_bit(static_cast<std::uint64_t>(code))) {
        throw base::ValueError("count_state: " + std::to_string(code) + " is not a state code (1, 2, 4, ..., 128)");
      }
      outcome[b] = static_cast<char>('0' + std::countr_zero(static_cast<std::uint64_t>(code)));
    }
    // outcome is reused from row to row; every position is rewritten before it is counted.
    ++counts[outcome];
  }
  base::Dict out;
  // std::map orders the outcome strings, so the resulting dict lists them in lexicographic order.
  for (const auto& [key, n] : counts) out.set(key, n);
  return base::Value(std::move(out));
}

base::Value count_to_diag(const base::Value& counts) {
  if (!counts.is_dict()) {
    throw base::TypeError("count_to_diag: counts must be a dict, not " + counts.type_name());
  }
  double total = 0;
  // Every count is checked and summed before anything is divided. Example: {"00": 3, "11": 1}
  // gives a total of 4 and the result {"00": 0.75, "11": 0.25}.
  for (const auto& [key, n] : counts.as_dict()) {
    if (!n.is_real_like()) {
      throw base::TypeError("count_to_diag: the count of " + key.repr() + " must be a number, not " +
                            n.type_name() + " " + n.repr());
    }
    total += n.to_real();
  }
  base::Dict out;
  for (const auto& [key, n] : counts.as_dict()) out.set(key, n.to_real() / total);
  return base::Value(std::move(out));
}

}  // namespace platform::vuzave
