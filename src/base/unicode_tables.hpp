// Code point classes that Python's text forms and tokenizer depend on
// (generated from Python's Unicode data by gen_unicode_tables.py).
#pragma once

#include <cstdint>

namespace base::unicode {

// str.isprintable() of one code point: false for controls, separators other
// than the ASCII space, format characters, surrogates, private use and
// unassigned code points.
bool printable(std::uint32_t c);
// May start / continue a Python identifier (XID_Start plus '_', XID_Continue).
bool id_start(std::uint32_t c);
bool id_continue(std::uint32_t c);
// Matched by a regular expression's \w: letters and digits of any script
// (str.isalnum()) and the underscore.
bool word(std::uint32_t c);

}  // namespace base::unicode
