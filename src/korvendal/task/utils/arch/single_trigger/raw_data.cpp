/*
 * Holds flattened raw answers in insertion order with a key index; each entry refers to a
 * caller-owned value or owns one. I/Q pairs are kept by reference and merged into a complex array
 * only when a lookup or full visit asks for the value; `find_pair` serves them unmerged until
 * then. `print_dump` builds one text and hands it to a process-wide sink, or prints it when none
 * is installed.
 */
#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"

#include <complex>
#include <mutex>

#include "base/output.hpp"
#include "platform/vuzave/readout_services.hpp"

namespace korvendal::arch {

namespace {

// Widens any dtype to complex with a zero imaginary part.
std::vector<std::complex<double>> as_complex(const base::Array& a) {
  switch (a.dtype()) {
    case base::Array::Dtype::Complex:
      return a.complexes();
    case base::Array::Dtype::Real:
      return {a.reals().begin(), a.reals().end()};
    case base::Array::Dtype::Int: {
      std::vector<std::complex<double>> out;
      out.reserve(a.size());
      for (std::int64_t x : a.ints()) out.emplace_back(static_cast<double>(x), 0.0);
      return out;
    }
  }
  return {};
}

// Function-local statics give one mutex and one sink per process, created on first use.
std::mutex& dump_sink_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& dump_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

// The `owned` member is mutable, so this const lookup can merge a pair once and keep the result;
// from then on `find_pair` answers nullptr for that key.
const base::Value& DecodedData::Entry::value() const {
  if (pair && !owned) owned = std::make_unique<base::Value>(decode(*ref));
  return owned ? *owned : *ref;
}

const base::Tuple* DecodedData::find_pair(std::string_view key) const {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return nullptr;
  const Entry& e = entries_[it->second];
  return e.pair && !e.owned ? &e.ref->as_tuple() : nullptr;
}

// Drops any value owned before, so a replaced key now reads the new pair.
void DecodedData::refer_pair(std::string key, const base::Value& pair) {
  Entry& e = slot(std::move(key));
  e.owned.reset();
  e.ref = &pair;
  e.pair = true;
}

const base::Value* DecodedData::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].value();
}

// A new key is appended; an existing key keeps its index, so replacing it keeps its place in the
// dump order.
DecodedData::Entry& DecodedData::slot(std::string key) {
  auto [it, added] = index_.try_emplace(key, entries_.size());
  if (added) {
    entries_.push_back(Entry{std::move(key), nullptr, nullptr});
  }
  return entries_[it->second];
}

void DecodedData::set(std::string key, base::Value value) {
  Entry& e = slot(std::move(key));
  e.ref = nullptr;
  e.pair = false;
  e.owned = std::make_unique<base::Value>(std::move(value));
}

void DecodedData::refer(std::string key, const base::Value& value) {
  Entry& e = slot(std::move(key));
  e.owned.reset();
  e.ref = &value;
  e.pair = false;
}

// Only two arrays of equal shape count; dtypes are not compared.
bool is_iq_pair(const base::Value& value) {
  if (!value.is_tuple()) return false;
  const base::Tuple& t = value.as_tuple();
  return t.size() == 2 && t[0].is_array() && t[1].is_array() && t[0].as_array().shape == t[1].as_array().shape;
}

base::Value decode(const base::Value& value) {
  if (!is_iq_pair(value)) return value;
  const base::Tuple& t = value.as_tuple();
  const base::Array& re = t[0].as_array();
  const base::Array& im = t[1].as_array();
  std::vector<std::complex<double>> out(re.size());
  // Both parts real: combined directly; other dtypes are widened first, so int parts give complex
  // values too.
  if (re.dtype() == base::Array::Dtype::Real && im.dtype() == base::Array::Dtype::Real) {
    const double* a = re.reals().data();
    const double* b = im.reals().data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {a[i], b[i]};
  } else {
    const auto a = as_complex(re);
    const auto b = as_complex(im);
    const std::complex<double> j(0.0, 1.0);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + j * b[i];
  }
  return base::Value(base::Array::complex(std::move(out), re.shape));
}

DecodedData decode_raw_data(const base::Dict& raw) {
  DecodedData decoded;
  platform::vuzave::flattenDictIter(raw, [&](const std::string& key, const base::Value& value) {
    if (is_iq_pair(value)) {
      // Pairs stay unmerged so `bit_slices` can read their columns without building the complex
      // array.
      decoded.refer_pair(key, value);
    } else {
      decoded.refer(key, value);
    }
  });
  return decoded;
}

// Gives "(4, 1)", "(3,)" or "()".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

const char* dtype_text(const base::Array& a) {
  switch (a.dtype()) {
    case base::Array::Dtype::Complex:
      return "complex128";
    case base::Array::Dtype::Real:
      return "float64";
    case base::Array::Dtype::Int:
      return "int64";
  }
  return "object";
}

void print_dump(const DecodedData& decoded, std::string_view signal_text) {
  const std::string rule(100, '=');
  std::string text = rule + "\nRaw data:\n";
  decoded.for_each_shape(
      [&](const std::string& key, const std::vector<std::size_t>& shape, const char* dtype) {
        text += key + ": shape=" + shape_text(shape) + " dtype=" + dtype + '\n';
      },
      [&](const std::string& key, const base::Value& value) { text += key + ": " + value.repr() + '\n'; });
  text += "Signal: ";
  text += signal_text;
  text += '\n' + rule;
  // The sink is copied under the lock and called after releasing it, so a sink that calls
  // `set_dump_sink` does not deadlock.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(dump_sink_mutex());
    sink = dump_sink();
  }
  if (sink) {
    sink(text);
  } else {
    base::print(text);
  }
}

// Swapping leaves the previous sink in `sink`, which is returned so the caller can restore it.
std::function<void(const std::string& text)> set_dump_sink(std::function<void(const std::string& text)> sink) {
  std::lock_guard lock(dump_sink_mutex());
  std::swap(dump_sink(), sink);
  return sink;
}

}  // namespace korvendal::arch
