/*
 * Runs a Python script on a JSON request and returns the script's JSON answer. The file also
 * provides helpers that move data across: hex encoding of bytes, a Python source spelling for each
 * base::Value kind, and a name for each error kind. Request and answer pass through files in a
 * fresh temporary directory. The script reads the request path from sys.argv[1] and writes its
 * answer to stdout, which is redirected into the answer file.
 */
#include "python_oracle.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/errors.hpp"

namespace oracle {

namespace fs = std::filesystem;

nlohmann::json run(const std::string& script, const nlohmann::json& request) {
  std::string dir_template = (fs::temp_directory_path() / "kv-oracle-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the string's writable buffer is passed.
  if (!mkdtemp(dir_template.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = dir_template;
  const fs::path script_file = dir / "oracle.py";
  const fs::path request_file = dir / "request.json";
  const fs::path answer_file = dir / "answer.json";
  std::ofstream(script_file) << script;
  std::ofstream(request_file) << request.dump();
  // -I runs Python in isolated mode, so environment variables and user site-packages cannot change
  // the answer. -W ignore silences warnings.
  const std::string cmd = std::string(kPython) + " -I -W ignore " + script_file.string() + " " +
                          request_file.string() + " > " + answer_file.string();
  const int rc = std::system(cmd.c_str());
  std::stringstream answer;
  answer << std::ifstream(answer_file).rdbuf();
  // The answer is read and the directory removed before rc is checked, so a failed run still
  // leaves no directory behind.
  fs::remove_all(dir);
  if (rc != 0) throw std::runtime_error("python oracle failed: " + cmd);
  return nlohmann::json::parse(answer.str());
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Hex digits are read two at a time, and an odd trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

namespace {

// Finite doubles are spelled through float.fromhex so that Python rebuilds the exact bits. NaN and
// infinities are spelled through float() instead.
std::string py_real(double d) {
  if (std::isnan(d)) return "float('nan')";
  if (std::isinf(d)) return d < 0 ? "-float('inf')" : "float('inf')";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex);
  return "float.fromhex('" + std::string(buf, r.ptr) + "')";
}

std::string py_items(const std::vector<base::Value>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_expr(items[i]);
  }
  return out;
}

}  // namespace

std::string py_expr(const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return v.as_bool() ? "True" : "False";
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Real: return py_real(v.as_real());
    case Kind::Complex:
      return "complex(" + py_real(v.as_complex().real()) + ", " + py_real(v.as_complex().imag()) + ")";
    case Kind::Text:
      // surrogatepass lets text holding encoded surrogates reach Python unchanged.
      return "bytes.fromhex('" + hex(v.as_text()) + "').decode('utf-8', 'surrogatepass')";
    case Kind::List: return "[" + py_items(v.as_list()) + "]";
    case Kind::Tuple:
      // A one-item tuple needs its trailing comma, or Python reads the item in plain parentheses.
      return "(" + py_items(v.as_tuple()) + (v.as_tuple().size() == 1 ? ",)" : ")");
    case Kind::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, val] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        out += py_expr(k) + ": " + py_expr(val);
      }
      return out + "}";
    }
    case Kind::Set:
      // An empty set is spelled set(), because {} in Python is a dict.
      return v.as_set().empty() ? "set()" : "{" + py_items(v.as_set().items()) + "}";
    case Kind::Bytes: return "bytes.fromhex('" + hex(v.as_bytes()) + "')";
    case Kind::BigInt: return v.as_big_int().to_decimal();
    case Kind::Ellipsis: return "...";
    default: throw std::runtime_error("no Python form for " + v.type_name());
  }
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string kind_of(const std::exception& e) {
  // The first matching cast wins. An error class derived from one earlier in this list is reported
  // under the earlier name.
  if (dynamic_cast<const base::SyntaxError*>(&e)) return "SyntaxError";
  if (dynamic_cast<const base::TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const base::OverflowError*>(&e)) return "OverflowError";
  if (dynamic_cast<const base::RecursionError*>(&e)) return "RecursionError";
  if (dynamic_cast<const base::ValueError*>(&e)) return "ValueError";
  return "other: " + std::string(e.what());
}

}  // namespace oracle
