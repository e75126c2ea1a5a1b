// `korvendal-python FILE [ARGS...]`: a Python file run as the main program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvendal/cli/process.hpp"

namespace fs = std::filesystem;

namespace {

// One script: its file name, its source, its extra arguments, the exact standard output, a part
// that must appear in standard error, and the exit code.
struct Case {
  const char* name;
  const char* code;
  std::vector<std::string> args;
  const char* out;
  const char* err_part;  // must appear in standard error (nullptr: empty)
  int exit_code;
};

}  // namespace

TEST(PythonRunner, RunsFilesAsTheMainProgram) {
  std::string tmpl = (fs::temp_directory_path() / "kvrun-XXXXXX").string();
  // The temporary directory holds each script and helper_mod.py. The first case shows that scripts
  // can import helper_mod because it sits beside them.
  fs::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "helper_mod.py") << "VALUE = 'found beside the script'\n";
  // SystemExit(3) gives exit code 3. sys.exit with a string prints it to standard error and exits
  // 1. sys.exit() with no argument exits 0. An uncaught exception exits 1 with "Kind: message".
  // atexit handlers run after the script ends.
  const Case cases[] = {
      {"argv.py",
       "import sys, korvendal, helper_mod\n"
       "print(__name__, sys.argv[1:], korvendal.__version__, helper_mod.VALUE)\n",
       {"a", "b c"}, "__main__ ['a', 'b c'] 0.1.8 found beside the script\n", nullptr, 0},
      {"code3.py", "raise SystemExit(3)\n", {}, "", nullptr, 3},
      {"message.py", "import sys\nsys.exit('stopped: no qubits')\n", {}, "", "stopped: no qubits\n", 1},
      {"plain_exit.py", "import sys\nprint('x')\nsys.exit()\n", {}, "x\n", nullptr, 0},
      {"raises.py", "def f():\n    raise ValueError('boom')\nf()\n", {}, "",
       "ValueError: boom\n", 1},
      {"atexit_runs.py", "import atexit\natexit.register(lambda: print('bye'))\nprint('hi')\n", {},
       "hi\nbye\n", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name) << c.code;
    kvtest::Launch l;
    // Arguments after the script path become sys.argv[1:]. "b c" stays a single argument.
    l.argv = {kvtest::built_executable("korvendal-python"), (dir / c.name).string()};
    l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
    // Unset so that an outside value can't make the korvendal import fail.
    l.env["YAML_MCP_PATH"] = std::nullopt;
    auto r = kvtest::run(l);
    EXPECT_EQ(r.out, c.out);
    if (c.err_part) {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
  // Runs again, with nothing changed, to check that standard error starts with the traceback
  // header.
  std::string traceback = kvtest::run({kvtest::built_executable("korvendal-python"),
                                        (dir / "raises.py").string()})
                              .err;
  EXPECT_EQ(traceback.rfind("Traceback (most recent call last):\n", 0), 0u) << traceback;
  fs::remove_all(dir);
}

TEST(PythonRunner, UsageAndUnreadableFile) {
  // With no file, even after --stdio, the runner prints its usage and exits 2. An unopenable file
  // also exits 2, with the message checked below.
  auto none = kvtest::run({kvtest::built_executable("korvendal-python")});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("usage: korvendal-python [--stdio] FILE [ARGS...]"), std::string::npos);
  EXPECT_EQ(kvtest::run({kvtest::built_executable("korvendal-python"), "--stdio"}).exit_code, 2);
  auto missing = kvtest::run({kvtest::built_executable("korvendal-python"), "/nonexistent/x.py"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err,
            "korvendal-python: can't open file '/nonexistent/x.py': [Errno 2] No such file or "
            "directory\n");
}
