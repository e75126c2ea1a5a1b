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
#include <unordered_map>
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

// What a frame of an allocation's stack says of the block.
enum class Frame {
  passes_it_on,  // the runtimes, the interpreter, the system's libraries
  packages,      // NumPy's or SciPy's compiled code, or a load while they import
  ours,
};

// The symbolizer's text for the call before a return address: its
// function's name ("%f") or its file ("%s", "<null>" when unknown).
std::string symbolized(void* pc, const char* format) {
  std::array<char, 1024> text{};
  __sanitizer_symbolize_pc(static_cast<char*>(pc) - 1, format, text.data(), text.size());
  return text.data();
}

// Whether a function's name, as the symbolizer gives it, is a C++ one:
// demangled with its parameters or its scope, or mangled.
bool is_cpp_name(std::string_view name) {
  return name.find('(') != std::string_view::npos || name.find("::") != std::string_view::npos ||
         name.starts_with("_Z");
}

// The frames of the blocks' stacks, each decided once (a stack's frames
// recur from block to block, and each costs the symbolizer's work).
class Frames {
 public:
  Frame of(void* pc) {
    const auto [at, added] = known_.try_emplace(pc, Frame::passes_it_on);
    if (added) at->second = decide(pc);
    return at->second;
  }

 private:
  // Our code is the code of this program compiled from the project's
  // source: C++ (the library code it instantiates, pybind11's, is ours too),
  // or a function with a C name whose source lies in the tree. The
  // interpreter is C, from elsewhere, whether it is a shared library or
  // carried in the program itself (vedez: Debian's libpython archive, whose
  // frames lie in the program's file), and passes allocations on, as the C
  // libraries that a program carries do. A function's name is always known
  // (the program's symbol table), its source not always: the symbolizer
  // finds no lines for some functions of library headers in a large program.
  Frame decide(void* pc) const {
    Dl_info info{};
    if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return Frame::passes_it_on;
    const std::string_view module = info.dli_fname;
    if (is_packages(module)) return Frame::packages;
    if (module != ours_) return Frame::passes_it_on;
    const std::string name = symbolized(pc, "%f");
    if (name.find(kQuietLoadFrame) != std::string::npos) return Frame::packages;
    if (is_cpp_name(name) || in_tree(symbolized(pc, "%s"))) return Frame::ours;
    return Frame::passes_it_on;
  }

  // Whether the symbolizer's source file lies in the tree. A relative name
  // is the compiler's own, which ran in the build folder: a build through
  // ccache with a base_dir hands the compiler "../src/..." (and a C library
  // whose debugging data was made so gives "./Python/...", which resolves
  // to the build folder, not the source).
  static bool in_tree(const std::string& file) {
    if (file.empty() || file == "<null>") return false;
    const fs::path path(file);
    if (path.is_absolute()) return file.starts_with(KV_SOURCE_DIR "/");
    const std::string full = (fs::path(KV_BUILD_DIR) / path).lexically_normal().string();
    return full.starts_with(KV_SOURCE_DIR "/") && !full.starts_with(KV_BUILD_DIR "/");
  }

  const std::string ours_ = our_program();
  std::unordered_map<void*, Frame> known_;
};

// Whether the block was asked for by the packages: the first frame of its
// allocation stack that is our code or the packages' decides (the
// runtimes, the interpreter and the system's libraries pass it on). A
// frame of the packages, or of the load of one of their modules
// (kv_load_quietly, whose frame is below the interpreter's as it runs a
// quiet import's Python code), makes it theirs; a frame of our code makes
// it ours, whoever called that code. A stack without either is not theirs.
bool packages_own(void* block, Frames& frames) {
  std::array<void*, 64> trace{};
  int thread = 0;
  const std::size_t count = __asan_get_alloc_stack(block, trace.data(), trace.size(), &thread);
  for (std::size_t i = 0; i < count; ++i) {
    switch (frames.of(trace[i])) {
      case Frame::passes_it_on:
        continue;
      case Frame::packages:
        return true;
      case Frame::ours:
        return false;
    }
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
  Frames frames;
  for (void* block : lost_blocks()) {
    if (packages_own(block, frames)) __lsan_ignore_object(block);
  }
}

}  // namespace korvendal::python::detail

#else

namespace korvendal::python::detail {

void leave_aside_the_packages_blocks() {}

}  // namespace korvendal::python::detail

#endif
