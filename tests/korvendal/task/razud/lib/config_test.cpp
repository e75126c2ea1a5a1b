/*
 * Tests how get_config_value finds an option and how find_config_file picks the INI file it reads.
 * Most cases run in a fresh kvtest::Sandbox that sets environment variables, writes vedez.ini and
 * changes the working directory, then compare the returned Value with the expected one. The lookup
 * order the table proves is: per-command environment variable, command section (and DEFAULT seen
 * from it), the caller's default when a command is given, the common environment variable, then
 * the common section and DEFAULT, then the default. Later tests cover cast errors, when lookups
 * are cached inside a TaskScope, the order of candidate files, INI reader errors that hide values
 * of options named with "password", candidates that other users control, and the Unicode case
 * mapping of the ini module.
 */
#include "korvendal/task/razud/lib/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/razud/lib/ini.hpp"
#include "support/config_probes.hpp"
#include "support/expect.hpp"
#include "support/sandbox.hpp"

namespace {

using base::Value;
using korvendal::config::Cast;
using korvendal::config::get_config_value;

// One row of the lookup table. An empty env writes no variables, and an ini of nullopt writes no
// vedez.ini at all. The row passes default_value and the cast to the lookup and expects both the
// kind and the value of expected.
struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> ini;  // vedez.ini in the working directory
  std::string option;
  std::optional<std::string> command;
  Value default_value;
  Cast cast;
  Value expected;
};

// Expected results for options whose value is expanded from "~" are built from the sandbox's home
// directory, so they hold wherever the suite runs.
std::string home(const std::string& rest) { return kvtest::test_home() + rest; }

// Some rows pin down less obvious rules. A variable set to "" counts as unset, and so does an
// option with an empty value. Option names ignore case but section names keep it, so "[Common]" is
// not the common section. A command given with a default returns that default before the common
// variable or section is consulted. An empty command behaves as no command.
TEST(ConfigLookup, CaseTable) {
  // For Cast::Bool only "yes", "true" and "1" in any case give true; " true", "on", "0" and "y"
  // give false, not an error. The default is returned uncast. An option whose name contains
  // lower-case "path" is expanded and normalised whatever the cast, so "~/x//y/" with Cast::Int
  // gives home + "/x/y"; "dataPATH" is left as text. Underscores between digits are accepted
  // ("1_024" gives 1024). The last rows cover interpolation with "%(name)s" and "%%", continuation
  // lines, comments and CRLF line ends.
  const std::vector<LookupCase> cases = {
      {"env wins over file", {{"VEDEZ_ARCH", "utils.arch:s11"}}, "[common]\narch = utils.arch:s18\n",
       "arch", std::nullopt, "utils.arch:veyra", Cast::Text, "utils.arch:s11"},
      {"empty env falls back to file", {{"VEDEZ_ARCH", ""}}, "[common]\narch = utils.arch:s18\n",
       "arch", std::nullopt, "utils.arch:veyra", Cast::Text, "utils.arch:s18"},
      {"empty env, no file: default", {{"VEDEZ_ARCH", ""}}, std::nullopt, "arch", std::nullopt,
       "utils.arch:veyra", Cast::Text, "utils.arch:veyra"},
      {"option name without case", {}, "[common]\nARCH = utils.arch:s13a\n", "arch", std::nullopt,
       "utils.arch:veyra", Cast::Text, "utils.arch:s13a"},
      {"section name with case", {}, "[Common]\narch = utils.arch:s13a\n", "arch", std::nullopt,
       "utils.arch:veyra", Cast::Text, "utils.arch:veyra"},
      {"empty value counts as absent", {}, "[common]\narch =\n", "arch", std::nullopt,
       "utils.arch:veyra", Cast::Text, "utils.arch:veyra"},
      {"no common section", {}, "[run]\narch = x\n", "arch", std::nullopt, "d", Cast::Text, "d"},
      {"nothing anywhere, no default", {}, "[common]\n", "arch", std::nullopt, Value(), Cast::Text,
       Value()},
      {"DEFAULT seen from common", {}, "[DEFAULT]\narch = from-default\n", "arch", std::nullopt,
       Value(), Cast::Text, "from-default"},
      {"common wins over DEFAULT", {}, "[DEFAULT]\narch = d\n[common]\narch = c\n", "arch",
       std::nullopt, Value(), Cast::Text, "c"},
      {"DEFAULT found at the command layer first", {},
       "[DEFAULT]\narch = d\n[common]\narch = c\n", "arch", "run", Value(), Cast::Text, "d"},
      {"command section", {}, "[run]\narch = r\n[common]\narch = c\n", "arch", "run", Value(),
       Cast::Text, "r"},
      {"command section misses, no default: common", {}, "[run]\n[common]\narch = c\n", "arch",
       "run", Value(), Cast::Text, "c"},
      {"command with default ignores common env", {{"VEDEZ_X", "common"}}, std::nullopt, "x", "run",
       "dflt", Cast::Text, "dflt"},
      {"command with default ignores common file", {}, "[common]\nx = c\n", "x", "run", "dflt",
       Cast::Text, "dflt"},
      {"command without default reaches common env", {{"VEDEZ_X", "common"}}, std::nullopt, "x",
       "run", Value(), Cast::Text, "common"},
      {"command env variable", {{"VEDEZ_RUN_X", "per-command"}, {"VEDEZ_X", "common"}},
       std::nullopt, "x", "run", "dflt", Cast::Text, "per-command"},
      {"command name upper-cased for env only", {{"VEDEZ_RUN_X", "env"}}, "[Run]\nx = file\n", "x",
       "Run", Value(), Cast::Text, "env"},
      {"command section keeps its case", {}, "[Run]\nx = file\n[run]\nx = other\n", "x", "Run",
       Value(), Cast::Text, "file"},
      {"empty command is no command", {{"VEDEZ_X", "common"}}, std::nullopt, "x", "", "dflt",
       Cast::Text, "common"},
      {"bool Yes", {{"VEDEZ_FLAG", "Yes"}}, std::nullopt, "flag", std::nullopt, Value(), Cast::Bool,
       true},
      {"bool TRUE", {{"VEDEZ_FLAG", "TRUE"}}, std::nullopt, "flag", std::nullopt, Value(),
       Cast::Bool, true},
      {"bool 1", {}, "[common]\nflag = 1\n", "flag", std::nullopt, Value(), Cast::Bool, true},
      {"bool leading blank", {{"VEDEZ_FLAG", " true"}}, std::nullopt, "flag", std::nullopt, Value(),
       Cast::Bool, false},
      {"bool on", {{"VEDEZ_FLAG", "on"}}, std::nullopt, "flag", std::nullopt, Value(), Cast::Bool,
       false},
      {"bool 0", {{"VEDEZ_FLAG", "0"}}, std::nullopt, "flag", std::nullopt, Value(), Cast::Bool,
       false},
      {"bool y", {{"VEDEZ_FLAG", "y"}}, std::nullopt, "flag", std::nullopt, Value(), Cast::Bool,
       false},
      {"default is not cast", {}, std::nullopt, "flag", std::nullopt, "yes", Cast::Bool, "yes"},
      {"path in the name expands ~", {}, "[common]\ndata_path = ~/d\n", "data_path", std::nullopt,
       Value(), Cast::Text, home("/d")},
      {"path in the name beats Int", {{"VEDEZ_MYPATH", "~/x//y/"}}, std::nullopt, "mypath",
       std::nullopt, Value(), Cast::Int, home("/x/y")},
      {"PATH in upper case is no path", {{"VEDEZ_DATAPATH", "~/d"}}, std::nullopt, "dataPATH",
       std::nullopt, Value(), Cast::Text, "~/d"},
      {"code stays text", {}, "[common]\ncode = ~/d\n", "code", std::nullopt, Value(), Cast::Text,
       "~/d"},
      {"Path cast", {{"VEDEZ_CODE", "~"}}, std::nullopt, "code", std::nullopt, Value(), Cast::Path,
       kvtest::test_home()},
      {"bool wins over path", {{"VEDEZ_USE_PATH", "yes"}}, std::nullopt, "use_path", std::nullopt,
       Value(), Cast::Bool, true},
      {"int", {}, "[common]\nshots = 1_024\n", "shots", std::nullopt, Value(), Cast::Int, 1024},
      {"negative int with blanks", {{"VEDEZ_SHOTS", " -7 "}}, std::nullopt, "shots", std::nullopt,
       Value(), Cast::Int, -7},
      {"real", {{"VEDEZ_F", "1e-3"}}, std::nullopt, "f", std::nullopt, Value(), Cast::Real, 0.001},
      {"colon delimiter and comments", {},
       "# top comment\n[common]\n; arch = no\n  # arch = no\narch: yes # kept\n", "arch",
       std::nullopt, Value(), Cast::Text, "yes # kept"},
      {"continuation lines", {}, "[common]\narch = a\n\n  b\n\n[other]\n", "arch", std::nullopt,
       Value(), Cast::Text, "a\n\nb"},
      {"references and %%", {},
       "[DEFAULT]\nroot = utils\n[common]\nmod = %(ROOT)s.arch\narch = %(mod)s:veyra 100%%\n",
       "arch", std::nullopt, Value(), Cast::Text, "utils.arch:veyra 100%"},
      {"a stray % elsewhere is not read", {}, "[common]\narch = x\nother = 50%\n", "arch",
       std::nullopt, Value(), Cast::Text, "x"},
      {"header with trailing text", {}, "[common] trailing\narch = x\n", "arch", std::nullopt,
       Value(), Cast::Text, "x"},
      {"CRLF line ends", {}, "[common]\r\narch = x\r\n", "arch", std::nullopt, Value(), Cast::Text,
       "x"},
  };
  // Each row gets its own sandbox, so no variable or file from one row is seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::Sandbox box;
    for (const auto& [k, v] : c.env) box.setenv(k, v);
    // Rows without ini leave the working directory without a vedez.ini.
    if (c.ini) kvtest::write_file(box.path("vedez.ini"), *c.ini);
    // The arguments are, in order, option name, cast, optional command and default.
    Value got = get_config_value(c.option, c.cast, c.command, c.default_value);
    // Checking the kind on its own line makes a result of the wrong kind fail visibly; repr()
    // shows what came back.
    EXPECT_EQ(got.kind(), c.expected.kind()) << got.repr();
    EXPECT_EQ(got, c.expected) << got.repr();
  }
}

// A text that cannot be cast raises base::ValueError with the same wording as Python's int() and
// float(). "1__0" is refused although "1_024" is read, because underscores must stand singly
// between digits. "0x10" is not a real.
TEST(ConfigLookup, CastFailuresStopTheLookup) {
  struct Case {
    std::string text;
    Cast cast;
    std::string message;
  } cases[] = {
      {"abc", Cast::Int, "invalid literal for int() with base 10: 'abc'"},
      {"1.5", Cast::Int, "invalid literal for int() with base 10: '1.5'"},
      {"1__0", Cast::Int, "invalid literal for int() with base 10: '1__0'"},
      {"abc", Cast::Real, "could not convert string to float: 'abc'"},
      {"0x10", Cast::Real, "could not convert string to float: '0x10'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::Sandbox box;
    box.setenv("VEDEZ_SHOTS", c.text);
    // A default does not rescue a text that cannot be cast.
    try {
      // The default 5 is passed only to show that it is not returned in place of the error.
      get_config_value("shots", c.cast, std::nullopt, 5);
      // This line runs only if the lookup did not throw.
      ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Real parsing accepts a missing integer or fraction part, single underscores in both the mantissa
// and the exponent, an explicit sign on each, and surrounding white space including a newline. For
// example "-1_0.2_5e+1_0" is read as -10.25e10.
TEST(ConfigLookup, RealForms) {
  kvtest::Sandbox box;
  // One sandbox serves all forms; each setenv replaces VEDEZ_F before the next lookup.
  const std::pair<const char*, double> cases[] = {
      {"5.", 5.0}, {".5", 0.5}, {"-1_0.2_5e+1_0", -10.25e10}, {"  +2E3\n", 2000.0}};
  for (const auto& [text, want] : cases) {
    box.setenv("VEDEZ_F", text);
    EXPECT_EQ(get_config_value("f", Cast::Real), Value(want)) << text;
  }
  box.setenv("VEDEZ_F", "-Infinity");
  // The infinity is compared through as_real() as a plain double.
  EXPECT_EQ(get_config_value("f", Cast::Real).as_real(), -std::numeric_limits<double>::infinity());
}

// Outside a TaskScope every lookup rereads both the environment and the file. A rewritten file
// changes the answer at once, and a variable set afterwards wins over the file.
TEST(ConfigLookup, NoCachingBetweenLookups) {
  kvtest::Sandbox box;
  kvtest::write_file(box.path("vedez.ini"), "[common]\narch = one\n");
  EXPECT_EQ(get_config_value("arch"), Value("one"));
  kvtest::write_file(box.path("vedez.ini"), "[common]\narch = two\n");
  EXPECT_EQ(get_config_value("arch"), Value("two"));
  box.setenv("VEDEZ_ARCH", "three");
  EXPECT_EQ(get_config_value("arch"), Value("three"));
}

// While a task runs, the search and the read happen at its first lookup
// only; the next task looks again, and outside a task every lookup does.
TEST(ConfigLookup, SearchedOncePerTask) {
  // The layout puts vedez.ini in a marker directory two levels above the working directory, so a
  // lookup has to walk up the tree.
  kvtest::Sandbox box;
  kvtest::make_dirs(box.path("proj/a/b"));
  kvtest::write_file(box.path("proj/uv.lock"), "");
  kvtest::write_file(box.path("proj/vedez.ini"), "[common]\narch = one\n");
  box.chdir(box.path("proj/a/b"));
  // The probes count the file-system calls that lookups make. Each take() returns the number
  // counted since the previous take, which lets every step below measure its own cost.
  test_support::ConfigProbes probes;

  EXPECT_EQ(get_config_value("arch"), Value("one"));
  const int per_lookup = probes.take();
  EXPECT_GE(per_lookup, 6);  // getcwd, the stats up the folders, the open
  EXPECT_EQ(get_config_value("arch"), Value("one"));
  // A second lookup outside a scope costs the full count again, so nothing was kept between the
  // two.
  EXPECT_EQ(probes.take(), per_lookup);
  {
    const base::TaskScope task;
    EXPECT_EQ(get_config_value("arch"), Value("one"));
    // The first lookup inside the scope still does the full search and read.
    EXPECT_EQ(probes.take(), per_lookup);
    // The file changes after the task's first read, but every lookup in the loop still answers
    // from that read. "code" was not in the file when it was read, so it gives an empty Value even
    // with Cast::Path and a command. The 198 lookups cost no file-system calls at all.
    kvtest::write_file(box.path("proj/vedez.ini"), "[common]\narch = two\ncode = x\n");
    for (int point = 1; point < 100; ++point) {
      EXPECT_EQ(get_config_value("arch"), Value("one"));
      EXPECT_EQ(get_config_value("code", Cast::Path, std::string("run")), Value());
    }
    EXPECT_EQ(probes.take(), 0);
    // The environment still comes first at every lookup, and a named file
    // is a new answer.
    box.setenv("VEDEZ_ARCH", "env");
    // Only the file is cached; the environment is read at each lookup and still wins.
    EXPECT_EQ(get_config_value("arch"), Value("env"));
    box.setenv("VEDEZ_ARCH", std::nullopt);
    kvtest::write_file(box.path("named.ini"), "[common]\narch = named\n");
    // Setting VEDEZ_CONFIG_PATH names a different file, which is read even inside the task, and a
    // repeated lookup gives the same answer.
    box.setenv("VEDEZ_CONFIG_PATH", box.path("named.ini"));
    EXPECT_EQ(get_config_value("arch"), Value("named"));
    EXPECT_EQ(get_config_value("arch"), Value("named"));
    box.setenv("VEDEZ_CONFIG_PATH", std::nullopt);
    // The count from the named-file lookups is discarded so the next scope starts from zero.
    probes.take();
  }
  {
    const base::TaskScope next;
    // A new scope reads the file again and sees the content written during the previous task, then
    // caches it: the second lookup costs nothing.
    EXPECT_EQ(get_config_value("arch"), Value("two"));
    EXPECT_EQ(probes.take(), per_lookup);
    EXPECT_EQ(get_config_value("arch"), Value("two"));
    EXPECT_EQ(probes.take(), 0);
  }
  kvtest::write_file(box.path("proj/vedez.ini"), "[common]\narch = three\n");
  // Between scopes the lookup rereads the file.
  EXPECT_EQ(get_config_value("arch"), Value("three"));
  // The count is discarded so the measurements inside the next scope start at zero.
  probes.take();
  {
    // A scope made inside another on the same thread is part of it (a tool
    // call around its task): the task's lookups use the call's answer.
    const base::TaskScope call;
    EXPECT_EQ(get_config_value("arch"), Value("three"));
    EXPECT_EQ(probes.take(), per_lookup);
    kvtest::write_file(box.path("proj/vedez.ini"), "[common]\narch = four\n");
    {
      const base::TaskScope task;
      // The inner scope uses the outer scope's cached "three" although the file now says "four".
      EXPECT_EQ(get_config_value("arch"), Value("three"));
    }
    EXPECT_EQ(get_config_value("arch"), Value("three"));
    // No lookup in the outer or inner scope after the first touched the file system.
    EXPECT_EQ(probes.take(), 0);
    // A task on another thread is a span of its own: it looks again.
    std::thread([&] {
      const base::TaskScope other;
      // The other thread's scope does its own search and sees the current content.
      EXPECT_EQ(get_config_value("arch"), Value("four"));
    }).join();
    // Its search is counted here, so the probes count calls from every thread, not only this one.
    EXPECT_EQ(probes.take(), per_lookup);
  }
  // Once the outer scope ends, lookups reread and see "four".
  EXPECT_EQ(get_config_value("arch"), Value("four"));
}

// The variable name comes from full Unicode upper-casing of the option, in which "ß" becomes "SS",
// so "straße" is looked up as VEDEZ_STRASSE.
TEST(ConfigLookup, FullUpperCasingOfVariableNames) {
  kvtest::Sandbox box;
  box.setenv("VEDEZ_STRASSE", "found");
  EXPECT_EQ(get_config_value("straße"), Value("found"));
}

// --- the configuration file -------------------------------------------------

TEST(ConfigFile, CandidatesInOrder) {
  // The candidates are tried in this order: a non-empty VEDEZ_CONFIG_PATH; vedez.ini in the
  // working directory; vedez.ini in the nearest directory at or above it that holds uv.lock; then
  // the home file.
  kvtest::Sandbox box;
  using korvendal::config::find_config_file;
  const std::string home_ini = kvtest::test_home() + "/.vedez.ini";
  // Asserted rather than expected because every later step compares against home_ini.
  ASSERT_EQ(korvendal::config::DEFAULT_CONFIG_PATH(), home_ini);

  // Marker search: the nearest directory at or above the working directory
  // that holds uv.lock.
  kvtest::make_dirs(box.path("proj/a/b"));
  kvtest::write_file(box.path("proj/uv.lock"), "");
  kvtest::write_file(box.path("proj/vedez.ini"), "[common]\narch = project\n");
  box.chdir(box.path("proj/a/b"));
  kvtest::write_file(home_ini, "[common]\narch = home\n");
  // The working directory proj/a/b has neither file, so the marker directory proj supplies the
  // answer even though a home file exists.
  EXPECT_EQ(find_config_file(), box.path("proj/vedez.ini"));
  EXPECT_EQ(get_config_value("arch"), Value("project"));

  // A nearer uv.lock without vedez.ini stops the search there: home is used.
  kvtest::write_file(box.path("proj/a/uv.lock"), "");
  EXPECT_EQ(find_config_file(), home_ini);
  EXPECT_EQ(get_config_value("arch"), Value("home"));

  // vedez.ini in the working directory beats the marker directory.
  kvtest::write_file(box.path("proj/a/b/vedez.ini"), "[common]\narch = cwd\n");
  EXPECT_EQ(find_config_file(), box.path("proj/a/b/vedez.ini"));
  EXPECT_EQ(get_config_value("arch"), Value("cwd"));

  // VEDEZ_CONFIG_PATH beats everything, taken as it stands (relative, unchecked).
  box.setenv("VEDEZ_CONFIG_PATH", "../../vedez.ini");
  // The path is returned exactly as set. The read resolves it from proj/a/b, which lands on
  // proj/vedez.ini, so the answer is "project".
  EXPECT_EQ(find_config_file(), "../../vedez.ini");
  EXPECT_EQ(get_config_value("arch"), Value("project"));

  // Set to a missing file: it is still the file, and nothing is read.
  box.setenv("VEDEZ_CONFIG_PATH", "~/missing.ini");
  // "~" is not expanded in the returned path. Because nothing can be read from this file, the
  // default comes back instead of the home file's value.
  EXPECT_EQ(find_config_file(), "~/missing.ini");
  EXPECT_EQ(get_config_value("arch", Cast::Text, std::nullopt, "dflt"), Value("dflt"));

  // Empty counts as unset.
  box.setenv("VEDEZ_CONFIG_PATH", "");
  // With the variable empty, the search falls back to the working directory's file.
  EXPECT_EQ(find_config_file(), box.path("proj/a/b/vedez.ini"));
}

// A directory named vedez.ini in the working directory is still chosen over the home file. Reading
// it yields no options, so the default is returned.
TEST(ConfigFile, DirectoryNamedVedezIniIsChosenAndYieldsNothing) {
  kvtest::Sandbox box;
  kvtest::make_dirs(box.path("vedez.ini"));
  kvtest::write_file(kvtest::test_home() + "/.vedez.ini", "[common]\narch = home\n");
  EXPECT_EQ(korvendal::config::find_config_file(), box.path("vedez.ini"));
  EXPECT_EQ(get_config_value("arch", Cast::Text, std::nullopt, "dflt"), Value("dflt"));
}

// An unreadable file in the working directory raises nothing. It is still the chosen file, so the
// lookup returns the default rather than the home file's "home".
TEST(ConfigFile, UnreadableFileIsSkippedSilently) {
  kvtest::Sandbox box;
  kvtest::write_file(box.path("vedez.ini"), "[common]\narch = secret\n");
  kvtest::write_file(kvtest::test_home() + "/.vedez.ini", "[common]\narch = home\n");
  std::filesystem::permissions(box.path("vedez.ini"), std::filesystem::perms::none);
  // The check runs through run_unprivileged because a privileged process could read the file
  // despite its mode; the child returns 0 only if it got the default.
  int rc = kvtest::run_unprivileged([] {
    return get_config_value("arch", Cast::Text, std::nullopt, "dflt") == Value("dflt") ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ConfigFile, WithoutMarkerRootThenHome) {
  kvtest::Sandbox box;
  // The loop climbs with parent_path and stops at "/" explicitly, since the parent of "/" is "/"
  // itself. Any uv.lock on the way, or a /vedez.ini, would become a candidate and spoil the
  // expectation that nothing is found.
  for (std::string d = box.dir();; d = std::filesystem::path(d).parent_path().string()) {
    if (std::filesystem::exists(d + "/uv.lock")) GTEST_SKIP() << "uv.lock above the sandbox";
    if (d == "/") break;
  }
  if (std::filesystem::exists("/vedez.ini")) GTEST_SKIP() << "/vedez.ini exists";
  // With no marker and no home file, no file is found at all.
  EXPECT_EQ(korvendal::config::find_config_file(), std::nullopt);
  kvtest::write_file(kvtest::test_home() + "/.vedez.ini", "[common]\narch = home\n");
  EXPECT_EQ(korvendal::config::find_config_file(), kvtest::test_home() + "/.vedez.ini");
}

// --- errors of the INI reader -----------------------------------------------

TEST(ConfigFile, ParseErrorsNameFileLineAndOption) {
  struct Case {
    std::string text;
    std::string option;
    std::string kind;
    std::string message;  // "@" stands for the file's repr
  } cases[] = {
      {"arch = x\n", "arch", "MissingSectionHeaderError",
       "File contains no section headers.\nfile: @, line: 1\n'arch = x\\n'"},
      {"[common]\narch = a\nArch = b\n", "arch", "DuplicateOptionError",
       "While reading from @ [line  3]: option 'arch' in section 'common' already exists"},
      {"[common]\n[x]\n[common]\n", "arch", "DuplicateSectionError",
       "While reading from @ [line  3]: section 'common' already exists"},
      {"[common]\njunk line\nx = 1\n[y\n", "arch", "ParsingError",
       "Source contains parsing errors: @\n\t[line  2]: 'junk line\\n'\n\t[line  4]: '[y\\n'"},
      {"[common]\n\narch = 50%\n", "arch", "InterpolationSyntaxError",
       "While reading from @ [line  3]: '%' must be followed by '%' or '(', found: '%' "
       "(option 'arch' in section 'common')"},
      {"[common]\narch = %(x\n", "arch", "InterpolationSyntaxError",
       "While reading from @ [line  2]: bad interpolation variable reference '%(x' "
       "(option 'arch' in section 'common')"},
      {"[common]\narch = %(missing)s\n", "arch", "InterpolationMissingOptionError",
       "While reading from @ [line  2]: Bad value substitution: option 'arch' in section "
       "'common' contains an interpolation key 'missing' which is not a valid option name. "
       "Raw value: '%(missing)s'"},
      {"[common]\na = %(b)s\nb = %(a)s\n", "a", "InterpolationDepthError",
       "While reading from @ [line  2]: Recursion limit exceeded in value substitution: option "
       "'a' in section 'common' contains an interpolation key which cannot be substituted in 10 "
       "steps. Raw value: '%(b)s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::Sandbox box;
    kvtest::write_file(box.path("vedez.ini"), c.text);
    std::string want = c.message;
    std::string quoted = "'";
    quoted += box.path("vedez.ini");
    quoted += "'";
    // The first "@" in the expected text is replaced by the file's path in single quotes.
    want.replace(want.find('@'), 1, quoted);
    try {
      get_config_value(c.option, Cast::Text, std::nullopt, "dflt");
      ADD_FAILURE() << "no error";
    } catch (const korvendal::ini::Error& e) {
      // kind() returns a C string, so it is compared with EXPECT_STREQ.
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      EXPECT_EQ(e.message(), want);
    }
  }
}

// No error text quotes the value of an option whose name contains
// "password", nor a line that may hold part of one.
TEST(ConfigFile, ErrorsNeverQuoteAPassword) {
  struct Case {
    std::string text;
    std::string option;
    std::string kind;
    std::string message;  // "@" stands for the file's repr
  } cases[] = {
      {"lumaq_password = hunter2\n", "arch", "MissingSectionHeaderError",
       "File contains no section headers.\nfile: @, line: 1\n<hidden>"},
      {"[common]\nlumaq_password = hunter\n2nd half\n", "arch", "ParsingError",
       "Source contains parsing errors: @\n\t[line  3]: <hidden>"},
      {"[common]\nWin_Password = hunter2%x\n", "win_password", "InterpolationSyntaxError",
       "While reading from @ [line  2]: '%' must be followed by '%' or '(', found: <hidden> "
       "(option 'win_password' in section 'common')"},
      {"[common]\nx = %(lumaq_password)s\nlumaq_password = hunter2%x\n", "x",
       "InterpolationSyntaxError",
       "While reading from @ [line  2]: '%' must be followed by '%' or '(', found: <hidden> "
       "(option 'x' in section 'common')"},
      {"[common]\npassword = hunter2%(missing)s\n", "password", "InterpolationMissingOptionError",
       "While reading from @ [line  2]: Bad value substitution: option 'password' in section "
       "'common' contains an interpolation key 'missing' which is not a valid option name. "
       "Raw value: <hidden>"},
  };
  // Values are hidden both in the option's own error and in errors reached through it, as when "x"
  // interpolates the password option. Names match regardless of case ("Win_Password"). A bad line
  // that follows a password line is hidden too, because it may continue that value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::Sandbox box;
    kvtest::write_file(box.path("vedez.ini"), c.text);
    std::string want = c.message;
    // Here the expected path is quoted with base::repr_text.
    want.replace(want.find('@'), 1, base::repr_text(box.path("vedez.ini")));
    try {
      get_config_value(c.option, Cast::Text, std::nullopt, "dflt");
      ADD_FAILURE() << "no error";
    } catch (const korvendal::ini::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      EXPECT_EQ(e.message(), want);
      // Besides the exact text, the planted secret must appear nowhere in the message.
      EXPECT_EQ(e.message().find("hunter"), std::string::npos);
    }
  }
  kvtest::Sandbox box;
  // Cast errors for such an option say "(not shown)" instead of quoting the value. A number beyond
  // the 64-bit range raises OverflowError rather than ValueError.
  box.setenv("VEDEZ_DB_PASSWORD", "hunter2");
  test_support::expect_error<base::ValueError>(
      [] { get_config_value("db_password", Cast::Int); },
      "the value of the option 'db_password' (not shown) cannot be read as an integer");
  box.setenv("VEDEZ_DB_PASSWORD", "99999999999999999999");
  test_support::expect_error<base::OverflowError>(
      [] { get_config_value("db_password", Cast::Int); },
      "the value of the option 'db_password' (not shown) cannot be read as a 64-bit integer");
  // Other options still quote what they could not read.
  box.setenv("VEDEZ_PORT", "abc");
  test_support::expect_error<base::ValueError>([] { get_config_value("port", Cast::Int); },
                                               "invalid literal for int() with base 10: 'abc'");
}

// A vedez.ini or uv.lock that another user owns or may write (or that lies in
// such a folder) could have been planted to take over the configuration: it
// is skipped with a warning naming it, and the search goes on to your own.
TEST(ConfigFile, CandidatesThatOthersControlAreSkipped) {
  namespace fs = std::filesystem;
  // Cases that hand files to another user need root; without it they are skipped one by one with
  // continue, so the other cases still run.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<std::string(kvtest::Sandbox&)> plant;  // returns the path warned about
  };
  // Hands a path to uid and gid 65534 and throws if chown fails, so a case never runs with the
  // file still owned by the test.
  auto give_to_nobody = [](const std::string& path) {
    if (::chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + path);
  };
  const Case cases[] = {
      {"a shared 1777 folder with both files", false,
       [](kvtest::Sandbox& b) {
         // The shared folder is made writable by everyone with the sticky bit. With no vedez.ini
         // in work, the marker search reaches shared first and must skip its uv.lock.
         fs::permissions(b.path("mine/shared"), fs::perms::all | fs::perms::sticky_bit);
         kvtest::write_file(b.path("mine/shared/uv.lock"), "");
         kvtest::write_file(b.path("mine/shared/vedez.ini"), "[common]\narch = planted\n");
         return b.path("mine/shared/uv.lock");
       }},
      {"a folder of another user with both files", true,
       [&](kvtest::Sandbox& b) {
         kvtest::write_file(b.path("mine/shared/uv.lock"), "");
         kvtest::write_file(b.path("mine/shared/vedez.ini"), "[common]\narch = planted\n");
         give_to_nobody(b.path("mine/shared/uv.lock"));
         give_to_nobody(b.path("mine/shared/vedez.ini"));
         give_to_nobody(b.path("mine/shared"));
         return b.path("mine/shared/uv.lock");
       }},
      {"files of another user in your folder", true,
       [&](kvtest::Sandbox& b) {
         // Only the marker is handed over; the folder stays ours, and the file's owner alone is
         // reason to skip it.
         kvtest::write_file(b.path("mine/shared/uv.lock"), "");
         give_to_nobody(b.path("mine/shared/uv.lock"));
         return b.path("mine/shared/uv.lock");
       }},
      {"a vedez.ini in the working directory that others may write", false,
       [](kvtest::Sandbox& b) {
         kvtest::write_file(b.path("mine/shared/work/vedez.ini"), "[common]\narch = planted\n");
         // A group write bit on the working directory's vedez.ini is enough for it to be skipped.
         fs::permissions(b.path("mine/shared/work/vedez.ini"), fs::perms::owner_read |
                                                                 fs::perms::owner_write |
                                                                 fs::perms::group_write |
                                                                 fs::perms::group_read);
         return b.path("mine/shared/work/vedez.ini");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    kvtest::Sandbox box;
    // Each case starts from the same layout: mine holds uv.lock and vedez.ini with "mine", and the
    // search starts in mine/shared/work.
    kvtest::make_dirs(box.path("mine/shared/work"));
    // mine is set so that only its owner may write it, so mine's own files stay acceptable
    // candidates once the planted ones are skipped.
    fs::permissions(box.path("mine"), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    kvtest::write_file(box.path("mine/uv.lock"), "");
    kvtest::write_file(box.path("mine/vedez.ini"), "[common]\narch = mine\n");
    const std::string warned = c.plant(box);
    box.chdir(box.path("mine/shared/work"));
    // Warnings raised while caught lives are recorded instead of printed.
    base::CatchWarnings caught;
    EXPECT_EQ(korvendal::config::find_config_file(), box.path("mine/vedez.ini"));
    EXPECT_EQ(get_config_value("arch"), Value("mine"));
    const auto records = caught.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().category, base::WarningCategory::UserWarning);
    // find returning 0 checks that the message starts with the text naming the skipped path.
    EXPECT_EQ(records.front().message.find("configuration search: skipped " + base::repr_text(warned)),
              0u)
        << records.front().message;
  }
}

TEST(IniCase, PythonCaseMapping) {
  // Case mapping follows Python's str methods: "ß" becomes "SS", the "ﬁ" ligature becomes "FI",
  // and "Σ" and "Ÿ" lower to "σ" and "ÿ". Bytes that are not valid UTF-8 are copied unchanged.
  EXPECT_EQ(korvendal::ini::upper("straße_ﬁ_ärch"), "STRASSE_FI_ÄRCH");
  EXPECT_EQ(korvendal::ini::lower("ÄRCH_Σ_Ÿ"), "ärch_σ_ÿ");
  EXPECT_EQ(korvendal::ini::upper("a\xff"), "A\xff");  // invalid UTF-8 kept
}

}  // namespace
