// The built `vedez` program, run as a child process. It carries the embedded
// interpreter in itself; the configuration module it loads must still import
// compiled extension modules (NumPy, SciPy, the interpreter's own) and the
// system's Python package.
#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(VedezProgram, ConfigurationModuleImportsExtensionModules) {
  test_support::TempDir dir;
  dir.write("probe_api.py", R"(import _ctypes, hashlib, pyexpat, zlib
import numpy
import scipy.linalg
import korvendal

print("probe", round(float(numpy.linalg.det(2 * numpy.eye(3))), 9), float(scipy.linalg.inv(4 * numpy.eye(2))[0][0]),
      hashlib.sha256(b"").hexdigest()[:8], zlib.crc32(b"kv"), callable(korvendal.suppress_stdout), flush=True)

def query_config(key): return None
def update_config(value): return None
def delete_config(key): return None
def export_config(): return {}
def clear_config(): return None
)");
  const auto wf = dir.write("wf.py", "analyze = None\n");
  const auto r = test_support::run_program({"/usr/bin/env", "PYTHONPATH=" + dir.str(),
                                            test_support::built_program("vedez"), "run", wf.string(), "--api",
                                            "probe_api"});
  EXPECT_EQ(r.out, "probe 8.0 0.25 e3b0c442 2125886618 True\n");
  // The module loaded, so the run went on to the workflow itself.
  EXPECT_EQ(r.err, "Error: AttributeError: Workflow " + wf.string() + " does not have 'calibrate' function\n");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace

namespace {

// `vedez run` takes bytes, ints beyond 64 bits, named characters and
// Ellipsis as values of key=value options and prints them in the pair.
TEST(VedezProgram, RunOptionsOfEveryLiteralKind) {
  test_support::TempDir dir;
  dir.write("wf.py", "analyze = None\nraw = VAR(b'')\nname = VAR('')\nbig = VAR(0)\nrest = VAR(None)\n");
  const auto r = test_support::run_program(
      {test_support::built_program("vedez"), "run", "wf.py", "--code", dir.str(), "raw=b'x'", "name=\"\\N{BULLET}\"",
       "big=1267650600228229401496703205376", "rest=(..., -0x1_0000_0000_0000_0000)"});
  EXPECT_EQ(r.out, "('wf.py', {'raw': b'x', 'name': '\u2022', 'big': 1267650600228229401496703205376, "
                   "'rest': (Ellipsis, -18446744073709551616)})\n");
  // The instance loaded, so the run went on to the workflow itself.
  EXPECT_NE(r.err.find("does not have 'calibrate' function"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
