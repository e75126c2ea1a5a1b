// What NumPy and SciPy keep, as they import and as their compiled code
// runs, left aside at exit by where each block was asked for, not by a
// frame anywhere in its stack (leak_check.hpp says why).
#include "korvendal/python/packages_blocks.hpp"

#ifdef __SANITIZE_ADDRESS__

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::python::detail {

namespace {

namespace fs = std::filesystem;

bool holds_any(std::string_view module, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) {
    if (module.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// NumPy's and SciPy's compiled modules and the numeric libraries they run
// (BLAS, LAPACK, the Fortran runtime), which never call our code.
bool is_packages(std::string_view module) {
  return holds_any(module, {"/dist-packages/numpy/", "/dist-packages/scipy/", "/site-packages/numpy/",
                            "/site-packages/scipy/", "/libblas.so", "/liblapack.so", "/libopenblas", "/libgfortran.so",
                            "/libquadmath.so"});
}

// This program's file, where our code lies.
std::string our_program() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&leave_aside_the_packages_blocks), &info) == 0 || !info.dli_fname) return "";
  return info.dli_fname;
}

// Whether the block was asked for by the packages: the first frame of its
// allocation stack that lies in this program or in the packages' modules
// (the runtimes, the interpreter and the system's libraries pass it on) is
// the packages', or the import of one (kv_load_quietly, whose frame is below
// the interpreter's as it runs a quiet import's Python code). Any other
// frame of this program is our code, whoever called it; a stack without
// either is not theirs.
bool packages_own(void* block, const std::string& ours) {
  std::array<void*, 64> trace{};
  int thread = 0;
  const std::size_t frames = __asan_get_alloc_stack(block, trace.data(), trace.size(), &thread);
  for (std::size_t i = 0; i < frames; ++i) {
    Dl_info info{};
    if (::dladdr(trace[i], &info) == 0 || info.dli_fname == nullptr) continue;
    const std::string_view module = info.dli_fname;
    if (is_packages(module)) return true;
    if (module != ours) continue;
    // (A return address: the call lies just before it.)
    std::array<char, 512> name{};
    __sanitizer_symbolize_pc(static_cast<char*>(trace[i]) - 1, "%f", name.data(), name.size());
    return std::string_view(name.data()).find(kQuietLoadFrame) != std::string_view::npos;
  }
  return false;
}

// The blocks that a leak check in a copy of this process finds lost: its
// report, written to a folder of its own (the options' report_objects
// lists each block as "0x<address> (<size> bytes)"). The copy has this
// thread alone, so a block that only another thread's stack holds is among
// them: it is left aside only when the packages asked for it, as it would
// have been had it been lost.
std::vector<void*> lost_blocks() {
  std::string dir = (fs::temp_directory_path() / "korvendal-leaks-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    __sanitizer_set_report_path((dir + "/report").c_str());
    __lsan_do_recoverable_leak_check();
    ::_exit(0);
  }
  std::vector<void*> found;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) {
    static const std::regex object(R"(^0x([0-9a-f]+) \([0-9]+ bytes\)$)");
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path());
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, object)) {
          found.push_back(reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::stoull(m[1], nullptr, 16))));
        }
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return found;
}

}  // namespace

void leave_aside_the_packages_blocks() {
  const std::string ours = our_program();
  for (void* block : lost_blocks()) {
    if (packages_own(block, ours)) __lsan_ignore_object(block);
  }
}

}  // namespace korvendal::python::detail

#else

namespace korvendal::python::detail {

void leave_aside_the_packages_blocks() {}

}  // namespace korvendal::python::detail

#endif
