// What the leak check of an address build (LeakSanitizer, at every normal
// end of a process) needs of the embedded interpreter, so that a Python
// object that our code leaks is reported where it can be:
//  - every allocation's stack is unwound fully: Debian's interpreter is
//    built without frame pointers, so the fast unwinding stops at its first
//    frame, where the leak suppressions (scripts/sanitizers/lsan.supp)
//    cannot tell an object that NumPy keeps from one that our code leaks
//    (ASAN_OPTIONS may say otherwise; programs without the interpreter keep
//    the fast unwinding, several times quicker);
//  - the process collects (gc.collect) at its normal exit, before the
//    check: the collector's lists link every object it tracks, so a lost
//    object stays reachable through them, and a collection takes off them
//    each tuple and dictionary that holds nothing but objects the collector
//    does not track (texts, numbers, bytes), which are then reported when
//    they are lost;
//  - what the interpreter's start-up and the imports of NumPy and SciPy (by
//    any road: the import statement, importlib.import_module) keep where
//    LeakSanitizer cannot see it (a few tuples among their
//    constants, blocks of their compiled modules) is left aside by running
//    them with the leak check off on their thread (`Unchecked`), and
//    nothing else is: a suppression would have to name the interpreter's
//    own frames, through which our code's objects pass too. The
//    interpreter keeps freed tuples, lists, dictionaries and floats to make
//    the next ones of it; a full collection after each of those empties
//    those free lists, so that no object of ours is later made of a block
//    left aside so.
// What the check still cannot see: a lost list, set, instance of a class
// written in Python, or anything else the collector keeps tracking, and an
// instance of a class of ours made through pybind11 (its registry of
// instances holds each one), with everything such an object holds. A lost
// tuple (dictionary, float) may be reported with the stack of the earlier
// one whose block it reuses, and hidden when that stack is one the
// suppressions cover (NumPy's or SciPy's code); what it holds shows where
// it was made. The README's sanitizer section says so. Nothing changes
// outside an address build.
#pragma once

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace korvendal::python::detail {

// While it lives, nothing this thread allocates is ever reported as leaked
// (an address build; nothing elsewhere).
class Unchecked {
 public:
#ifdef __SANITIZE_ADDRESS__
  Unchecked() { __lsan_disable(); }
  ~Unchecked() { __lsan_enable(); }
#else
  Unchecked() {}  // user-provided: a scope's `const Unchecked quiet;` is no unused variable
#endif
  Unchecked(const Unchecked&) = delete;
  Unchecked& operator=(const Unchecked&) = delete;
};

// Once, when the interpreter has started (under `Unchecked`); the caller
// holds the GIL.
void prepare_leak_check();

}  // namespace korvendal::python::detail
