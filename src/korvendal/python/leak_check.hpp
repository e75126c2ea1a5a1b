// What the leak check of an address build (LeakSanitizer, at every normal
// end of a process) needs of the embedded interpreter, so that a Python
// object that our code leaks is reported where it can be:
//  - every allocation's stack is unwound fully: Debian's interpreter is
//    built without frame pointers, so the fast unwinding stops at its first
//    frame, where an object that NumPy keeps and one that our code leaks
//    look the same (ASAN_OPTIONS may say otherwise; programs without the
//    interpreter keep the fast unwinding, several times quicker);
//  - the process collects (gc.collect) at its normal exit, before the
//    check: the collector's lists link every object it tracks, so a lost
//    object stays reachable through them, and a collection takes off them
//    each tuple and dictionary that holds nothing but objects the collector
//    does not track (texts, numbers, bytes), which are then reported when
//    they are lost;
//  - then, when NumPy or SciPy was loaded, what their compiled code kept as
//    it ran is left aside block by block, by the first frame of each
//    block's allocation past the runtimes and the interpreter
//    (packages_blocks.hpp); no suppression names them, since a `leak:` line
//    matches a frame anywhere in a stack and so hid our code that their
//    compiled code calls (numpy.vectorize, a leastsq model);
//  - what the interpreter's start-up and the imports of NumPy and SciPy (by
//    any road: the import statement, importlib.import_module) keep where
//    LeakSanitizer cannot see it (a few tuples among their constants,
//    blocks of their compiled modules) is left aside by running them with
//    the leak check off on their thread (`Unchecked`): those tuples' stacks
//    hold the interpreter's frames and ours (the import we asked for) alone.
//    The interpreter keeps freed tuples, lists, dictionaries and floats to
//    make the next ones of it; a full collection after each of those
//    empties those free lists, so that no object of ours is later made of a
//    block left aside so.
// What the check still cannot see (docs/sanitizers.md names each road, and
// tests/sanitizers plants a leak on each):
//  - a lost list, set, instance of a class written in Python, or anything
//    else the collector keeps tracking, and an instance of a class of ours
//    made through pybind11 (its registry of instances holds each one), with
//    everything such an object holds;
//  - what our code loses while NumPy or SciPy imports on the same thread
//    (a user's audit hook that the import runs, an embedded module of ours
//    first imported inside theirs): the check is off for the thread;
//  - an object that another thread makes while one imports, of a block that
//    the import freed to the interpreter's free lists: the block stays left
//    aside for life, and the free lists are emptied only once the import
//    ends.
// A lost tuple (dictionary, float) may be reported with the stack of the
// earlier one whose block it reuses; what it holds shows where it was made.
// Nothing changes outside an address build.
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
