/*
 * Saves a figure as a PNG and the data behind it as JSON in one base folder. to_json walks the
 * Value tree recursively into order-keeping JSON, and data_json dumps it. saveconfig_old resolves
 * and creates the folder, cleans the title with file_title, and serialises the data before the
 * figure is rendered, so nothing is written if serialising throws. The JSON then goes through
 * write_atomically: a temporary file in the same folder, renamed over the target.
 */
#include "platform/qufit/auxfile.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace platform::qufit::auxfile {

namespace fs = std::filesystem;
using base::Value;
using ojson = nlohmann::ordered_json;

namespace {

// JSON has no literals for NaN or infinity, so these become texts. For example -inf gives "-inf",
// while 2.5 stays the number 2.5.
ojson real_json(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

// Sets keep their own iteration order. A non-text dict key is written as its repr, so an int key 1
// and a text key "1" land on the same JSON key, and the later one overwrites the earlier.
ojson to_json(const Value& v) {
  switch (v.kind()) {
    case base::Kind::None: return nullptr;
    case base::Kind::Bool: return v.as_bool();
    case base::Kind::Int: return v.as_int();
    case base::Kind::Real: return real_json(v.as_real());
    case base::Kind::Complex: return ojson::array({real_json(v.as_complex().real()), real_json(v.as_complex().imag())});
    case base::Kind::Text: return v.as_text();
    case base::Kind::List:
    case base::Kind::Tuple: {
      ojson out = ojson::array();
      for (const Value& item : v.items()) out.push_back(to_json(item));
      return out;
    }
    case base::Kind::Set: {
      ojson out = ojson::array();
      for (const Value& item : v.as_set()) out.push_back(to_json(item));
      return out;
    }
    case base::Kind::Dict: {
      ojson out = ojson::object();
      for (const auto& [k, val] : v.as_dict()) out[k.is_text() ? k.as_text() : k.repr()] = to_json(val);
      return out;
    }
    // The data is one flat list in the order the array's storage yields it. Complex elements
    // become [re, im] pairs, with each part passed through real_json.
    case base::Kind::Array: {
      const base::Array& a = v.as_array();
      ojson data = ojson::array();
      const char* dtype = "float64";
      switch (a.dtype()) {
        case base::Array::Dtype::Real:
          for (double d : a.reals()) data.push_back(real_json(d));
          break;
        case base::Array::Dtype::Int:
          dtype = "int64";
          for (auto i : a.ints()) data.push_back(i);
          break;
        case base::Array::Dtype::Complex:
          dtype = "complex128";
          for (auto c : a.complexes()) data.push_back(ojson::array({real_json(c.real()), real_json(c.imag())}));
          break;
      }
      return ojson{{"dtype", dtype}, {"shape", a.shape}, {"data", std::move(data)}};
    }
    case base::Kind::Handle:
    case base::Kind::Bytes:
    case base::Kind::BigInt:
    case base::Kind::Ellipsis: return v.repr();
  }
  // Reached only for a kind outside the cases above.
  return nullptr;
}

// Writes `text` to `path` through a temporary file in the same folder.
void write_atomically(const fs::path& path, const std::string& text) {
  // The temporary name is "." + file name + ".tmp" + process id. It sits in the target's folder so
  // the rename stays on one filesystem and replaces the target in one step. The pid keeps two
  // processes saving the same title apart.
  std::string tmp_name(1, '.');
  tmp_name += path.filename().string();
  tmp_name += ".tmp";
  tmp_name += std::to_string(::getpid());
  const fs::path tmp = path.parent_path() / tmp_name;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is checked after close so a failed open, write or flush is all caught. The
    // partial temporary file is removed before throwing.
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw base::OSError("saveconfig_old: cannot write " + path.string());
    }
  }
  std::error_code ec;
  // Rename replaces any existing file of that name. On failure the temporary file is removed, so
  // no stray ".tmp" file is left.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw base::OSError("saveconfig_old: cannot write " + path.string() + ": " + ec.message());
  }
}

}  // namespace

// Each byte outside the allowed set becomes "_", including each byte of a multibyte character. For
// example "CZ_['Q0', 'Q1']Q0Q1" gives "CZ___Q0____Q1__Q0Q1".
std::string file_title(const std::string& title) {
  std::string out;
  for (char c : title) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  // An empty title, "." or ".." would name the folder itself or its parent rather than a file, so
  // these become "figure".
  if (out.empty() || out == "." || out == "..") out = "figure";
  return out;
}

// Indents with one space and ends with a newline.
std::string data_json(const Value& data) { return to_json(data).dump(1) + "\n"; }

fs::path saveconfig_old(const Value& data, const std::string& title, const plot::Figure& fig, const Value& basepath) {
  fs::path base;
  if (basepath.is_none()) base = fs::current_path();
  else if (basepath.is_text()) base = basepath.as_text();
  else throw base::TypeError("saveconfig_old: basepath must be a text or None, not " + basepath.type_name());
  // An empty text base is treated like none: the working directory.
  if (base.empty()) base = fs::current_path();
  std::error_code ec;
  // The error code is inspected instead of thrown, and is_directory also refuses a base that
  // exists but is not a folder.
  fs::create_directories(base, ec);
  if (ec || !fs::is_directory(base))
    throw base::OSError("saveconfig_old: cannot make the folder " + base.string() + (ec ? ": " + ec.message() : ""));
  const std::string name = file_title(title);
  const fs::path png = base / (name + ".png");
  const std::string json = data_json(data);
  // The figure is saved first; only the JSON goes through write_atomically here.
  fig.savefig(png);
  write_atomically(base / (name + ".json"), json);
  return png;
}

}  // namespace platform::qufit::auxfile
