// The embedded interpreter: modules by name and from files, the search path,
// error translation both ways, Python's print, the GIL from many threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "base/output.hpp"
#include <pybind11/eval.h>

#include "korvendal/python/capture_out.hpp"
#include "korvendal/python/interpreter.hpp"

namespace fs = std::filesystem;
namespace kp = korvendal::python;
namespace py = pybind11;

namespace {

// Makes a fresh directory under the system temporary directory through mkdtemp, and on destruction
// removes it together with every file written into it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so it needs the writable buffer
    // that data() gives, and the path is read back from its result.
    std::string tmpl = (fs::temp_directory_path() / "kvpy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Writes the text to name inside the directory, replacing any earlier file of that name. The
  // temporary ofstream is closed at the end of the full expression, so the file is complete before
  // its path is returned.
  std::string file(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};


// Takes the GIL only for the duration of the exec and runs the code in pybind11's default globals,
// so names defined by one call stay visible to the next.
void run(const std::string& code) {
  kp::Gil gil;
  py::exec(code);
}

}  // namespace

// base_prefix is the installation prefix even inside a virtual environment, so both checks
// together pin the interpreter to the system python3 under /usr.
TEST(Interpreter, UsesDebiansPython) {
  kp::Gil gil;
  EXPECT_EQ(py::module_::import("sys").attr("executable").cast<std::string>(), "/usr/bin/python3");
  std::string prefix = py::module_::import("sys").attr("base_prefix").cast<std::string>();
  EXPECT_EQ(prefix, "/usr");
}

// The interpreter is started first so that PyGILState_Check has a running interpreter to ask.
// Afterwards the calling thread holds no GIL, a Gil holds it for its scope, and the GIL is
// released again when that scope ends.
TEST(Interpreter, NoThreadHoldsTheGilOutsideAGuard) {
  kp::ensure_interpreter();
  EXPECT_FALSE(PyGILState_Check());
  {
    kp::Gil gil;
    EXPECT_TRUE(PyGILState_Check());
  }
  EXPECT_FALSE(PyGILState_Check());
}

// Four threads times 50 iterations give 200 round trips. Each iteration takes and drops its own
// Gil, so the threads interleave, and any lost or altered conversion leaves the count below 200.
TEST(Interpreter, ManyThreadsTakeTheGilInTurn) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 50; ++i) {
        kp::Gil gil;
        py::object r = kp::to_python(base::list({t, i}));
        if (kp::from_python(r) == base::list({t, i})) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(Interpreter, ImportModuleByName) {
  kp::Gil gil;
  // json.dumps of the one-element tuple (1,) gives "[1]", which shows the module object returned
  // is the real standard library module.
  py::module_ json = kp::import_module("json");
  EXPECT_EQ(json.attr("dumps")(py::make_tuple(1)).cast<std::string>(), "[1]");
}

// Each file fails at import in its own way. The directory goes to the front of the search path so
// these names resolve to these files.
TEST(Interpreter, ImportErrorsKeepPythonsKindAndMessage) {
  TempDir dir;
  dir.file("kv_raises_value.py", "raise ValueError('bad setting: x')\n");
  dir.file("kv_bad_syntax.py", "def f(:\n");
  dir.file("kv_own_error.py", "class MissingQubit(KeyError):\n    pass\nraise MissingQubit('Q9')\n");
  dir.file("kv_plain_error.py", "class Boom(Exception):\n    pass\nraise Boom('boom')\n");
  kp::prepend_search_path(dir.str());
  struct Case {
    const char* module;
    const char* kind;
    const char* message;
  };
  // kind is the Python class name, even for classes defined in the raising file. KeyError's str()
  // quotes its argument, which is why MissingQubit('Q9') reads "'Q9'".
  const Case cases[] = {
      {"kv_no_such_module", "ModuleNotFoundError", "No module named 'kv_no_such_module'"},
      {"kv_raises_value", "ValueError", "bad setting: x"},
      {"kv_own_error", "MissingQubit", "'Q9'"},
      {"kv_plain_error", "Boom", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    try {
      kp::import_module(c.module);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A subclass of a known kind is caught as that kind.
  EXPECT_THROW(kp::import_module("kv_own_error"), base::KeyError);
  // Python's ModuleNotFoundError subclasses ImportError, and the translated error is caught here
  // as base::ImportError.
  EXPECT_THROW(kp::import_module("kv_no_such_module"), base::ImportError);
  try {
    // The syntax error's message must name the file and the line, and it is checked only as a
    // substring.
    kp::import_module("kv_bad_syntax");
    ADD_FAILURE() << "no error";
  } catch (const base::SyntaxError& e) {
    EXPECT_NE(e.message().find("kv_bad_syntax.py, line 1"), std::string::npos) << e.message();
  }
}

// The first call adds the directory and returns true. The second call finds it already present and
// returns false, leaving exactly one entry at the front.
TEST(Interpreter, PrependSearchPathOnlyOnce) {
  TempDir dir;
  dir.file("kv_prepended_mod.py", "VALUE = 42\n");
  EXPECT_TRUE(kp::prepend_search_path(dir.str()));
  EXPECT_FALSE(kp::prepend_search_path(dir.str()));
  auto path = kp::search_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), dir.str());
  EXPECT_EQ(std::count(path.begin(), path.end(), dir.str()), 1);
  // The search-path calls above run without a Gil guard; the guard is taken only for the import.
  kp::Gil gil;
  EXPECT_EQ(kp::import_module("kv_prepended_mod").attr("VALUE").cast<int>(), 42);
}

// A dotted module name loaded from a file whose own name contains a dot. The module code checks,
// while it runs, that sys.modules already maps its name to its own module and that its globals are
// that module's dict.
TEST(Interpreter, FileModuleIsRegisteredBeforeItsCodeRuns) {
  TempDir dir;
  std::string path = dir.file("my.tools.py", R"(
import sys
registered_first = sys.modules.get(__name__) is sys.modules[__name__]
same_object = sys.modules[__name__].__dict__ is globals()
name = __name__
file = __file__
)");
  kp::Gil gil;
  // Plants a non-module value under the same name so the test can show that the loader replaces a
  // stale entry rather than reusing it.
  py::module_::import("sys").attr("modules")["my.tools"] = py::str("an older module");
  py::module_ m = kp::load_module_from_file(path, "my.tools");
  EXPECT_TRUE(m.attr("registered_first").cast<bool>());
  EXPECT_TRUE(m.attr("same_object").cast<bool>());
  EXPECT_EQ(m.attr("name").cast<std::string>(), "my.tools");
  EXPECT_EQ(m.attr("file").cast<std::string>(), path);
  py::object registered = py::module_::import("sys").attr("modules")["my.tools"];
  EXPECT_TRUE(registered.is(m));
}

// x = 1 runs before the raise, so the module stays in sys.modules partly initialised. Python's
// RuntimeError arrives as base::RuntimeError with its message unchanged.
TEST(Interpreter, FileModuleStaysRegisteredWhenItsCodeFails) {
  TempDir dir;
  std::string path = dir.file("kv_failing.py", "x = 1\nraise RuntimeError('cannot reach the server')\n");
  kp::Gil gil;
  try {
    kp::load_module_from_file(path, "kv_failing");
    ADD_FAILURE() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.message(), "cannot reach the server");
  }
  py::object m = py::module_::import("sys").attr("modules")["kv_failing"];
  EXPECT_EQ(m.attr("x").cast<int>(), 1);
}

// Three paths that cannot become a module: a directory named like a source file, a missing file,
// and a file without the .py suffix. The same module name is reused across the cases, which works
// only because no case registers it.
TEST(Interpreter, FileThatCannotBePreparedRegistersNothing) {
  TempDir dir;
  fs::create_directory(fs::path(dir.str()) / "folder.py");
  std::string text = dir.file("notes.txt", "x = 1\n");
  const std::string cases[] = {dir.str() + "/folder.py", dir.str() + "/absent.py", text};
  kp::Gil gil;
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_THROW(kp::load_module_from_file(path, "kv_unprepared"), kp::ModulePrepareError);
    EXPECT_FALSE(py::module_::import("sys").attr("modules").contains("kv_unprepared"));
  }
}

// Text written with print, non-ASCII text through sys.stdout.write, and bytes through
// sys.stdout.buffer all reach the captured stream in order. Output made inside a SuppressStdout
// scope is dropped, and output resumes once the scope ends.
TEST(Interpreter, PythonPrintGoesThroughTheProgramWideStream) {
  kvtest::CaptureOut out;
  run("print('hello', 42)\nimport sys\nsys.stdout.write('ü\\n')\n"
      "sys.stdout.buffer.write(b'raw\\n')\n");
  EXPECT_EQ(out.text(), "hello 42\nü\nraw\n");
  {
    base::SuppressStdout quiet;
    run("print('silenced')\n");
  }
  run("print('back')\n");
  EXPECT_EQ(out.text(), "hello 42\nü\nraw\nback\n");
}

// C++ errors thrown from a bound function become Python exceptions. NotALiteralError arrives as
// ValueError, and a plain base::Error arrives as Exception; the Python loop records each one's
// type name and str().
TEST(Interpreter, CxxErrorsReachPythonAsTheirKind) {
  kp::Gil gil;
  py::dict scope;
  scope["fail"] = py::cpp_function([](const std::string& which) {
    if (which == "key") throw base::KeyError("'Q7'");
    if (which == "literal") throw base::NotALiteralError("not a literal: x");
    if (which == "module") throw base::ModuleNotFoundError("No module named 'dev'");
    throw base::Error("plain");
  });
  py::exec(R"(
out = []
for which in ['key', 'literal', 'module', 'plain']:
    try:
        fail(which)
    except Exception as e:
        out.append((type(e).__name__, str(e)))
)",
           scope);
  EXPECT_EQ(py::repr(scope["out"]).cast<std::string>(),
            "[('KeyError', \"'Q7'\"), ('ValueError', 'not a literal: x'), "
            "('ModuleNotFoundError', \"No module named 'dev'\"), ('Exception', 'plain')]");
}
