/*
 * Tests the workflow loader. It loads workflow files as modules stamped with their id, mtime and
 * source, and turns templates into instance files under run/ from (template, mapping) pairs or
 * (template, target, mapping) triples. It also checks the workflow contract and dependence keys,
 * builds the depends graph, finds the workflows nothing references, and asks the operator for cfg:
 * keys on standard input. LoaderTest gives each test a private copy of the fixture code directory
 * and registers test builtins first. SetConfigTest swaps in an in-memory config store and restores
 * the previous one afterwards. Several tests touch process-wide state: registries, file descriptor
 * 0, the environment and the output stream.
 */
#include "korvendal/task/vedez/load.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/output.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/builtins.hpp"
#include "platform/vedez/registry.hpp"
#include "platform/vedez/storage.hpp"
#include "platform/vedez/template.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/log_capture.hpp"
#include "support/read_only_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ld = korvendal::vedez::load;
namespace pv = platform::vedez;
using base::Value;
using test_support::expect_error;

// Reads the whole file in binary mode, so expected `__source__` text compares byte for byte with
// what the loader read.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// A code directory holding a copy of the fixture code directory.
class LoaderTest : public ::testing::Test {
 protected:
  // load_package runs before anything else. The fixture copy lands in this test's temporary
  // directory, so instances written under run/ never touch the shared fixtures.
  void SetUp() override {
    korvendal::vedez::load_package();
    fs::copy(fs::path(KV_VEDEZ_FIXTURES) / "code", code_.path(), fs::copy_options::recursive);
    // test.noop takes no parameters, and test.needs_arg requires x. These make the two sides of
    // the "should not have any parameters" check.
    pv::add_builtin({"test.noop", {}, [](pv::Module&, const base::List&) { return Value(); }});
    pv::add_builtin({"test.needs_arg", {{"x"}}, [](pv::Module&, const base::List&) { return Value(); }});
    // x with its default flag, plus *args and **kw, gives a signature that can be called with no
    // arguments. ok.py in EveryContractMessage shows the contract accepts it.
    pv::add_builtin({"test.defaults", {{"x", pv::Parameter::Kind::Positional, true},
                                       {"args", pv::Parameter::Kind::VarPositional},
                                       {"kw", pv::Parameter::Kind::VarKeyword}},
                     [](pv::Module&, const base::List&) { return Value(); }});
  }
  // The loader takes the code directory as text, so tests pass this rather than the path.
  std::string code() const { return code_.str(); }
  fs::path at(const std::string& rel) const { return code_.path() / rel; }

  test_support::TempDir code_;
  // Collects the warnings raised while the test runs, so tests can count them and read their
  // messages.
  base::CatchWarnings warnings_;
};

// The module name comes from the id: "workflows." plus the path with slashes turned to dots and
// .py dropped, so templates/S21_template.py becomes workflows.templates.S21_template.
TEST_F(LoaderTest, LoadsAFileAsAModuleStampedWithItsIdMtimeAndSource) {
  auto wf = ld::load_workflow(Value("templates/S21_template.py"), code());
  auto module = std::dynamic_pointer_cast<pv::Module>(wf);
  ASSERT_TRUE(module);
  EXPECT_EQ(module->name(), "workflows.templates.S21_template");
  EXPECT_EQ(wf->get("__workflow_id__"), Value("templates/S21_template.py"));
  EXPECT_EQ(wf->get("__source__"), Value(read(at("templates/S21_template.py"))));
  // Above 1e9 seconds means a real file time, unlike the 0 stamped on modules loaded from source
  // code.
  EXPECT_GT(wf->get("__mtime__").to_real(), 1e9);
  EXPECT_EQ(pv::find_module("workflows.templates.S21_template"), module);
  // A template without check gets the warning, and still no check.
  ASSERT_EQ(warnings_.records().size(), 1u);
  EXPECT_EQ(warnings_.records()[0].message, "Workflow " + at("templates/S21_template.py").string() +
                                                " does not have 'check' function, it will be set to 'calibrate' function");
  // Despite the warning's wording, the module itself gets no check attribute.
  EXPECT_FALSE(wf->has("check"));
}

TEST_F(LoaderTest, DefaultsAndMissingFiles) {
  code_.write("plain.py", "calibrate = builtin('test.noop')\nanalyze = None\n");
  auto wf = ld::load_workflow(Value("plain.py"), code());
  // A workflow that sets no timeout gets None, and its default depends returns an empty list.
  EXPECT_TRUE(wf->get("__timeout__").is_none());
  EXPECT_EQ(pv::call(wf->get("depends")), Value(base::List{}));
  // The error names the absolute path inside the code directory, not the relative key.
  expect_error<base::FileNotFoundError>([&] { ld::load_workflow(Value("nope.py"), code()); },
                                        "File not found: " + (code_.path() / "nope.py").string());
  // The key's shape decides the exception: a one-element tuple is a ValueError, but a list is a
  // TypeError.
  expect_error<base::ValueError>([&] { ld::load_workflow(base::tuple({"a"}), code()); }, "Invalid workflow: ('a',)");
  expect_error<base::TypeError>([&] { ld::load_workflow(base::list({"a", "b"}), code()); },
                                "Invalid workflow: ['a', 'b']");
}

// Only regular files are read, and only up to the setting's size: a folder,
// a FIFO without a writer (never waited for) and a larger file are refused
// by name, as a workflow and as a template, and nothing is written.
TEST_F(LoaderTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  // A folder named like a workflow, both at the top and in templates/, to check the workflow path
  // and the template path.
  fs::create_directories(at("folder.py"));
  fs::create_directories(at("templates/folder_template.py"));
  // Opening a FIFO for reading blocks until a writer appears. The time bound below shows the
  // loader refuses it without opening it that way.
  ASSERT_EQ(::mkfifo(at("fifo.py").c_str(), 0600), 0);
  code_.write("big.py", std::string(2000, '#'));
  const Value mapping = base::dict({{"qubits_use", base::list({"Q0"})}});
  const auto t0 = std::chrono::steady_clock::now();
  expect_error<base::IsADirectoryError>([&] { ld::load_workflow(Value("folder.py"), code()); },
                                        "[Errno 21] Is a directory: '" + at("folder.py").string() + "'");
  expect_error<base::IsADirectoryError>(
      [&] { ld::load_workflow(base::tuple({"templates/folder_template.py", mapping}), code()); },
      "[Errno 21] Is a directory: '" + at("templates/folder_template.py").string() + "'");
  // An absolute path inside the code directory gets the same refusal as the relative one.
  expect_error<base::IsADirectoryError>([&] { ld::load_workflow(Value(at("folder.py").string()), code()); },
                                        "[Errno 21] Is a directory: '" + at("folder.py").string() + "'");
  expect_error<base::OSError>([&] { ld::load_workflow(Value("fifo.py"), code()); },
                              "'" + at("fifo.py").string() + "' is not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The failed template load made no run/ folder, so the type check comes before any instance is
  // written.
  EXPECT_FALSE(fs::exists(at("run")));
  // The limit is set only after the checks above, so those files are refused for their kind, not
  // their size. big.py's 2000 bytes exceed 1000.
  test_support::ScopedEnv limit("KORVENDAL_WORKFLOW_MAX_BYTES", "1000");
  expect_error<base::ValueError>([&] { ld::load_workflow(Value("big.py"), code()); },
                                 "'" + at("big.py").string() +
                                     "' is 2000 bytes, more than KORVENDAL_WORKFLOW_MAX_BYTES allows (1000)");
}

TEST_F(LoaderTest, ACfgKeyReadsNothing) {
  // The code directory does not exist, yet the load succeeds: a cfg: key never touches the file
  // system.
  auto wf = ld::load_workflow(Value("cfg:Q0.biaslst.idle_bias"), "/no/such/dir");
  auto cfg = std::dynamic_pointer_cast<ld::SetConfigWorkflow>(wf);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->key(), "Q0.biaslst.idle_bias");
  EXPECT_EQ(wf->get("__workflow_id__"), Value("cfg:Q0.biaslst.idle_bias"));
  // The prefix is case-sensitive. "CFG:x" is taken as a file path and is not found.
  EXPECT_THROW(ld::load_workflow(Value("CFG:x"), "/no/such/dir"), base::FileNotFoundError);
}

// Traces: "_template" becomes "_tmp" plus the hash. A bare template.py becomes tmpH.py. Each
// "templates" component becomes "run". A path with no templates folder goes under run/ with its
// folders kept. rabi.py, with no "_template", gets "_tmpH" added to its stem. The extension is
// always .py.
TEST(InstanceNaming, FollowsTheTemplatePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"templates/S21_template.py", "run/S21_tmpH.py"},
      {"templates/template.py", "run/tmpH.py"},
      {"S21_template.py", "run/S21_tmpH.py"},
      {"calib/rabi.py", "run/calib/rabi_tmpH.py"},
      {"lab/templates/x/templates/y_template.py", "lab/run/x/run/y_tmpH.py"},
      {"templates/a_template.txt", "run/a_tmpH.py"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(ld::_generate_target_file_path(t, "H", "", "/c"), expected) << t;
}

TEST_F(LoaderTest, APairWritesItsInstanceOnceAndKeepsAHandEdit) {
  const Value mapping = base::dict({{"qubits_use", base::list({"Q1"})}});
  const Value key = base::tuple({"templates/S21_template.py", mapping});
  // The instance name hashes the mapping's repr, so equal mappings share one instance file.
  const std::string hash = pv::stable_hash(base::repr(mapping));
  const std::string instance = "run/S21_tmp" + hash + ".py";
  auto wf = ld::load_workflow(key, code());
  ASSERT_TRUE(fs::exists(at(instance)));
  EXPECT_EQ(wf->get("__workflow_id__"), Value(instance));
  EXPECT_EQ(std::dynamic_pointer_cast<pv::Module>(wf)->name(), "workflows.run.S21_tmp" + hash);
  EXPECT_EQ(wf->get("qubits_use"), base::list({"Q1"}));
  // For a fresh instance, `__source__` is the tuple (template text, mapping, template path),
  // compared here by repr.
  EXPECT_EQ(wf->get("__source__").repr(),
            base::tuple({Value(read(at("templates/S21_template.py"))), mapping, "templates/S21_template.py"}).repr());
  // The mapping value is written into the template's VAR assignment in the instance text.
  EXPECT_NE(read(at(instance)).find("qubits_use = VAR(['Q1'])"), std::string::npos);

  // Nothing changed: not written again.
  const auto written = fs::last_write_time(at(instance));
  test_support::LogCapture log({"vedez"});
  // Same key and unchanged template: the file's write time stays the same and nothing is logged.
  ld::load_workflow(key, code());
  EXPECT_EQ(fs::last_write_time(at(instance)), written);
  EXPECT_EQ(log.text(), "");

  // Edited by hand (newer than the template): kept, with the warning.
  std::ofstream(at(instance), std::ios::app) << "extra = 1\n";
  auto edited = ld::load_workflow(key, code());
  EXPECT_EQ(edited->get("extra"), Value(1));
  // A kept hand-edited instance reports its file text as `__source__`, not the template tuple.
  EXPECT_TRUE(edited->get("__source__").is_text());
  // Log lines read as level|message. The warning names the instance's absolute path and the
  // template's relative path.
  EXPECT_EQ(log.lines().at(0), "warning|`" + at(instance).string() +
                                   "` already exists and is different from the new one generated from template "
                                   "`templates/S21_template.py`");
}

TEST_F(LoaderTest, ATripleWritesItsTargetAndBadTargetsWriteNothing) {
  const Value mapping = base::dict({{"qubits_use", base::list({"Q0"})}});
  // With a triple, the second element is the target, and it becomes the workflow id.
  auto wf = ld::load_workflow(base::tuple({"templates/S21_template.py", "run/s21_q0.py", mapping}), code());
  EXPECT_EQ(wf->get("__workflow_id__"), Value("run/s21_q0.py"));
  EXPECT_TRUE(fs::exists(at("run/s21_q0.py")));
  // Parent traversal, an absolute path and a path that escapes after normalising are all refused.
  // The checks below show nothing was written outside the code directory.
  for (const std::string target : {"../x.py", "/tmp/korvendal-abs-target.py", "run/../../x.py"}) {
    expect_error<base::ValueError>(
        [&] { ld::load_workflow(base::tuple({"templates/S21_template.py", Value(target), mapping}), code()); },
        "Invalid target_path: " + target);
  }
  EXPECT_FALSE(fs::exists(code_.path().parent_path() / "x.py"));
  EXPECT_FALSE(fs::exists("/tmp/korvendal-abs-target.py"));
}

TEST_F(LoaderTest, ATemplateOutsideTheCodeDirectoryIsNamedUnderRun) {
  test_support::TempDir installed;
  const auto file = installed.write("share/templates/S21_template.py", read(at("templates/S21_template.py")));
  const Value mapping = base::dict({{"sample_num", 3}});
  // The template is given as an absolute path in another directory, yet the instance is named
  // under the code directory's run/.
  auto wf = ld::load_workflow(base::tuple({Value(file.string()), mapping}), code());
  EXPECT_EQ(wf->get("__workflow_id__"), Value("run/S21_tmp" + pv::stable_hash(base::repr(mapping)) + ".py"));
  // No run/ folder is made beside a template that lies outside the code directory.
  EXPECT_FALSE(fs::exists(installed.path() / "share/run"));
}

// An instance folder that cannot be written (a file where the folder
// should be; a read-only installation whose templates lie in the code
// directory) fails naming the folder, the template, where instances go and
// what to do; an instance that is already there and up to date needs no
// write and loads. Where no folder can be made read-only, only that part
// is skipped.
TEST_F(LoaderTest, AnInstanceFolderThatCannotBeWrittenSaysWhichAndWhatToDo) {
  const Value mapping = base::dict({{"qubits_use", base::list({"Q1"})}});
  const Value key = base::tuple({"templates/S21_template.py", mapping});
  // Builds the full expected message around the OS reason, so each case below differs only in the
  // errno text.
  const auto expected = [&](const std::string& why) {
    return "the folder '" + at("run").string() +
           "' for the instance of the workflow template 'templates/S21_template.py' cannot be written (" + why +
           "). Instances are written in the code directory '" + code() +
           "': in run/, or, for a template in a folder 'templates' inside it, in a folder 'run' beside that one. "
           "Make the folder writable, or run from a code directory that you can write and that does not hold the "
           "templates (the working directory, or one named with --code or VEDEZ_RUN_CODE).";
  };
  // Returns the loaded id, or the formatted error ("Type: message"), so one comparison covers both
  // outcomes.
  const auto load = [&]() -> std::string {
    try {
      return ld::load_workflow(key, code())->get("__workflow_id__").as_text();
    } catch (const base::Error& e) {
      return e.formatted();
    }
  };
  // A file where the folder should be.
  code_.write("run", "");
  EXPECT_EQ(load(), "OSError: " + expected("[Errno 20] Not a directory"));
  fs::remove(at("run"));

  // Read-only for root too.
  const auto read_only = test_support::with_read_only(code_.path(), load);
  if (!read_only) GTEST_SKIP() << "the read-only folder's part: " << test_support::kNoReadOnlyMount;
  EXPECT_EQ(*read_only, "OSError: " + expected("[Errno 30] Read-only file system"));
  EXPECT_FALSE(fs::exists(at("run")));

  // Written once where it can be, then read-only: loaded as it is.
  const std::string id = load();
  ASSERT_TRUE(fs::exists(at(id))) << id;
  EXPECT_EQ(test_support::with_read_only(code_.path(), load), id);
}

TEST_F(LoaderTest, TwoProcessesInstantiatingOneTemplateNeverLoadATruncatedFile) {
  // Every load sees a newer template (mtime far ahead) and a different text,
  // so each of the 200 loads per process rewrites the instance.
  const std::string big(20000, '#');
  code_.write("templates/n_template.py", "n = VAR(0)\ncalibrate = builtin('test.noop')\nanalyze = None\n" + big + "\n");
  auto instantiate = [&](int n) {
    for (int i = 0; i < 200; ++i) {
      // 1e12 is passed as the template's mtime, so the instance always looks older and is
      // rewritten on every call.
      auto m = ld::load_workflow_from_template("templates/n_template.py", base::dict({{"n", n}}), code(),
                                               std::string("run/n.py"), "workflows", 1e12, false);
      // A partly written instance would lack n or fail to load. Any value other than 1 or 2 ends
      // the loop as a failure.
      if (!(m->get("n") == Value(1) || m->get("n") == Value(2))) return false;
    }
    return true;
  };
  // Flushes C stdio buffers before forking, so text buffered in the parent is not printed a second
  // time by the child.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  // The child catches everything, because an exception escaping into gtest's runner would carry on
  // running tests in the child. Its result travels only through the exit status.
  if (child == 0) {
    bool ok = false;
    try {
      ok = instantiate(2);
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  bool ok = false;
  try {
    ok = instantiate(1);
  } catch (const base::Error& e) {
    ADD_FAILURE() << e.formatted();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LoaderTest, TemplateKeyErrorsNameTheReferringWorkflowAndEntry) {
  code_.write("w.py", "calibrate = builtin('test.noop')\nanalyze = None\n");
  auto wf = ld::load_workflow(Value("w.py"), code());
  // Entries are numbered from zero. Entry 1 fails on the unknown variable 'nope' before
  // missing.py, at entry 2, is reached.
  const base::List keys = {Value("w.py"), base::tuple({"templates/S21_template.py", base::dict({{"nope", 1}})}),
                           Value("missing.py")};
  expect_error<pv::TemplateKeyError>([&] { ld::_load_workflow_list(wf, keys, code(), false); },
                                     "Workflow w.py entry 1: template templates/S21_template.py has no variable 'nope'");
}

TEST_F(LoaderTest, SourceCodeGoesThroughATemporaryFile) {
  // Source code goes into a temporary .py file that still exists after the load. Its mtime is 0
  // and its name follows the given id.
  auto m = ld::load_workflow_from_source_code("calib/x.py", "calibrate = builtin('test.noop')\nanalyze = None\n");
  EXPECT_EQ(m->name(), "workflows.calib.x");
  EXPECT_EQ(m->get("__workflow_id__"), Value("calib/x.py"));
  EXPECT_EQ(m->get("__mtime__"), Value(0));
  EXPECT_TRUE(m->file().ends_with(".py"));
  EXPECT_TRUE(fs::exists(m->file()));
}

// ---------------------------------------------------------------- validation

struct ContractCase {
  const char* source;
  // The expected text follows "Workflow <absolute file path> ".
  const char* message;  // after "Workflow <file> "
};

TEST_F(LoaderTest, EveryContractMessage) {
  // calibrate is required and must be callable with no arguments; a non-callable like 3 gets the
  // same message. check requires check_analyze. depends must be a no-argument callable or a list,
  // and None is refused. A file using entries does not need calibrate or analyze.
  const ContractCase cases[] = {
      {"analyze = None\n", "does not have 'calibrate' function"},
      {"calibrate = builtin('test.needs_arg')\nanalyze = None\n", "'calibrate' function should not have any parameters"},
      {"calibrate = 3\nanalyze = None\n", "'calibrate' function should not have any parameters"},
      {"calibrate = builtin('test.noop')\n", "does not have 'analyze' function"},
      {"calibrate = builtin('test.noop')\nanalyze = None\ncheck = builtin('test.needs_arg')\n",
       "'check' function should not have any parameters"},
      {"calibrate = builtin('test.noop')\nanalyze = None\ncheck = builtin('test.noop')\n",
       "has 'check' function but does not have 'check_analyze' function"},
      {"calibrate = builtin('test.noop')\nanalyze = None\ndepends = builtin('test.needs_arg')\n",
       "'depends' function should not have any parameters"},
      {"calibrate = builtin('test.noop')\nanalyze = None\ndepends = None\n", "'depends' should be a callable or a list"},
      {"entries = builtin('test.needs_arg')\n", "'entries' function should not have any parameters"},
      {"entries = 'a.py'\n", "'entries' should be a callable or a list"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same c.py, so the expected message always names that one path.
    const auto file = code_.write("c.py", c.source);
    expect_error<base::AttributeError>([&] { ld::load_workflow(Value("c.py"), code()); },
                                       "Workflow " + file.string() + " " + c.message);
  }
  code_.write("ok.py", "calibrate = builtin('test.defaults')\nanalyze = None\ncheck = builtin('test.defaults')\n"
                       "check_analyze = None\n");
  EXPECT_NO_THROW(ld::load_workflow(Value("ok.py"), code()));
  code_.write("entries_only.py", "entries = []\n");
  EXPECT_NO_THROW(ld::load_workflow(Value("entries_only.py"), code()));
  code_.write("unchecked.py", "x = 1\n");
  // With the last argument false, a file with none of the workflow functions still loads and still
  // gets a default depends.
  auto m = ld::load_workflow(Value("unchecked.py"), code(), "workflows", 0, Value(), false);
  EXPECT_TRUE(m->has("depends"));
}

TEST_F(LoaderTest, EveryDependenceKeyMessage) {
  const Value q = base::dict({{"qubits", base::list({"Q0"})}});
  const std::string t = "templates/S21_template.py";
  using K = std::pair<Value, std::string>;
  // A plain target string must end in lowercase .py and have a stem: x.PY and a bare .py are
  // refused. Swapping the mapping and the target makes the mapping the invalid target.
  const K value_errors[] = {
      {Value(3), "Invalid workflow: 3"},
      {base::tuple({t}), "Invalid workflow: ('templates/S21_template.py',)"},
      {base::tuple({t, Value(3)}), "Invalid workflow: ('templates/S21_template.py', 3)"},
      {base::tuple({t, Value()}), "Invalid workflow: ('templates/S21_template.py', None)"},
      {base::tuple({Value(t), Value(""), q}), "Invalid target_path: "},
      {base::tuple({Value(t), Value(3), q}), "Invalid target_path: 3"},
      {base::tuple({Value(t), q, Value("x.py")}), "Invalid target_path: {'qubits': ['Q0']}"},
      {base::tuple({t, "x.txt", q}), "Invalid target_path: x.txt. Only .py file is supported"},
      {base::tuple({t, "x.PY", q}), "Invalid target_path: x.PY. Only .py file is supported"},
      {base::tuple({t, ".py", q}), "Invalid target_path: .py. Only .py file is supported"},
      {base::tuple({Value(t), Value("x.py"), Value(3)}), "Invalid mapping: 3"},
      {base::tuple({Value(t), base::dict({{1, 2}})}), "Invalid key: 1, should be str type and valid identifier"},
      {base::tuple({Value(t), base::dict({{"1a", 2}})}), "Invalid key: 1a, should be identifier"},
  };
  for (const auto& [key, message] : value_errors) {
    expect_error<base::ValueError>([&] { ld::verify_dependence_key(key, code()); }, message);
  }
  expect_error<base::FileNotFoundError>([&] { ld::verify_dependence_key(base::tuple({"templates/no.py", q}), code()); },
                                        "File not found: templates/no.py");
  // With a string where the mapping belongs, the template path is checked first, so a missing file
  // wins over the bad mapping.
  expect_error<base::FileNotFoundError>(
      [&] { ld::verify_dependence_key(base::tuple({"no/such/file", "text"}), code()); },
      "File not found: no/such/file");
  // A plain string, even an empty one, a bare "cfg:" or a missing file, passes unchecked. Only
  // template paths inside tuples are looked up. An empty mapping and a keyword such as "class"
  // pass too.
  for (const Value& ok : {Value(""), Value("cfg:"), Value("missing.py"), base::tuple({Value(t), Value(base::Dict{})}),
                          base::tuple({t, "run/x.py", q}), base::tuple({Value(t), base::dict({{"class", 1}})})}) {
    EXPECT_NO_THROW(ld::verify_dependence_key(ok, code())) << ok.repr();
  }
}

TEST_F(LoaderTest, AValueThePickleWriterRefusesCarriesItsError) {
  // A function value cannot be pickled. The ValueError names the key and the value's repr, and
  // carries the writer's own error nested inside it.
  const Value f = pv::make_function("f", [] { return Value(); });
  const Value key = base::tuple({Value("templates/S21_template.py"), base::dict({{"z", f}})});
  try {
    ld::verify_dependence_key(key, code());
    ADD_FAILURE() << "no error";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid value: z: <function f>, should be pickleable");
    try {
      // rethrow_if_nested throws the nested cause. If there is none it returns, and the failure
      // below is recorded.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const base::Error& cause) {
      EXPECT_NE(std::string(cause.what()).find("function"), std::string::npos) << cause.what();
    }
  }
}

// ---------------------------------------------------------------- graph

TEST_F(LoaderTest, MakeGraphFollowsDependsDepthFirst) {
  // A depends on B and C, B depends on C, and C depends on nothing.
  for (const auto& [name, deps] : std::vector<std::pair<std::string, std::string>>{
           {"A.py", "['B.py', 'C.py']"}, {"B.py", "['C.py']"}, {"C.py", "[]"}}) {
    code_.write(name, "calibrate = builtin('test.noop')\nanalyze = None\ndepends = " + deps + "\n");
  }
  base::Dict graph;
  ld::make_graph(ld::load_workflow(Value("A.py"), code()), graph, code());
  // Only workflows with a non-empty depends list become keys, so C.py does not appear, and each
  // node is recorded once.
  EXPECT_EQ(Value(graph).repr(), "{'A.py': ['B.py', 'C.py'], 'B.py': ['C.py']}");
  base::Dict cycle;
  // cycle/A.py and cycle/B.py from the fixture depend on each other. The walk still ends, with one
  // entry for each.
  ld::make_graph(ld::load_workflow(Value("cycle/A.py"), code()), cycle, code());
  EXPECT_EQ(Value(cycle).repr(), "{'cycle/A.py': ['cycle/B.py'], 'cycle/B.py': ['cycle/A.py']}");
}

TEST(Discovery, FindsTheWorkflowsNothingReferences) {
  korvendal::vedez::load_package();
  base::CatchWarnings warnings;
  pv::add_builtin({"test.noop", {}, [](pv::Module&, const base::List&) { return Value(); }});
  pv::add_builtin({"test.depends_on_A", {}, [](pv::Module&, const base::List&) { return base::list({"A.py"}); }});
  test_support::TempDir dir;
  // An empty directory has no unreferenced workflows.
  EXPECT_TRUE(ld::find_unreferenced_workflows(dir.str()).empty());
  dir.write("A.py", "calibrate = builtin('test.noop')\nanalyze = None\n");
  dir.write("B.py", "calibrate = builtin('test.noop')\nanalyze = None\ndepends = builtin('test.depends_on_A')\n");
  // The broken file is a template by name, so the search does not load it and it causes no
  // failure.
  dir.write("templates/T_template.py", "broken");
  // B's depends, a builtin returning ["A.py"], references A, so only B is unreferenced.
  EXPECT_EQ(ld::find_unreferenced_workflows(dir.str()), std::vector<std::string>{"B.py"});
  dir.write("B.py", "calibrate = builtin('test.noop')\nanalyze = None\ndepends = ['A.py']\n");
  auto both = ld::find_unreferenced_workflows(dir.str());
  // Sorted so the comparison does not depend on the order the search returns.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"A.py", "B.py"}));
  EXPECT_TRUE(ld::is_template("templates/S21_template.py"));
  EXPECT_TRUE(ld::is_template("template.py"));
  // is_template matches the lowercase "template.py" ending: "Template.py" and a non-template path
  // are refused.
  EXPECT_FALSE(ld::is_template("Template.py"));
  EXPECT_FALSE(ld::is_template("entries/S21.py"));
}

// A .py that does not load as a workflow (one without the workflow's
// methods, one that does not parse) is skipped with a warning naming it,
// wherever the walk meets it, and the search goes on to the workflows.
TEST(Discovery, SkipsAFileThatIsNoWorkflowAndGoesOn) {
  korvendal::vedez::load_package();
  pv::add_builtin({"test.noop", {}, [](pv::Module&, const base::List&) { return Value(); }});
  pv::add_builtin({"test.depends_on_A", {}, [](pv::Module&, const base::List&) { return base::list({"A.py"}); }});
  test_support::TempDir dir;
  dir.write("A.py", "calibrate = builtin('test.noop')\nanalyze = None\n");
  dir.write("B.py", "calibrate = builtin('test.noop')\nanalyze = None\ndepends = builtin('test.depends_on_A')\n");
  dir.write("aa_helpers.py", "x = 1\n");
  dir.write("zz/broken.py", "calibrate = (\n");
  // Created after the files are written, so it catches only the warnings raised by the search.
  base::CatchWarnings warnings;
  EXPECT_EQ(ld::find_unreferenced_workflows(dir.str()), std::vector<std::string>{"B.py"});
  std::vector<std::string> said;
  // Only the "Skipping" warnings are kept, because loading the real workflows can raise others,
  // such as the missing-check one.
  for (const auto& w : warnings.records())
    if (w.message.starts_with("Skipping ")) said.push_back(w.message);
  std::sort(said.begin(), said.end());
  const std::string at = dir.str() + "/";
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Skipping aa_helpers.py, which does not load as a workflow: AttributeError: Workflow " + at +
                          "aa_helpers.py does not have 'calibrate' function",
                      "Skipping zz/broken.py, which does not load as a workflow: SyntaxError: " + at +
                          "zz/broken.py, line 1: invalid literal: invalid syntax: unexpected end of text (line 2, "
                          "column 1)"}));
}

// ---------------------------------------------------------------- cfg:

// Standard input from a pipe holding `text`, for the object's life.
class StdinFrom {
 public:
  // The whole text is written before anything reads, so it must fit in the pipe's buffer or the
  // write blocks. Closing the write end makes reads hit end of file after the text.
  explicit StdinFrom(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
    // Saves the current descriptor 0 so the destructor can put it back.
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    // Clears any end-of-file flag stdin kept from an earlier pipe, so the next read sees the new
    // one.
    std::clearerr(stdin);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
    // Clears flags left by this pipe, so later reads of the restored input do not stop at once.
    std::clearerr(stdin);
  }

 private:
  int saved_;
};

class SetConfigTest : public ::testing::Test {
 protected:
  // Swaps in a config API backed by the in-memory store, keeping the previous one for TearDown.
  // Other tests then keep their own config.
  void SetUp() override { previous_ = pv::set_config_api(pv::MemoryStore::api(store_)); }
  void TearDown() override { pv::set_config_api(previous_); }
  std::shared_ptr<pv::MemoryStore> store_ = std::make_shared<pv::MemoryStore>();
  pv::ConfigApi previous_;
};

// With no entry for the key, calibrate prints the key as a prompt and parses the line it reads.
// Surrounding spaces and the tab are ignored.
TEST_F(SetConfigTest, AsksTheOperatorWhenTheRegistryHasNoValue) {
  ld::SetConfigWorkflow w("Q0.x");
  auto out = std::make_shared<std::ostringstream>();
  // Redirects base output into the string stream and keeps the previous stream, which is restored
  // once the answer is read.
  auto saved = base::swap_out(out);
  Value v;
  {
    StdinFrom in(" [1, 2, 3]\t\n");
    v = w.calibrate();
  }
  base::swap_out(saved);
  EXPECT_EQ(out->str(), "\"Q0.x\": ");
  EXPECT_EQ(v, base::list({1, 2, 3}));
  // Once the store holds an entry for the key, calibrate returns it here (None) without a
  // redirected input.
  store_->update("Q0.x", Value());
  EXPECT_TRUE(w.calibrate().is_none());
}

TEST_F(SetConfigTest, OnlyLiteralsAreAnswers) {
  ld::SetConfigWorkflow w("Q0.x");
  // Hides the prompts, which these cases do not check.
  base::SuppressStdout quiet;
  {
    StdinFrom in("1+1\n");
    // An expression and a call are refused as ValueError: only literal answers are taken.
    EXPECT_THROW(w.calibrate(), base::ValueError);
  }
  {
    StdinFrom in("__import__('os')\n");
    EXPECT_THROW(w.calibrate(), base::ValueError);
  }
  {
    StdinFrom in("");
    // An empty pipe gives end of file, and check reads its answer the same way, so it raises the
    // EOFError.
    expect_error<ld::EOFError>([&] { w.check(); }, "EOF when reading a line");
  }
}

TEST_F(SetConfigTest, CheckAnalyzeCarriesTheLastValueOverWhenItStillHolds) {
  ld::SetConfigWorkflow w("Q0.x");
  auto report = std::make_shared<pv::Report>();
  // With no history, the report is marked Outdated.
  w.check_analyze(Value(report), Value());
  EXPECT_EQ(report->state, "Outdated");
  auto history = std::make_shared<pv::Report>();
  // The history's parameter 5 matches the stored value 5, so the report is OK and carries the
  // history's data, 7, over as the parameter.
  history->parameters = base::dict({{"Q0.x", 5}});
  history->data = Value(7);
  store_->update("Q0.x", Value(5));
  w.check_analyze(Value(report), Value(history));
  EXPECT_EQ(report->state, "OK");
  EXPECT_EQ(report->parameters, base::dict({{"Q0.x", 7}}));
  report->data = Value(9);
  // analyze copies the report's own data, 9, into the parameter for the key.
  w.analyze(Value(report), Value());
  EXPECT_EQ(report->parameters, base::dict({{"Q0.x", 9}}));
}

TEST(SetConfigWorkflow, EqualityHashAndMembers) {
  ld::SetConfigWorkflow a("Q0.x"), b("Q0.x");
  // Two instances hash alike, and the same as the string "cfg:Q0.x", so an instance and its id
  // string hash the same. The objects are still distinct.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.hash(), Value("cfg:Q0.x").hash());
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.get("__workflow_id__"), Value("cfg:Q0.x"));
  EXPECT_EQ(pv::call(a.get("depends")), Value(base::List{}));
  EXPECT_TRUE(ld::can_call_without_args(a.get("calibrate")));
  using E = ld::SetConfigWorkflow;
  // _equal compares arrays by shape and values: a 2x1 array differs from a flat one, and a list is
  // not an array. A one-element array equals its scalar, and 1 equals 1.0.
  const Value arr = Value(base::Array::real({1, 2}));
  EXPECT_TRUE(E::_equal(arr, Value(base::Array::real({1, 2}))));
  EXPECT_FALSE(E::_equal(arr, Value(base::Array::real({1, 2}, {2, 1}))));
  EXPECT_FALSE(E::_equal(arr, base::list({1, 2})));
  EXPECT_TRUE(E::_equal(Value(base::Array::real({3})), Value(3)));
  EXPECT_TRUE(E::_equal(arr, arr));
  EXPECT_TRUE(E::_equal(Value(1), Value(1.0)));
}

}  // namespace
