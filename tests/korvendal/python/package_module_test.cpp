// The `korvendal` Python module: its names and suppress_stdout in Python.
#include <gtest/gtest.h>

#include <pybind11/eval.h>

#include <sstream>

#include "base/output.hpp"
#include "korvendal/mcp_instance.hpp"
#include "korvendal/python/capture_out.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/python/tools.hpp"

namespace kp = korvendal::python;
namespace py = pybind11;

namespace {


// Runs code with a fresh dict as its globals and returns that dict so tests can read its
// variables. __builtins__ is set explicitly. cxx_print writes through base::print, so tests can
// tell program output apart from Python's print. The callers here take a Gil first.
py::dict run(const std::string& code) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["cxx_print"] = py::cpp_function([](const std::string& s) { base::print(s); });
  py::exec(code, scope);
  return scope;
}

}  // namespace

// The star import brings in exactly the names in __all__, in the listed order, and suppress_stdout
// among them is callable.
TEST(PackageModule, OffersVersionSharedServerAndScope) {
  kp::Gil gil;
  py::dict scope = run(R"(
import korvendal
from korvendal import *
names = (korvendal.__version__, korvendal.__all__, callable(suppress_stdout))
)");
  EXPECT_EQ(py::repr(scope["names"]).cast<std::string>(),
            "('0.1.8', ['__version__', 'mcp', 'suppress_stdout'], True)");
  // `mcp` is the shared server object of mcp_instance, not a copy.
  EXPECT_EQ(kp::server_of(scope["mcp"]).get(), &korvendal::mcp_instance::mcp());
}

// Both Python's print and base::print are silenced inside the block, including through a nested
// block. Leaving the outer block puts back the very same sys.stdout object, so only the lines
// outside the outer block are captured.
TEST(PackageModule, SuppressStdoutSilencesPythonAndProgramOutput) {
  kvtest::CaptureOut out;
  kp::Gil gil;
  run(R"(
import sys
from korvendal import suppress_stdout
print("before")
kept = sys.stdout
with suppress_stdout():
    print("python, silenced")
    cxx_print("program, silenced")
    with suppress_stdout():
        print("inner, silenced")
    print("outer again, silenced")
assert sys.stdout is kept
print("after")
cxx_print("program after")
)");
  EXPECT_EQ(out.text(), "before\nafter\nprogram after\n");
}

// An exception from the body passes out unchanged in type and args, and sys.stdout is already
// restored when the except clause runs.
TEST(PackageModule, SuppressStdoutLetsErrorsPassAndRestores) {
  kvtest::CaptureOut out;
  kp::Gil gil;
  py::dict scope = run(R"(
import sys
from korvendal import suppress_stdout
kept = sys.stdout
try:
    with suppress_stdout():
        raise KeyError("Q3")
except KeyError as e:
    caught = (type(e).__name__, e.args, sys.stdout is kept)
print("visible")
)");
  EXPECT_EQ(py::repr(scope["caught"]).cast<std::string>(), "('KeyError', ('Q3',), True)");
  EXPECT_EQ(out.text(), "visible\n");
}

// A stream that the body assigns to sys.stdout is closed on exit, and the stream kept on entry is
// put back.
TEST(PackageModule, SuppressStdoutClosesAReplacementMadeByTheBody) {
  kvtest::CaptureOut out;
  kp::Gil gil;
  py::dict scope = run(R"(
import io, sys
from korvendal import suppress_stdout
kept = sys.stdout
with suppress_stdout():
    replacement = io.StringIO()
    sys.stdout = replacement
    print("into the replacement")
state = (replacement.closed, sys.stdout is kept)
print("visible")
)");
  EXPECT_EQ(py::repr(scope["state"]).cast<std::string>(), "(True, True)");
  EXPECT_EQ(out.text(), "visible\n");
}

// The replacement's close() raises OSError, which propagates, yet sys.stdout is still restored
// before the except clause sees the error.
TEST(PackageModule, SuppressStdoutRestoresEvenWhenClosingTheReplacementFails) {
  kvtest::CaptureOut out;
  kp::Gil gil;
  py::dict scope = run(R"(
import sys
from korvendal import suppress_stdout
class Stubborn:
    def write(self, text):
        return len(text)
    def close(self):
        raise OSError("cannot close")
kept = sys.stdout
try:
    with suppress_stdout():
        sys.stdout = Stubborn()
except OSError as e:
    error = str(e)
state = (error, sys.stdout is kept)
print("visible")
)");
  EXPECT_EQ(py::repr(scope["state"]).cast<std::string>(), "('cannot close', True)");
  EXPECT_EQ(out.text(), "visible\n");
  // The class and the scope refer to each other (its methods' globals): only
  // the collector frees them, and the C++ function that the scope holds.
  scope = py::dict();
  py::module_::import("gc").attr("collect")();
}

// With a null device that cannot be opened, entering the block raises OSError before the body
// runs, so ran stays False and sys.stdout is left as it was.
TEST(PackageModule, SuppressStdoutThatCannotOpenTheNullDeviceChangesNothing) {
  kvtest::CaptureOut out;
  base::SuppressStdout::set_null_device("/nonexistent-dir/null");
  kp::Gil gil;
  py::dict scope = run(R"(
import sys
from korvendal import suppress_stdout
kept = sys.stdout
ran = False
try:
    with suppress_stdout():
        ran = True
except OSError as e:
    error = type(e).__name__
state = (ran, error, sys.stdout is kept)
print("visible")
)");
  // The null device is a static setting shared by the whole program, so the default is restored
  // for the tests that follow.
  base::SuppressStdout::set_null_device("/dev/null");
  EXPECT_EQ(py::repr(scope["state"]).cast<std::string>(), "(False, 'OSError', True)");
  EXPECT_EQ(out.text(), "visible\n");
}
