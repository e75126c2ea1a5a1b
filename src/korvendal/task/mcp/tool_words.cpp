/*
 * Rewrites an error text from a template, its circuit builder or the measurement system so that it
 * leads with the experiment tool's name and names the argument as the tool's caller gave it, then
 * raises it again as the same kind. in_tool_words finds the tool's row in the static table and
 * strips one leading speaker. It then tries, in order, a template variable at the start, a
 * variable behind one of kVariableLeads, and a lead from the row's about list, and otherwise puts
 * the tool's name alone in front. raise_in_tool_words applies that rewrite and lets the order of
 * kKinds decide which type is thrown.
 */
#include "korvendal/task/mcp/tool_words.hpp"

#include <cctype>

#include "base/cancel.hpp"

namespace korvendal::task::mcp {

namespace {

// The launcher's and the workflow program's texts about a template variable
// that the run could not take: the lead before the variable's name, what
// follows the name, and whether the lead goes (it then reads "<argument>
// ..."; kept, the text follows "<argument>: ").
struct VariableLead {
  std::string_view before;
  std::string_view after;
  bool drop;
};

// Only the first lead whose variable matches and is followed by `after` is used; for s21, "Invalid
// argument format: sample_num=abc" keeps the whole text and becomes "s21: frequency_sample_num:
// Invalid argument format: sample_num=abc".
constexpr VariableLead kVariableLeads[] = {
    {"the template variable ", " ", true},   // "... is 200005 bytes as a key=value argument, ..."
    {"Invalid argument format: ", "=", false},
};

// Names match only as whole words, so "freq" does not match the start of "frequency"; the cast to
// unsigned char keeps isalnum defined for bytes above 127.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tool argument whose template variable leads `text` as a whole word.
const std::pair<std::string_view, std::string_view>* variable_at(const ToolWords& row, std::string_view text) {
  // The first whole-word match in table order wins; in s21vsflux's row, "qubits" fails on
  // "qubits_scan must ..." because '_' continues the word, so the loop reaches the "qubits_scan"
  // entry.
  for (const auto& entry : row.variables) {
    const std::string_view name = entry.first;
    if (text.starts_with(name) && (text.size() == name.size() || !word_char(text[name.size()]))) return &entry;
  }
  return nullptr;
}

const ToolWords* row_of(std::string_view tool) {
  for (const auto& row : tool_words())
    if (row.tool == tool) return &row;
  return nullptr;
}

// With an empty argument this gives "<tool>: <rest>"; otherwise `rest` brings its own separator, a
// leading space or ": ".
std::string said(std::string_view tool, std::string_view argument, std::string_view rest) {
  std::string out;
  out.reserve(tool.size() + argument.size() + rest.size() + 2);
  out.append(tool).append(": ").append(argument).append(rest);
  return out;
}

template <class Kind>
void raise_if(const base::Error& error, std::string& text) {
  // Succeeds for Kind itself and for anything derived from it, which is why derived kinds must
  // come earlier in kKinds; otherwise it returns and the next entry tries.
  if (dynamic_cast<const Kind*>(&error)) throw Kind(std::move(text));
}

using Raise = void (*)(const base::Error&, std::string&);

// Every base kind, each before the kinds it derives from.
constexpr Raise kKinds[] = {
    raise_if<base::KeyError>,           raise_if<base::IndexError>,          raise_if<base::LookupError>,
    raise_if<base::NotALiteralError>,   raise_if<base::UnicodeError>,        raise_if<base::ValueError>,
    raise_if<base::TypeError>,          raise_if<base::AttributeError>,      raise_if<base::NotImplementedError>,
    raise_if<base::RecursionError>,     raise_if<base::RuntimeError>,        raise_if<base::FileNotFoundError>,
    raise_if<base::FileExistsError>,    raise_if<base::PermissionError>,     raise_if<base::IsADirectoryError>,
    raise_if<base::ConnectionRefusedError>, raise_if<base::ConnectionError>, raise_if<base::TimeoutError>,
    raise_if<base::OSError>,            raise_if<base::ZeroDivisionError>,   raise_if<base::OverflowError>,
    raise_if<base::ArithmeticError>,    raise_if<base::IndentationError>,    raise_if<base::SyntaxError>,
    raise_if<base::AssertionError>,     raise_if<base::ModuleNotFoundError>, raise_if<base::ImportError>,
    raise_if<base::UserWarning>,        raise_if<base::DeprecationWarning>,  raise_if<base::Warning>,
};

}  // namespace

// A function-local static built once, so the views and pointers that row_of and variable_at return
// stay valid for the program's life.
const std::vector<ToolWords>& tool_words() {
  static const std::vector<ToolWords> rows = {
      {"s21",
       {"S21_template", "circuit_readfreq"},
       {{"qubits_use", "qubits"},
        {"frequency_start", "frequency_start"},
        {"frequency_end", "frequency_end"},
        {"sample_num", "frequency_sample_num"}}},
      {"rabi", {"rabi_in_group"}, {{"qubits", "qubits"}, {"drive_amp", "drive_amp"}, {"width", "width"}}},
      {"ramsey",
       {"ramsey_template", "circuit_ramsey"},
       {{"qubits", "qubits"}, {"delta", "delta"}, {"delay", "delay"}, {"stage", "stage"}, {"scale", "scale"}}},
      {"t1", {"t1_1d", "circuit_t1_pulse"}, {{"qubits", "qubits"}, {"delay", "delay"}}},
      {"spectrum",
       {"spectrum", "circuit_spectrum"},
       {{"qubits", "qubits"}, {"freq", "freq"}, {"drive_amp", "drive_amp"}, {"duration", "duration"},
        {"from_idle", "from_idle"}, {"absolute", "absolute"}, {"signal", "signal"},
        {"build_dependencies", "build_dependencies"}},
       // The measurement system refuses the recipe's signal; with
       // build_dependencies a workflow run first looks for the lab's own
       // dependency files under templates/.
       {{"unknown signal ", "signal"}, {"File not found: templates/", "build_dependencies"}}},
      {"spectrum_2d",
       {"spectrum_2d", "circuit_spectrum"},
       {{"qubits", "qubits"}, {"drive_amp", "drive_amp"}, {"duration", "duration"}, {"freq", "freq"},
        {"bias", "bias"}, {"from_idle", "from_idle"}, {"absolute", "absolute"}}},
      {"s21vsflux",
       {"S21vsflux_scan", "circuit_readfreq"},
       {{"qubits", "qubits_scan"}, {"qubits_read", "qubits_read"}, {"qubits_scan", "qubits_scan"},
        {"freq", "freq"}, {"read_bias", "read_bias"}}},
      {"singleshot", {"singleshot_template", "circuit_singleshot"}, {{"qubits", "qubits"}, {"stage", "stage"}}},
      {"drag",
       {"allxy_drag", "circuit_drag"},
       {{"qubits", "qubits"}, {"lamb", "lamb"}, {"stage", "stage"}, {"N_repeat", "N_repeat"},
        {"pulsePair", "pulsePair"}}},
      {"opt_pipulse", {"opt_pipulse", "circuit_opt_pi"}, {{"qubits", "qubits"}, {"stage", "stage"}}},
      {"powershift",
       {"powershift", "circuit_readfreq"},
       {{"qubits", "qubits"}, {"power", "power"}, {"freq", "freq"}}},
      {"delta", {"opt_delta", "circuit_opt_delta"}, {{"qubits", "qubits"}, {"stage", "stage"}}},
  };
  return rows;
}

std::string in_tool_words(std::string_view tool, std::string_view text) {
  // Any output of this function leads with "<tool>: ", so rewriting a text a second time leaves it
  // unchanged.
  if (text.starts_with(tool) && text.substr(tool.size()).starts_with(": ")) return std::string(text);
  const ToolWords* row = row_of(tool);
  if (!row) return said(tool, "", text);
  std::string_view rest = text;
  // At most one speaker is stripped, and only when ": " follows it: "S21_template: sample_num must
  // not be negative, got -3" leaves "sample_num must not be negative, got -3".
  for (const std::string_view speaker : row->speakers) {
    if (rest.starts_with(speaker) && rest.substr(speaker.size()).starts_with(": ")) {
      rest.remove_prefix(speaker.size() + 2);
      break;
    }
  }
  // That rest becomes "s21: frequency_sample_num must not be negative, got -3".
  if (const auto* v = variable_at(*row, rest)) return said(tool, v->second, rest.substr(v->first.size()));
  for (const auto& lead : kVariableLeads) {
    if (!rest.starts_with(lead.before)) continue;
    const std::string_view named = rest.substr(lead.before.size());
    const auto* v = variable_at(*row, named);
    if (!v || !named.substr(v->first.size()).starts_with(lead.after)) continue;
    if (lead.drop) return said(tool, v->second, named.substr(v->first.size()));
    return said(tool, v->second, ": " + std::string(rest));
  }
  // An about lead keeps the whole text behind the argument: "unknown signal 'x': ..." becomes
  // "spectrum: signal: unknown signal 'x': ...".
  for (const auto& [lead, argument] : row->about) {
    if (rest.starts_with(lead)) return said(tool, argument, ": " + std::string(rest));
  }
  return said(tool, "", rest);
}

void raise_in_tool_words(std::string_view tool, const base::Error& error) {
  // A cancellation is rethrown as a CancelledError before any rewriting, so its text keeps its own
  // words.
  if (const auto* cancelled = dynamic_cast<const base::CancelledError*>(&error)) throw *cancelled;
  std::string text = in_tool_words(tool, error.message());
  // The first kind in kKinds that the error belongs to is thrown; an error of none of them reaches
  // the plain base::Error below.
  for (const Raise raise : kKinds) raise(error, text);
  throw base::Error(std::move(text));
}

}  // namespace korvendal::task::mcp
