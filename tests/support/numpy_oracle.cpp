/*
 * Bridges base values to a Python process for reference answers. run writes a runner script, the
 * caller's snippet and the JSON request into a fresh temporary directory, runs the system Python
 * on them and parses the answer file it leaves. The encode overloads turn base::Value and
 * base::Array into the JSON the runner reads, with arrays and complex scalars tagged by
 * "__array__" and "__complex__" keys; decode and decode_array turn the answer back. Each call of
 * run is independent and shares no state with another.
 */
#include "support/numpy_oracle.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support::numpy {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The Python side: argv[1] is the snippet, argv[2] the request, argv[3] the answer file and
// argv[4] the directory put first on the import path, from which the helpers enc and dec come; the
// snippet sees the decoded request as req and must set ans.
const char* kRunner = R"(import sys, json
sys.path.insert(0, sys.argv[4])
import numpy as np
from numerics_ref import *
req = dec(json.load(open(sys.argv[2])))
ans = None
exec(compile(open(sys.argv[1]).read(), 'oracle-snippet', 'exec'))
with open(sys.argv[3], 'w') as f:
    json.dump(enc(ans), f)
)";

// A file that does not exist or cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

}  // namespace

// Both output files are read and the directory removed before the exit status is checked, so a
// failed run leaves no directory behind.
json run(const std::string& code, const json& request) {
  std::string dir_template = (fs::temp_directory_path() / "kv-numpy-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = dir_template;
  std::ofstream(dir / "runner.py") << kRunner;
  std::ofstream(dir / "snippet.py") << code;
  std::ofstream(dir / "request.json") << request.dump();
  const fs::path support = fs::path(KORVENDAL_SOURCE_DIR) / "tests" / "support" / "oracle";
  // -B: the modules it imports are the tree's, and -I would write their
  // bytecode beside them whatever the environment says.
  const std::string cmd = std::string(kPython) + " -I -B -W ignore " + (dir / "runner.py").string() + " " +
                          (dir / "snippet.py").string() + " " + (dir / "request.json").string() + " " +
                          (dir / "answer.json").string() + " " + support.string() + " 2> " +
                          (dir / "errors.txt").string();
  const int rc = std::system(cmd.c_str());
  const std::string answer = read_file(dir / "answer.json");
  const std::string errors = read_file(dir / "errors.txt");
  fs::remove_all(dir);
  if (rc != 0) throw std::runtime_error("numpy oracle failed:\n" + errors);
  return json::parse(answer);
}

json encode(const base::Array& a) {
  json data = json::array();
  const char* dtype = "float64";
  switch (a.dtype()) {
    case base::Array::Dtype::Real:
      for (double d : a.reals()) data.push_back(d);
      break;
    case base::Array::Dtype::Int:
      dtype = "int64";
      for (auto i : a.ints()) data.push_back(i);
      break;
    case base::Array::Dtype::Complex:
      dtype = "complex128";
      for (auto c : a.complexes()) data.push_back(json::array({c.real(), c.imag()}));
      break;
  }
  // For example, a 2x2 int array becomes {"__array__": "int64", "shape": [2, 2], "data": [four
  // ints]}.
  return json{{"__array__", dtype}, {"shape", a.shape}, {"data", std::move(data)}};
}

json encode(const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::None: return nullptr;
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int();
    case Kind::Real: return v.as_real();
    case Kind::Complex: return json{{"__complex__", {v.as_complex().real(), v.as_complex().imag()}}};
    case Kind::Text: return v.as_text();
    case Kind::List:
    case Kind::Tuple: {
      json out = json::array();
      for (const auto& item : v.items()) out.push_back(encode(item));
      return out;
    }
    case Kind::Dict: {
      json out = json::object();
      // Keys that are not text are sent as their repr, so two distinct keys whose repr is the same
      // overwrite each other.
      for (const auto& [k, val] : v.as_dict()) out[k.is_text() ? k.as_text() : k.repr()] = encode(val);
      return out;
    }
    case Kind::Array: return encode(v.as_array());
    default: throw std::runtime_error("numpy oracle: cannot send a " + v.type_name());
  }
}

// Any dtype other than "complex128" or "int64" is read as float64.
base::Array decode_array(const json& j) {
  if (!j.is_object() || !j.contains("__array__")) throw std::runtime_error("numpy oracle: not an array: " + j.dump());
  std::vector<std::size_t> shape = j.at("shape").get<std::vector<std::size_t>>();
  const std::string dtype = j.at("__array__");
  const json& data = j.at("data");
  if (dtype == "complex128") {
    std::vector<std::complex<double>> c;
    for (const auto& e : data) c.emplace_back(e.at(0).get<double>(), e.at(1).get<double>());
    return base::Array::complex(std::move(c), std::move(shape));
  }
  if (dtype == "int64") return base::Array::integer(data.get<std::vector<std::int64_t>>(), std::move(shape));
  return base::Array::real(data.get<std::vector<double>>(), std::move(shape));
}

base::Value decode(const json& j) {
  if (j.is_null()) return base::Value();
  if (j.is_boolean()) return base::Value(j.get<bool>());
  // Integers are tested before other numbers so that a JSON integer comes back as an int value and
  // not as a real.
  if (j.is_number_integer()) return base::Value(j.get<std::int64_t>());
  if (j.is_number()) return base::Value(j.get<double>());
  if (j.is_string()) return base::Value(j.get<std::string>());
  // Every JSON array becomes a list, so a tuple that was sent comes back as a list.
  if (j.is_array()) {
    base::List out;
    for (const auto& e : j) out.push_back(decode(e));
    return base::Value(std::move(out));
  }
  if (j.contains("__array__")) return base::Value(decode_array(j));
  if (j.contains("__complex__"))
    return base::Value(std::complex<double>(j["__complex__"][0].get<double>(), j["__complex__"][1].get<double>()));
  // An object with neither tag becomes a dict whose keys are all text.
  base::Dict d;
  for (const auto& [k, v] : j.items()) d.set(base::Value(k), decode(v));
  return base::Value(std::move(d));
}

}  // namespace test_support::numpy
