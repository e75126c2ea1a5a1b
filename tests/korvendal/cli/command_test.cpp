// The `korvendal` command, run as a child process: messages, exit codes and
// what reaches a user module's `mcp.run`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvendal/cli/process.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary directory, made by mkdtemp and removed afterwards. The command
// runs with that directory as its working directory.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvcli-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer, so tmpl must be writable.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text to a path relative to the test directory, creating subfolders first, as for
  // "sub/t.py".
  void file(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }

  // Runs the built korvendal program with args. Each env entry sets a variable, or unsets it when
  // given nullopt.
  kvtest::Outcome korvendal(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
    kvtest::Launch l;
    l.argv = {kvtest::built_executable("korvendal")};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.cwd = dir_.string();
    l.env = std::move(env);
    // YAML_MCP_PATH is unset unless the test passes one, so a value from the outer environment
    // can't change the result and the packaged tool description file is used.
    if (!l.env.count("YAML_MCP_PATH")) l.env["YAML_MCP_PATH"] = std::nullopt;
    return kvtest::run(l);
  }

  // Gives the absolute path that the command prints in its messages.
  std::string abs(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// A module whose `mcp` reports the arguments of its run and returns at once.
constexpr const char* kRecordingModule = R"(
class Recorder:
    def run(self, **kwargs):
        print("run", kwargs)
mcp = Recorder()
)";

}  // namespace

TEST_F(CommandTest, GreetsWhenCalledAlone) {
  auto r = korvendal({});
  EXPECT_EQ(r.out, "Welcome to Korvendal!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CommandTest, HelpNamesTheProductAndTheSubCommand) {
  auto r = korvendal({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Korvendal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Start MCP service with HTTP transport"), std::string::npos) << r.out;
  auto sub = korvendal({"mcp", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  for (const char* text : {"MCP service backend: 'default' or 'vedez'", "a tool module file FILE.py", "Host to bind the MCP service",
                           "Port to bind the MCP service", "Path for the MCP service endpoint"}) {
    EXPECT_NE(sub.out.find(text), std::string::npos) << text;
  }
}

TEST_F(CommandTest, BackendValuesChooseTheToolSet) {
  // --port -1 makes a tool set that does load fail quickly instead of serving.
  struct Case {
    std::vector<std::string> args;
    const char* start_line;
  };
  // The backend name is matched without regard to case, and an empty name means the default. Every
  // case exits 1 because port -1 makes loading fail.
  const Case cases[] = {
      {{"mcp", "--port", "-1"}, "Starting default MCP service...\n"},
      {{"mcp", "DEFAULT", "--port", "-1"}, "Starting default MCP service...\n"},
      {{"mcp", "Default", "--port", "-1"}, "Starting default MCP service...\n"},
      {{"mcp", "", "--port", "-1"}, "Starting default MCP service...\n"},
      {{"mcp", "VeDez", "--port", "-1"}, "Starting Vedez MCP service...\n"},
      {{"mcp", "vedez", "--port", "-1"}, "Starting Vedez MCP service...\n"},
  };
  for (const auto& c : cases) {
    // Labels each case by its backend argument, or "(none)" when there is none.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    auto r = korvendal(c.args);
    EXPECT_EQ(r.out, c.start_line);
    EXPECT_EQ(r.exit_code, 1);
    // Ends with one line "<Kind>: <message>".
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    // Searching backwards from size - 2 skips the final newline, leaving just the last line. For
    // example, "a\nValueError: x\n" gives "ValueError: x\n".
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_NE(last.find(": "), std::string::npos) << r.err;
  }
}

TEST_F(CommandTest, TheWorkflowToolSetNeedsVedezOnThePath) {
  // With PATH set to the empty test directory, the program vedez can't be found.
  auto v = korvendal({"mcp", "vedez"}, {{"PATH", dir_.string()}});
  EXPECT_EQ(v.out, "Starting Vedez MCP service...\n");
  // rfind(..., 0) == 0 is a prefix test.
  EXPECT_EQ(v.err.rfind("FileNotFoundError: the workflow tool set runs its experiments with the program 'vedez', "
                        "which is not on PATH", 0),
            0u)
      << v.err;
  EXPECT_EQ(v.exit_code, 1);
}

TEST_F(CommandTest, MessagesAndExitCodesOfModuleFiles) {
  file("plain.py", "x = 1\n");
  file("raises.py", "raise ValueError('broken module')\n");
  file("syntax.py", "def f(:\n");
  // A directory with a .py name, which makes loading the module fail.
  fs::create_directory(dir_ / "folder.py");
  struct Case {
    std::string backend;
    std::string out;
    std::string err;
    int code;
  };
  // Names without a .py ending are unknown backends, and a ".PY" ending doesn't count. These
  // messages, including the missing file, the missing attribute and the failed load, go to
  // standard output. Only an exception raised by the module itself reaches standard error, as
  // "Kind: message".
  const Case cases[] = {
      {"tools.PY", "Unknown MCP service backend: tools.PY\n", "", 1},
      {"something", "Unknown MCP service backend: something\n", "", 1},
      {"missing.py",
       "Starting custom MCP service from missing.py...\nError: File " + abs("missing.py") +
           " not found.\n",
       "", 1},
      {"./sub/../plain.py",
       "Starting custom MCP service from ./sub/../plain.py...\nError: The module " +
           abs("plain.py") + " does not have a 'mcp' attribute.\n",
       "", 1},
      {"folder.py",
       "Starting custom MCP service from folder.py...\nError: Could not load module from " +
           abs("folder.py") + "\n",
       "", 1},
      {"raises.py", "Starting custom MCP service from raises.py...\n",
       "ValueError: broken module\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    auto r = korvendal({"mcp", c.backend});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.code);
  }
  auto s = korvendal({"mcp", "syntax.py"});
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.err.rfind("SyntaxError: ", 0), 0u) << s.err;
  EXPECT_NE(s.err.find("syntax.py, line 1"), std::string::npos) << s.err;
}

TEST_F(CommandTest, ModuleMcpIsRunWithTheCommandsOptions) {
  // vedez.py and default.py share the backend names, but the .py ending makes them module files
  // instead.
  file("vedez.py", kRecordingModule);
  file("default.py", kRecordingModule);
  file("sub/t.py", kRecordingModule);
  auto r = korvendal({"mcp", "vedez.py"});
  EXPECT_EQ(r.out,
            "Starting custom MCP service from vedez.py...\n"
            "Found 'mcp' attribute in the module " + abs("vedez.py") + ".\n"
            "run {'transport': 'http', 'show_banner': False, 'host': '0.0.0.0', 'port': 8008, "
            "'path': '/mcp'}\n");
  EXPECT_EQ(r.exit_code, 0);
  auto d = korvendal({"mcp", "default.py", "--host", "127.0.0.1", "--port", "9123", "--path", "/x"});
  EXPECT_EQ(d.out,
            "Starting custom MCP service from default.py...\n"
            "Found 'mcp' attribute in the module " + abs("default.py") + ".\n"
            "run {'transport': 'http', 'show_banner': False, 'host': '127.0.0.1', 'port': 9123, "
            "'path': '/x'}\n");
  EXPECT_EQ(d.exit_code, 0);
  // The start line shows the value as typed; the found line the absolute path.
  auto t = korvendal({"mcp", "./sub/./t.py"});
  EXPECT_EQ(t.out.substr(0, t.out.find("run ")),
            "Starting custom MCP service from ./sub/./t.py...\n"
            "Found 'mcp' attribute in the module " + abs("sub/t.py") + ".\n");
}

TEST_F(CommandTest, ModuleFileReplacesALoadedModuleOfItsNameBeforeRunning) {
  // A module named like the standard json module. Printing True proves that sys.modules["json"] is
  // this file while it runs, so it has replaced any json already loaded.
  file("json.py", R"(
import sys
print("registered:", sys.modules["json"].__file__ == __file__)
mcp = None
)");
  auto r = korvendal({"mcp", "json.py"});
  EXPECT_NE(r.out.find("registered: True\n"), std::string::npos) << r.out;
}

TEST_F(CommandTest, ModuleSeesThePackageNames) {
  // A user module can import the korvendal package and see its version, its __all__ and the type
  // of its mcp object.
  file("uses_package.py", R"(
import korvendal
print(korvendal.__version__, korvendal.__all__, type(korvendal.mcp).__name__)
)");
  auto r = korvendal({"mcp", "uses_package.py"});
  EXPECT_NE(r.out.find("0.1.8 ['__version__', 'mcp', 'suppress_stdout'] MCPServer\n"),
            std::string::npos)
      << r.out << r.err;
}

TEST_F(CommandTest, NonIntegerPortIsAUsageError) {
  // A non-integer port is refused by option parsing with exit code 2, before anything is printed
  // to standard output.
  auto r = korvendal({"mcp", "x.py", "--port", "abc"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--port"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_code, 2);
}

TEST_F(CommandTest, PackageInitialisationFailureStopsEverything) {
  struct Case {
    std::string value;
    std::string err;
  };
  // The package's tool description file is read even with no subcommand. An empty or missing path
  // fails before the greeting.
  const Case cases[] = {
      {"", "ValueError: tool description file: empty path\n"},
      {"/nonexistent/tools.yaml",
       "FileNotFoundError: tool description file not found: /nonexistent/tools.yaml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = korvendal({}, {{"YAML_MCP_PATH", c.value}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST_F(CommandTest, SharedServerObjectReadsYamlMcpPath) {
  file("own.yaml", "server:\n  name: own-lab\n");
  // show.py prints the path the shared server object was built from. With no YAML_MCP_PATH set,
  // that path is the packaged tools.yaml.
  file("show.py", "import korvendal\nprint(korvendal.mcp.yaml_path)\nmcp = None\n");
  auto r = korvendal({"mcp", "show.py"}, {{"YAML_MCP_PATH", abs("own.yaml")}});
  // The newlines on both sides make the match a whole line.
  std::string line = std::string("\n").append(abs("own.yaml")).append("\n");
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err;
  auto packaged = korvendal({"mcp", "show.py"});
  EXPECT_NE(packaged.out.find("share/korvendal/task/mcp/tools.yaml\n"), std::string::npos)
      << packaged.out;
}
