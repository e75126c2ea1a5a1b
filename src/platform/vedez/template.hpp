// Template injection of the workflow framework (its `executor.template`):
// turning a template file and a template mapping into the text of a template
// instance, and reading the mapping back.
//
// A template's variables are its `NAME = VAR(LITERAL)` statements. Injection
// writes each mapped value into its variable's default as the value's
// printed form (repr; Ellipsis as "..."), never as raw text, so the instance
// reads back the same value. The hash text names the instance: 16 hexadecimal digits of a
// stable 64-bit hash (FNV-1a) of the mapping's printed form, the same in
// every process.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace platform::vedez {

// A mapping key that names no variable of the template. Its message may be
// reworded by whoever passes it on.
class TemplateKeyError : public base::KeyError {
 public:
  using base::KeyError::KeyError;
  const char* kind() const noexcept override { return "TemplateKeyError"; }
  void reword(std::string message) { set_message(std::move(message)); }
};

// A mapping key that is not a text, or a value whose printed form the
// literal reader cannot read back (an array, nan, an object).
class TemplateTypeError : public base::TypeError {
 public:
  using base::TypeError::TypeError;
  const char* kind() const noexcept override { return "TemplateTypeError"; }
};

// (instance text, hash text). `mapping` must be a dict; the template text is
// parsed as a workflow file named `template_path` (SyntaxError as there).
std::pair<std::string, std::string> inject_mapping(std::string_view content, const base::Value& mapping,
                                                   std::string_view template_path);

// The template variables of a workflow text with their current values, in
// file order.
base::Dict decode_mapping(std::string_view content, std::string_view path = "<template>");

// 16 lower-case hexadecimal digits of the FNV-1a 64-bit hash of `text`.
std::string stable_hash(std::string_view text);

}  // namespace platform::vedez
