/*
 * Builds template instances. inject_mapping parses the template with parse_workflow, finds the VAR
 * statement of each mapping key and checks that each value's printed form reads back as a literal.
 * It then copies the text line by line, replacing each target statement. decode_mapping reads the
 * VAR statements back into a Dict, and stable_hash names an instance from the mapping's printed
 * form.
 */
#include "platform/vedez/template.hpp"

#include <cstdint>
#include <vector>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "platform/vedez/workflow_file.hpp"

namespace platform::vedez {

using base::Value;

std::string stable_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are written from the right, lowest nibble last, so h = 0x1f gives "000000000000001f".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[h & 0xf];
    h >>= 4;
  }
  return out;
}

std::pair<std::string, std::string> inject_mapping(std::string_view content, const Value& mapping,
                                                   std::string_view template_path) {
  if (!mapping.is_dict()) {
    throw TemplateTypeError("the template mapping of " + std::string(template_path) + " must be a dict, not " +
                            mapping.type_name());
  }
  const auto statements = parse_workflow(content, template_path);
  // The replacement text of each variable's statement, by first line.
  std::vector<std::pair<const Statement*, std::string>> replaced;
  for (const auto& [key, value] : mapping.as_dict()) {
    if (!key.is_text()) {
      throw TemplateTypeError("template variable names must be texts, not " + key.type_name() + " " + key.repr());
    }
    const Statement* target = nullptr;
    // There is no break, so when a name has several VAR statements the last one is the target.
    for (const auto& st : statements)
      if (st.kind == Statement::Kind::Var && st.name == key.as_text()) target = &st;
    if (target == nullptr) {
      throw TemplateKeyError("template " + std::string(template_path) + " has no variable " + key.repr());
    }
    // The printed form, with Ellipsis as its literal "...".
    const std::string text = base::literal_repr(value);
    try {
      (void)base::literal_eval(text);
    } catch (const base::Error&) {
      throw TemplateTypeError("template variable " + key.repr() + " cannot hold " + value.type_name() + " " + text +
                              ": its printed form is not a literal");
    }
    replaced.emplace_back(target, key.as_text() + " = VAR(" + text + ")");
  }

  std::string out;
  out.reserve(content.size() + 64);
  int line_no = 0;
  std::size_t pos = 0;
  // Using <= lets a text that ends in '\n' yield one last empty line, so its final newline is kept
  // without another being added.
  while (pos <= content.size()) {
    const auto nl = content.find('\n', pos);
    const std::string_view line =
        content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++line_no;
    const std::pair<const Statement*, std::string>* hit = nullptr;
    bool inside = false;
    for (const auto& r : replaced) {
      if (r.first->first_line == line_no) hit = &r;
      if (line_no > r.first->first_line && line_no <= r.first->last_line) inside = true;
    }
    if (hit != nullptr) {
      // The statement's own indentation is kept ahead of the new text.
      out.append(line.substr(0, line.find_first_not_of(" \t")));
      out += hit->second;
    } else if (!inside) {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    // Dropped continuation lines add no newline, so the replaced statement takes exactly one line.
    if (!inside || hit != nullptr) out += '\n';
    pos = nl + 1;
  }
  return {std::move(out), stable_hash(base::repr(mapping))};
}

base::Dict decode_mapping(std::string_view content, std::string_view path) {
  base::Dict out;
  for (const auto& st : parse_workflow(content, path))
    if (st.kind == Statement::Kind::Var) out.set(Value(st.name), st.value);
  return out;
}

}  // namespace platform::vedez
