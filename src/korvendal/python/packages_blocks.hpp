// The leak check's own filter of what NumPy and SciPy keep (an address
// build; nothing elsewhere): see leak_check.hpp.
#pragma once

namespace korvendal::python::detail {

// The function through which a module is loaded while NumPy or SciPy
// loads (leak_check.cpp): its frame marks what the interpreter allocates
// for their imports.
inline constexpr const char* kQuietLoadFrame = "kv_load_quietly";

// At a normal exit, before the leak check: every block that a leak check
// finds lost now and that the packages asked for is left aside, with what
// it holds. The first frame of the block's allocation stack that is our
// code or the packages' decides: a frame of NumPy's or SciPy's compiled
// modules or the numeric libraries they run, or the frame of a load while
// they import (kQuietLoadFrame, below the interpreter's frames that run
// their Python code), is theirs; a frame of our code (this program's C++,
// or a function of it whose source lies in the tree) is ours, whoever
// called it (NumPy's vectorize, a SciPy fit's model, an audit hook that
// their import runs), and the block is reported. The rest passes
// allocations on: the sanitizer's runtime, the C and C++ runtimes, the
// system's other libraries, and the interpreter, which is C from
// elsewhere, whether it is a shared library (korvendal-python) or carried
// in the program itself (vedez).
void leave_aside_the_packages_blocks();

}  // namespace korvendal::python::detail
