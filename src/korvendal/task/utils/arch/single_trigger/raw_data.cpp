#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"

#include <complex>

#include "base/output.hpp"
#include "platform/vuzave/readout_services.hpp"

namespace korvendal::arch {

namespace {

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

}  // namespace

const base::Value* DecodedData::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void DecodedData::set(std::string key, base::Value value) {
  auto [it, added] = index_.try_emplace(key, entries_.size());
  if (added) {
    entries_.emplace_back(std::move(key), std::move(value));
  } else {
    entries_[it->second].second = std::move(value);
  }
}

base::Value decode(const base::Value& value) {
  if (!value.is_tuple()) return value;
  const base::Tuple& t = value.as_tuple();
  if (t.size() != 2 || !t[0].is_array() || !t[1].is_array()) return value;
  const base::Array& re = t[0].as_array();
  const base::Array& im = t[1].as_array();
  if (re.shape != im.shape) return value;
  std::vector<std::complex<double>> out(re.size());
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
    decoded.set(key, decode(value));
  });
  return decoded;
}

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
  for (const auto& [key, value] : decoded.entries()) {
    text += key;
    if (value.is_array()) {
      text += ": shape=" + shape_text(value.as_array().shape) + " dtype=" + dtype_text(value.as_array());
    } else {
      text += ": " + value.repr();
    }
    text += '\n';
  }
  text += "Signal: ";
  text += signal_text;
  text += '\n' + rule;
  base::print(text);
}

}  // namespace korvendal::arch
