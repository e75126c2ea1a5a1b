// Linked into every program of a sanitizer build (cmake/sanitizers.cmake),
// the tests' programs included.
//
// 1. An allocation that fails throws std::bad_alloc, as it does outside the
//    sanitizers. The sanitizers' operator new never throws: when their
//    allocator cannot serve a request it reports and ends the program, or,
//    with `allocator_may_return_null=1`, its nothrow forms return null and
//    its throwing forms still report. The forms below take the sanitizer's
//    nothrow ones (so each block keeps its kind, and a block of new freed by
//    free() is still reported) and throw on null. With the default options
//    nothing changes: the sanitizer's allocator reports the failure and ends
//    the program; a test that checks the road of a failed allocation sets
//    `allocator_may_return_null=1` (and `max_allocation_size_mb`) for the
//    program it starts.
//
// 2. Beside AddressSanitizer (KV_UNDEFINED_REPORTS), the undefined-behaviour
//    reports go to the file that UBSAN_OPTIONS' `log_path` names, as every
//    other report does, instead of standard error. GCC links the two
//    runtimes as two shared libraries, each with its own copy of the common
//    code and its own report file; the undefined-behaviour runtime sets its
//    file from `log_path` through the exported __sanitizer_set_report_path,
//    which the address runtime, loaded first, interposes: the address
//    runtime's file is set twice, the other one never, and its reports go to
//    standard error, where a test that reads or drops the program's output
//    loses them. Here the undefined-behaviour runtime's own function is
//    looked up in its library and called with the path. The file's name is
//    then <log_path>.<program>.<pid>, as the address runtime's are: the
//    common options that both runtimes read (`log_exe_name`) are the address
//    runtime's, interposed the same way. (The undefined-behaviour runtime
//    stops the program at its first report, so the two never write to one
//    file.)
#include <new>

#ifdef KV_UNDEFINED_REPORTS
#include <dlfcn.h>
#include <cstdlib>
#include <string>
#endif

namespace {

template <class Allocate>
void* allocated_or_thrown(Allocate allocate) {
  for (;;) {
    if (void* p = allocate()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// Weak, so that a program that counts its allocations with an operator new
// of its own (a benchmark's) keeps that one; it throws on a null block too.
__attribute__((weak)) void* operator new(std::size_t n) {
  return allocated_or_thrown([n] { return ::operator new(n, std::nothrow); });
}
void* operator new[](std::size_t n) {
  return allocated_or_thrown([n] { return ::operator new[](n, std::nothrow); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocated_or_thrown([n, a] { return ::operator new(n, a, std::nothrow); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocated_or_thrown([n, a] { return ::operator new[](n, a, std::nothrow); });
}

#ifdef KV_UNDEFINED_REPORTS

extern "C" void __ubsan_handle_add_overflow_abort();

namespace {

// The last value of `key` in a sanitizer's option string (items separated
// by ':' or white space), or nothing.
std::string option(const char* options, const std::string& key) {
  std::string found;
  const std::string text = options ? options : "";
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(": \t\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    if (item.compare(0, key.size() + 1, key + "=") == 0) found = item.substr(key.size() + 1);
    at = end + 1;
  }
  return found;
}

// Before the program's other constructors, so that their undefined
// behaviour is logged too.
[[gnu::constructor(101)]] void log_undefined_behaviour_reports() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  const std::string path = option(options, "log_path");
  if (path.empty() || path == "stderr" || path == "stdout") return;
  Dl_info runtime{};
  if (::dladdr(reinterpret_cast<void*>(&__ubsan_handle_add_overflow_abort), &runtime) == 0 || !runtime.dli_fname)
    return;
  void* library = ::dlopen(runtime.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return;
  auto* set_path = reinterpret_cast<void (*)(const char*)>(::dlsym(library, "__sanitizer_set_report_path"));
  if (set_path) set_path(path.c_str());
  ::dlclose(library);
}

}  // namespace

#endif
