// The workflow contract: the checks a workflow file meets when it is loaded
// with verification on.
#include <filesystem>

#include "base/text.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"
#include "korvendal/task/vedez/load.hpp"

namespace korvendal::vedez::load {

namespace fs = std::filesystem;
using base::Value;
using platform::vedez::Parameter;

namespace {

// F of the messages: the text form of the workflow's file.
std::string file_of(const Workflow& module) {
  // A workflow without `__file__`, such as a SetConfigWorkflow, is named by its repr.
  const Value* f = module.find("__file__");
  return f == nullptr ? module.repr() : f->str();
}

// ASCII bytes are used as they are, and other bytes are decoded as UTF-8. Invalid UTF-8 fails. The
// first code point must be an identifier start and the rest identifier continues. Example: "_x1"
// passes, and "1x" fails.
bool is_identifier(const std::string& s) {
  if (s.empty()) return false;
  bool first = true;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (cp >= 0x80) {
      len = base::utf8::decode(s, i, cp);
      if (len == 0) return false;
    }
    if (!(first ? base::unicode::id_start(cp) : base::unicode::id_continue(cp))) return false;
    first = false;
    i += len;
  }
  return true;
}

// The suffix of a path's last component ("" when it has none).
std::string suffix_of(const std::string& path) {
  // Example: "a/b.py" gives ".py". A leading dot (".py") or a trailing dot ("b.") gives "".
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// The error_code overload is used so that a path that cannot be examined counts as absent instead
// of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const Value& v) {
  if (!v.is_text()) throw base::TypeError("expected str, bytes or os.PathLike object, not " + v.type_name());
  return v.as_text();
}

void check_template_file(const Value& file, const std::string& base_path) {
  const std::string path = path_text(file);
  // The path is joined under base_path. An absolute template path replaces base_path under
  // std::filesystem's `/`.
  if (!path_exists(fs::path(base_path) / path)) throw base::FileNotFoundError("File not found: " + path);
}

// Every key must be text and an identifier, and every value must pickle. The first offending entry
// in the dict's iteration order is reported. A pickling failure is nested inside the ValueError.
void check_mapping(const Value& mapping) {
  if (!mapping.is_dict()) throw base::ValueError("Invalid mapping: " + base::str(mapping));
  for (const auto& [key, value] : mapping.as_dict()) {
    if (!key.is_text()) {
      throw base::ValueError("Invalid key: " + base::str(key) + ", should be str type and valid identifier");
    }
    if (!is_identifier(key.as_text())) {
      throw base::ValueError("Invalid key: " + key.as_text() + ", should be identifier");
    }
    try {
      (void)pickle::dumps(value);
    } catch (const base::Error&) {
      std::throw_with_nested(base::ValueError("Invalid value: " + key.as_text() + ": " + base::str(value) +
                                              ", should be pickleable"));
    }
  }
}

// What a callable `depends` or `entries` gives, collected into a list.
base::List collect(const Value& result) {
  switch (result.kind()) {
    case base::Kind::List:
    case base::Kind::Tuple: return result.items();
    case base::Kind::Set: return result.as_set().items();
    case base::Kind::Dict: {
      base::List keys;
      for (const auto& [k, v] : result.as_dict()) keys.push_back(k);
      return keys;
    }
    default: throw base::TypeError("'" + result.type_name() + "' object is not iterable");
  }
}

// An absent member passes. A callable member is called during validation, so `depends` and
// `entries` run at load time. Every key it yields must pass verify_dependence_key.
void verify_keys(const Workflow& module, const std::string& base_path, const char* member) {
  const Value* attr = module.find(member);
  if (attr == nullptr) return;
  const std::string quoted = std::string("'") + member + "'";
  base::List keys;
  if (platform::vedez::as_function(*attr) != nullptr) {
    if (!can_call_without_args(*attr)) {
      throw base::AttributeError("Workflow " + file_of(module) + " " + quoted +
                                 " function should not have any parameters");
    }
    keys = collect(platform::vedez::call(*attr));
  } else if (attr->is_sequence()) {
    keys = attr->items();
  } else {
    throw base::AttributeError("Workflow " + file_of(module) + " " + quoted + " should be a callable or a list");
  }
  for (const auto& key : keys) verify_dependence_key(key, base_path);
}

}  // namespace

bool can_call_without_args(const Value& func) {
  const auto* fn = platform::vedez::as_function(func);
  if (fn == nullptr) return false;
  for (const auto& p : fn->parameters()) {
    const bool collector = p.kind == Parameter::Kind::VarPositional || p.kind == Parameter::Kind::VarKeyword;
    if (!p.has_default && !collector) return false;
  }
  return true;
}

// Only calibrate's presence and signature are checked. For `analyze`, only presence is required.
void verify_calibrate_method(const Workflow& module) {
  const Value* calibrate = module.find("calibrate");
  if (calibrate == nullptr) {
    throw base::AttributeError("Workflow " + file_of(module) + " does not have 'calibrate' function");
  }
  if (!can_call_without_args(*calibrate)) {
    throw base::AttributeError("Workflow " + file_of(module) + " 'calibrate' function should not have any parameters");
  }
  if (!module.has("analyze")) {
    throw base::AttributeError("Workflow " + file_of(module) + " does not have 'analyze' function");
  }
}

// A missing `check` is only a warning. A `check` that is present must take no arguments and be
// paired with `check_analyze`.
void verify_check_method(const Workflow& module) {
  const Value* check = module.find("check");
  if (check == nullptr) {
    base::warn(base::WarningCategory::UserWarning,
               "Workflow " + file_of(module) + " does not have 'check' function, it will be set to 'calibrate' function");
    return;
  }
  if (!can_call_without_args(*check)) {
    throw base::AttributeError("Workflow " + file_of(module) + " 'check' function should not have any parameters");
  }
  if (!module.has("check_analyze")) {
    throw base::AttributeError("Workflow " + file_of(module) +
                               " has 'check' function but does not have 'check_analyze' function");
  }
}

void verify_depends(const Workflow& module, const std::string& base_path) { verify_keys(module, base_path, "depends"); }

void verify_entries(const Workflow& module, const std::string& base_path) { verify_keys(module, base_path, "entries"); }

// Any text key is accepted without checks, including "cfg:" keys and paths. Otherwise the key must
// be a 2-tuple (template, mapping) or a 3-tuple (template, target, mapping). Example: ("t.py",
// {"n": 1}) passes when base_path/t.py exists and 1 pickles.
void verify_dependence_key(const Value& workflow, const std::string& base_path) {
  if (workflow.is_text()) return;
  const std::string key_text = base::str(workflow);
  if (!workflow.is_tuple() || (workflow.as_tuple().size() != 2 && workflow.as_tuple().size() != 3)) {
    throw base::ValueError("Invalid workflow: " + key_text);
  }
  const auto& items = workflow.as_tuple();
  if (items.size() == 2) {
    if (items[1].is_text()) {
      const std::string first = path_text(items[0]);
      // In this case the template path is tested as given, not under base_path. When it exists,
      // the text second element is still refused as a mapping.
      if (!path_exists(first)) throw base::FileNotFoundError("File not found: " + first);
      throw base::ValueError("Invalid mapping: " + items[1].as_text());
    }
    if (!items[1].is_dict()) throw base::ValueError("Invalid workflow: " + key_text);
    check_template_file(items[0], base_path);
    check_mapping(items[1]);
    return;
  }
  check_template_file(items[0], base_path);
  const Value& target = items[1];
  if (!target.is_text() || target.as_text().empty()) {
    throw base::ValueError("Invalid target_path: " + base::str(target));
  }
  // Only a target ending in ".py" is accepted. "out.txt" and "out" are both refused.
  if (suffix_of(target.as_text()) != ".py") {
    throw base::ValueError("Invalid target_path: " + target.as_text() + ". Only .py file is supported");
  }
  check_mapping(items[2]);
}

}  // namespace korvendal::vedez::load
