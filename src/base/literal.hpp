// The literal reader: reads the text form of a Python literal into a Value
// without evaluating anything.
//
// Accepted: numbers in every Python literal form (decimal, 0x/0o/0b, digit
// underscores, floats, imaginary parts, a sign, real +/- imaginary), texts with
// prefixes (r, u), escapes and adjacent concatenation, True/False/None,
// tuples, lists, dicts, sets and set(). Whitespace, line breaks inside
// brackets and comments are allowed as in Python source.
//
// Failures:
//  - SyntaxError: the text is not valid expression syntax;
//  - NotALiteralError (a ValueError): valid syntax that is not a literal, such
//    as a name, a call, an attribute, or arithmetic other than real +/- imaginary;
//  - TypeError: an unhashable dict key or set item ("unhashable type: 'list'");
//  - ValueError: an integer that does not fit in 64 bits, or a bytes literal.
//  - SyntaxError "too many nested parentheses" beyond max_depth levels.
#pragma once

#include <string_view>

#include "base/value.hpp"

namespace base {

inline constexpr int kLiteralMaxDepth = 200;

Value literal_eval(std::string_view text, int max_depth = kLiteralMaxDepth);

}  // namespace base
