// The leak check's own filter of what NumPy and SciPy keep (an address
// build; nothing elsewhere): see leak_check.hpp.
#pragma once

namespace korvendal::python::detail {

// At a normal exit, before the leak check: every block that a leak check
// finds lost now and that the packages' own code asked for (the first
// frame of its allocation stack past the sanitizer's runtime, the C and C++
// runtimes and the interpreter lies in NumPy's or SciPy's compiled modules,
// or the numeric libraries they run) is left aside, with what it holds.
// A block that our code asked for is reported, whoever called our code
// (NumPy's vectorize, a SciPy fit's model).
void leave_aside_the_packages_blocks();

}  // namespace korvendal::python::detail
