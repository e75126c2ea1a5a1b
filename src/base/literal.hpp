// The literal reader: reads the text form of a Python literal into a Value
// without evaluating anything.
//
// Accepted: numbers in every Python literal form (decimal, 0x/0o/0b, digit
// underscores, integers of any size, floats, imaginary parts, a sign, real
// +/- imaginary), texts with prefixes (r, u), escapes (\N{name} included)
// and adjacent concatenation, bytes literals (b, rb), True/False/None,
// Ellipsis ("..."), tuples, lists, dicts, sets and set(). Whitespace, line
// breaks inside brackets and comments are allowed as in Python source.
//
// Failures, in Python's order (a syntax error anywhere wins; otherwise the
// first problem met converting the text from left to right):
//  - SyntaxError: the text is not valid expression syntax (IndentationError
//    for an indented first line); "too many nested parentheses" beyond
//    max_depth levels of brackets (Python's own limit is 200); a bad escape,
//    with Python's text ("(unicode error) 'unicodeescape' codec can't decode
//    bytes in position 0-10: unknown Unicode character name", "(value error)
//    invalid \x escape at position 0" in bytes);
//  - NotALiteralError (a ValueError): valid syntax that is not a literal, such
//    as a name (the name Ellipsis too), a call, an attribute, an f-string, or
//    arithmetic other than real +/- imaginary;
//  - TypeError: an unhashable dict key or set item ("unhashable type: 'list'");
//  - ValueError: a text holding a NUL;
//  - OverflowError: an integer too large for a float beside an imaginary part;
//  - RecursionError: expressions nested more than max_depth + 100 deep
//    without brackets (lambda defaults).
// Reading needs a few hundred bytes of stack per nesting level; max_depth is
// capped at 1000.
#pragma once

#include <string_view>

#include "base/value.hpp"

namespace base {

inline constexpr int kLiteralMaxDepth = 200;

Value literal_eval(std::string_view text, int max_depth = kLiteralMaxDepth);

}  // namespace base
