// Python's printed forms of values: repr() and str().
//
// These texts appear in the system's messages and outputs ('Q0', ('Q3',),
// {'tid': 7}, 1e-05, 20000000.0, True, None), so they must match Python's
// exactly. Nothing here uses printf-style or locale-dependent formatting.
// Sets print in insertion order (Python's own order follows hashes), arrays
// as array([...]) of their nested lists. Every function is safe to call
// from several threads at once.
#pragma once

#include <complex>
#include <string>
#include <string_view>

namespace base {

class Value;

std::string repr(const Value& v);
std::string str(const Value& v);

// repr(v), except that Ellipsis is written "..." (its literal), so that the
// literal reader reads back every value whose repr is made of literals.
std::string literal_repr(const Value& v);

// Appends repr(v) to out (the fast path used for big trees).
void repr_to(std::string& out, const Value& v);

// repr of a float: shortest text that reads back to the same double, with
// Python's switch to exponent form (1e-05, 1e+16) and ".0" for integral values.
std::string repr_real(double d);
void repr_real_to(std::string& out, double d);
// repr of a complex number: (1+2j), 2j, (-0-1j), (nan+infj).
std::string repr_complex(std::complex<double> c);
// repr of a text: quoted with ' unless it holds ' and no ", escapes as Python.
std::string repr_text(std::string_view s);
void repr_text_to(std::string& out, std::string_view s);

// Python's format(d, '.Ne') and format(d, '.Nf') for the places that fix such
// forms (sweep arrays in ".2e" form, for example).
std::string format_exp(double d, int precision);
std::string format_fixed(double d, int precision);
// Python's format(d, '.Ng').
std::string format_general(double d, int precision);

}  // namespace base
