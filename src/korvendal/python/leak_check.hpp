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
//  - then, when NumPy or SciPy was loaded, what they keep is left aside
//    block by block, by the first frame of each block's allocation that is
//    our code or theirs (packages_blocks.hpp; the interpreter's frames are
//    neither, wherever it lies): a frame of their compiled modules, or of
//    kv_load_quietly, through which every module loads while one of theirs
//    does (by any road: the import statement, importlib.import_module),
//    below the interpreter's frames that run their Python code. No
//    suppression names them: a `leak:` line matches a frame anywhere in a
//    stack, and so hid our code that their compiled code calls
//    (numpy.vectorize, a leastsq model). Our code that their import runs
//    (a user's audit hook, a module of ours first imported inside theirs)
//    has a frame of its own above the load's and is reported. The
//    interpreter keeps freed tuples, lists, dictionaries and floats to make
//    the next ones of it; a full collection after each of their imports
//    empties those free lists, so that no object of ours is later made of
//    a block that the import left aside so;
//  - what the interpreter's start-up keeps is left aside by running it with
//    the leak check off (`Unchecked`).
// What the check still cannot see (docs/sanitizers.md names each road, and
// tests/sanitizers plants a leak on each):
//  - a lost list, set, instance of a class written in Python, or anything
//    else the collector keeps tracking, and an instance of a class of ours
//    made through pybind11 (its registry of instances holds each one), with
//    everything such an object holds;
//  - an object of ours made of a block that NumPy or SciPy made and freed
//    to the interpreter's free lists: the block's allocation is theirs.
//    While they import, of a block that the import made (on another thread,
//    or on the importing one): the free lists are emptied only once the
//    import ends. At any time after their compiled code ran, of a block it
//    made (a float of `tolist()`, then deleted): nothing empties the free
//    lists after it.
// A lost tuple (dictionary, float) may be reported with the stack of the
// earlier one whose block it reuses; what it holds shows where it was made.
// Nothing changes outside an address build.
#pragma once

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace korvendal::python::detail {

// While it lives, nothing this thread allocates is ever reported as leaked
// (an address build; nothing elsewhere): the interpreter's start-up.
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
