// Registration of tools and the tools/call request.
#include <mutex>
#include <new>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/text_head.hpp"
#include "platform/mcp/log.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/schema.hpp"

namespace platform::mcp {

namespace {

bool valid_tool_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void check_spec(const ToolSpec& spec) {
  if (!valid_tool_name(spec.name))
    throw base::ValueError("invalid tool name '" + spec.name +
                           "': use 1 to 64 of the characters A-Z a-z 0-9 _ . / -");
  if (!spec.fn) throw base::ValueError("tool '" + spec.name + "' has no function");
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    if (p.name.empty()) throw base::ValueError("tool '" + spec.name + "': a parameter has an empty name");
    for (std::size_t k = 0; k < i; ++k)
      if (spec.params[k].name == p.name)
        throw base::ValueError("tool '" + spec.name + "': duplicate parameter '" + p.name + "'");
    if (!p.default_value || p.default_value->is_none()) continue;
    ojson shown;
    try {
      shown = base::to_ojson(*p.default_value);
    } catch (const std::exception& e) {
      throw base::ValueError("tool '" + spec.name + "': the default of parameter '" + p.name +
                             "' has no JSON form (" + e.what() + ")");
    }
    if (auto problem = check_type(p.type, shown, spec.big_ints); !problem.empty())
      throw base::ValueError("tool '" + spec.name + "': the default of parameter '" + p.name + "' " +
                             problem);
  }
}

std::string description_of(const ToolSpec& spec, const ToolDoc* doc) {
  std::string text = doc && !doc->description.empty() ? doc->description : spec.description;
  if (doc && !doc->returns.empty()) text += (text.empty() ? "" : "\n\n") + ("Returns: " + doc->returns);
  return text;
}

ojson text_result(std::string text, bool is_error) {
  return {{"content", ojson::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"isError", is_error}};
}

ojson invalid_params(const std::string& message) {
  return {{"code", rpc::kInvalidParams}, {"message", message}};
}

}  // namespace

std::string result_text(const base::Value& v) { return v.is_text() ? v.as_text() : v.str(); }

void Dispatcher::add_tool(ToolSpec spec) {
  check_spec(spec);
  const ToolDoc* doc = docs_.find(spec.name);
  ojson listing = {{"name", spec.name}};
  if (doc && !doc->title.empty()) listing["title"] = doc->title;
  // Every tool has a description, empty when neither the file nor the
  // registration gives one: clients and validators expect the field.
  listing["description"] = description_of(spec, doc);
  listing["inputSchema"] = input_schema(spec.params, doc);
  auto entry = std::make_shared<Entry>(Entry{std::move(spec), std::move(listing)});
  std::unique_lock lock(mu_);
  if (by_name_.count(entry->spec.name))
    throw base::ValueError("tool '" + entry->spec.name + "' is already registered");
  by_name_[entry->spec.name] = entry;
  tools_.push_back(std::move(entry));
}

// A request that names no tool, an unknown one, or gives arguments that are
// neither an object nor null is malformed: a protocol error (invalid
// params). Null arguments, as missing ones, are none (clients whose model
// allows them send a call without arguments so). Arguments that the tool's
// parameters refuse, and what the tool raises, are the tool's answer with
// isError.
ojson Dispatcher::call_tool(const ojson& params, bool& rpc_error) const {
  rpc_error = true;
  const auto n = params.find("name");
  if (n == params.end() || !n->is_string()) return invalid_params("Invalid params: 'name' must be a string");
  const std::string& name = n->get_ref<const std::string&>();
  auto tool = find(name);
  if (!tool) return invalid_params("Unknown tool: " + base::text_head(name));
  static const ojson no_arguments = ojson::object();
  const auto a = params.find("arguments");
  const ojson& arguments = a == params.end() || a->is_null() ? no_arguments : *a;
  if (!arguments.is_object()) return invalid_params("Invalid params: 'arguments' must be an object");
  rpc_error = false;

  const ToolSpec& spec = tool->spec;
  // Every problem of the arguments, in the tool's words as every other
  // error of a tool call: "s21: qubits must be an array of strings, not
  // string". They are the tool's answer (isError), not a protocol error, so
  // that the caller reads what to correct.
  std::vector<std::string> problems;
  for (const auto& [key, value] : arguments.items()) {
    bool known = false;
    for (const auto& p : spec.params) known = known || p.name == key;
    if (!known) {
      std::string names;
      for (const auto& p : spec.params) names += (names.empty() ? "" : ", ") + p.name;
      // Written by appending: GCC 12 warns falsely (-Wrestrict) where a
      // literal is put before a string (base/gcc12_restrict.hpp).
      std::string problem = "'";
      problem += base::text_head(key);
      problem += "' is not an argument of " + name;
      problem += names.empty() ? " (it takes none)" : " (its arguments: " + names + ")";
      problems.push_back(std::move(problem));
    }
  }
  base::Dict args;
  args.reserve(spec.params.size());
  for (const auto& p : spec.params) {
    auto given = arguments.find(p.name);
    if (given == arguments.end()) {
      if (p.default_value)
        args.set(p.name, *p.default_value);
      else
        problems.push_back(p.name + " is not given; give " + expected_value(p.type));
      continue;
    }
    if (given->is_null() && p.default_value && p.default_value->is_none()) {
      args.set(p.name, base::Value());
      continue;
    }
    if (auto problem = check_type(p.type, *given, spec.big_ints); !problem.empty()) {
      problems.push_back(p.name + " " + problem);
      continue;
    }
    try {
      args.set(p.name, convert_argument(p.type, *given));
    } catch (const base::ValueError& e) {
      problems.push_back(p.name + ": " + e.message());  // an integer's digits beyond the limit
    }
  }
  if (!problems.empty()) {
    std::string text = name + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return text_result(std::move(text), true);
  }

  try {
    return text_result(result_text(spec.fn(args)), false);
  } catch (const std::bad_alloc&) {
    // What the call held is freed by now: the service goes on.
    logger()->warn("tool '{}' ran out of memory", name);
    return text_result(name + ": " + base::kOutOfMemory + "; the call stopped, and the service goes on serving", true);
  } catch (const std::exception& e) {
    logger()->info("tool '{}' failed: {}", name, e.what());
    return text_result(e.what(), true);
  } catch (...) {
    logger()->info("tool '{}' failed with an exception of unknown type", name);
    return text_result(name + ": failed with an exception of unknown type", true);
  }
}

}  // namespace platform::mcp
