// Syntax check of f-string bodies for the literal reader. An f-string is
// never a literal, but a malformed one is a syntax error, as in Python.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace base::literal_detail {

// A malformed f-string: the message and its offset into the body.
struct FStringError {
  std::string message;
  std::size_t offset;
};

// Checks `body` (the text between the quotes) by Python's f-string rules;
// throws FStringError. `compile` must check the source text of one
// replacement field (and throw SyntaxError when it is not an expression).
void check_fstring(std::string_view body, bool raw,
                   const std::function<void(std::string_view)>& compile);

}  // namespace base::literal_detail
