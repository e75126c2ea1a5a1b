/*
 * Turns device commands into tuple values and into JSON text. `json_of` maps each value kind to an
 * ordered JSON node, recursing into sequences, sets and mappings, and calls `real_json` for every
 * real so that NaN and infinities become texts, which JSON cannot hold as numbers. `to_json`
 * assembles the list by hand so that each command gets a line of its own, dumping only the rows
 * compactly; `value_to_json` dumps one value on one line. Ordered JSON keeps a mapping's keys in
 * the order the mapping yields them.
 */
#include "platform/vuzave/commands.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace platform::vuzave {

namespace {

using ojson = nlohmann::ordered_json;

ojson real_json(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return x;
}

ojson json_of(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::None:
      return nullptr;
    case base::Kind::Bool:
      return v.as_bool();
    case base::Kind::Int:
      return v.as_int();
    case base::Kind::Real:
      return real_json(v.as_real());
    // A complex becomes the pair [re, im], with each part checked for NaN and infinity on its own.
    case base::Kind::Complex: {
      const auto c = v.as_complex();
      return ojson::array({real_json(c.real()), real_json(c.imag())});
    }
    case base::Kind::Text:
      return v.as_text();
    case base::Kind::List:
    case base::Kind::Tuple: {
      ojson out = ojson::array();
      for (const base::Value& item : v.items()) out.push_back(json_of(item));
      return out;
    }
    case base::Kind::Set: {
      ojson out = ojson::array();
      for (const base::Value& item : v.as_set()) out.push_back(json_of(item));
      return out;
    }
    case base::Kind::Dict: {
      ojson out = ojson::object();
      for (const auto& [key, value] : v.as_dict()) {
        // JSON object keys must be strings, so a key that is not text is written as its repr, and
        // the mapping's insertion order is kept.
        out[key.is_text() ? key.as_text() : key.repr()] = json_of(value);
      }
      return out;
    }
    case base::Kind::Array:
      // An array is turned into a list first, so it is written exactly as a list of its items
      // would be.
      return json_of(v.as_array().to_list());
    case base::Kind::Handle:
    case base::Kind::Bytes:
    case base::Kind::BigInt:
    case base::Kind::Ellipsis:
      // These kinds have no JSON form, so each is written as the text of its repr.
      return v.repr();
  }
  // Reached only for a kind value outside the enumerators handled above.
  return nullptr;
}

}  // namespace

const std::string& address_of(const DeviceCommand& c) {
  return std::visit([](const auto& cmd) -> const std::string& { return cmd.address; }, c);
}

base::Value to_value(const DeviceCommand& c) {
  if (const auto* w = std::get_if<WRITE>(&c)) {
    return base::tuple({"WRITE", w->address, w->value});
  }
  return base::tuple({"READ", std::get<READ>(c).address});
}

base::Value to_value(const CommandList& list) {
  base::List out;
  out.reserve(list.size());
  for (const DeviceCommand& c : list) out.push_back(to_value(c));
  return base::Value(std::move(out));
}

std::string value_to_json(const base::Value& v) { return json_of(v).dump(); }

std::string to_json(const CommandList& list) {
  // An empty list is written on one line instead of an opening and a closing bracket on separate
  // lines.
  if (list.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    ojson row = ojson::array();
    if (const auto* w = std::get_if<WRITE>(&list[i])) {
      row.push_back("WRITE");
      row.push_back(w->address);
      row.push_back(json_of(w->value));
    } else {
      row.push_back("READ");
      row.push_back(std::get<READ>(list[i]).address);
    }
    out += "  " + row.dump();
    // Every row but the last ends in a comma, so the output stays valid JSON.
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

}  // namespace platform::vuzave
