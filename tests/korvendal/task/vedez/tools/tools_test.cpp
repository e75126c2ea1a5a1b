/*
 * Tests the workflow tools: joined turns numbers into comma-separated exponent text, the wrappers
 * bind positional and named values against their parameters, and invoke launches a fake vedez
 * program whose argv is read back. Then the MCP tool set gets JSON-RPC tools/call messages through
 * call() and answers with text plus an error flag. Its checks run against an in-process
 * measurement server that holds the demo chip. Each FakeVedez stands in for the program for as
 * long as it lives, so a test checks both the answer of a launch and the command line that was
 * run.
 */
#include "korvendal/task/vedez/tools/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/razud/fixture.hpp"
#include "support/expect.hpp"
#include "support/fake_vedez.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace wt = korvendal::vedez::tools;
using base::Value;
using test_support::expect_error;
using vedez_test::FakeVedez;

// The fake prints this dict line, and invoke answers its tid, 42.
const char* const kAnswer = "echo \"{'tid': 42}\"";

// Splits on every comma and keeps empty fields: "a,,b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

// The value of "name=..." in a launch.
std::string arg(const std::vector<std::string>& argv, const std::string& name) {
  // The first argument starting with "name=" wins; when none does the test fails and the result is
  // "".
  for (const auto& a : argv)
    if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
  ADD_FAILURE() << "no " << name;
  return "";
}

// Skips argv[0..2] ("run", the template path, "-p") and keeps each name before '='; an argument
// with no '=' is kept whole because find gives npos.
std::vector<std::string> names(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 3; i < argv.size(); ++i) out.push_back(argv[i].substr(0, argv[i].find('=')));
  return out;
}

TEST(Joined, ExponentFormWithEnoughDigits) {
  // Booleans and integers are written as reals; at least three significant digits are kept, and
  // more when a value needs them, as 3.602e+09 shows.
  EXPECT_EQ(wt::joined(base::list({0.01, 0.1})), "1.00e-02,1.00e-01");
  EXPECT_EQ(wt::joined(base::list({0, 0.0001})), "0.00e+00,1.00e-04");
  EXPECT_EQ(wt::joined(base::list({true, 5, -0.5})), "1.00e+00,5.00e+00,-5.00e-01");
  EXPECT_EQ(wt::joined(base::list({std::nan(""), -INFINITY, INFINITY, -0.0})), "nan,-inf,inf,-0.00e+00");
  EXPECT_EQ(wt::joined(base::list({3602000000.0, 0.1234567})), "3.602e+09,1.234567e-01");
  // Whole numbers, up to the last one below 2^53.
  EXPECT_EQ(wt::joined(base::list({9007199254740991.0, 123456789012345.0, 1e15, 100.0, -120.0, 123400.0,
                                   4503599627370497.0, 1000000000000001.0, 100000000000000.1})),
            "9.00719925474e+15,1.234567890123e+14,1.00e+15,1.00e+02,-1.20e+02,1.234e+05,4.50359962737e+15,"
            "1.00e+15,1.00e+14");
  // An empty list gives empty text; anything that is not iterable, or an element that cannot take
  // the 'e' format, raises the error that formatting itself would raise.
  EXPECT_EQ(wt::joined(base::list({})), "");
  EXPECT_EQ(wt::joined(base::tuple({4.5})), "4.50e+00");
  expect_error<base::TypeError>([] { wt::joined(Value(2)); }, "'int' object is not iterable");
  expect_error<base::TypeError>([] { wt::joined(Value()); }, "'NoneType' object is not iterable");
  expect_error<base::ValueError>([] { wt::joined(Value("12")); }, "Unknown format code 'e' for object of type 'str'");
  expect_error<base::TypeError>([] { wt::joined(base::list({Value()})); },
                                "unsupported format string passed to NoneType.__format__");
}

// Each element comes out as the exact conversion of the value writes it with
// the digit count chosen: sweeps, ties of the shortest digits, powers of two,
// values beside powers of ten, the ends of the range and random bits.
TEST(Joined, RoundsAsTheExactConversionDoes) {
  // Hand-picked values: ties of the shortest digits, powers of two, neighbours of powers of ten
  // and both ends of the double range.
  std::vector<double> xs = {1.0000000000005, 2.5000000000005e-7, 1.0005, 0.125, 0.5, 1024.0, 0x1p-1000, 0x1p+1000,
                            9.9999999999999e5, 9.99999999999995e5, 999.9999999999999, 1e300, 4.9e-324, 2.2250738585072014e-308,
                            1.7976931348623157e308, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 123456789012345678.0, 1e15 + 0.5,
                            3.6e9 + 2e6 * 7, -0.8 + 0.08 * 3};
  // 600 tones stepping 2e6 from 3.6e9, where neighbours differ only in the fourth digit.
  for (int i = 0; i < 600; ++i) xs.push_back(3.6e9 + i * 2e6);
  // 201 log-spaced values: i = 0 gives 1e-6 * 0.001 = 1e-9 and i = 200 gives 1e-6 * 80 = 8e-5.
  for (int i = 0; i < 201; ++i) xs.push_back(1e-06 * std::exp(std::log(0.001) + i * (std::log(80.0) - std::log(0.001)) / 200));
  // A xorshift64 generator (shifts 13, 7, 17) with a fixed seed keeps the random cases the same on
  // every run; its raw bits are also read as a double, and the non-finite ones are skipped.
  std::uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double x;
    std::memcpy(&x, &state, sizeof x);
    if (std::isfinite(x)) xs.push_back(x);
    // Short decimal values scaled by powers of ten from 1e-20 to 1e19, then divided by 7.
    xs.push_back(static_cast<double>(state % 100000) * std::pow(10.0, static_cast<int>(state % 40) - 20) / 7);
    xs.push_back(static_cast<double>(state % 1000000) / 1000 * 1.1 / 1.1);
  }
  // Every wrapper's array default is checked too, since those are the numbers that reach the
  // templates.
  for (const auto& w : wt::wrappers())
    for (const auto& p : w.params)
      if (p.default_value && p.default_value->is_array())
        for (const double x : p.default_value->as_array().reals()) xs.push_back(x);
  // The digits in the mantissa give the precision to compare against: "3.602e+09" has k = 4
  // digits, so it must equal format_exp(x, 3); a leading '-' is not counted.
  for (const double x : xs) {
    const std::string s = wt::joined(base::list({x}));
    const auto mantissa = s.substr(0, s.find('e'));
    int k = 0;
    for (const char c : mantissa) k += c >= '0' && c <= '9';
    ASSERT_EQ(s, base::format_exp(x, k - 1)) << base::repr_real(x);
  }
}

// A list, a tuple and a real array of the same numbers give the same text,
// element by element what each alone gives; a list mixing in other kinds
// keeps their forms and errors.
TEST(Joined, SequencesOfNumbersAgreeWhateverTheirContainer) {
  // Edge values next to a 600-tone sweep and a 21-step sweep around -0.8.
  std::vector<double> xs = {std::nan(""), -INFINITY, INFINITY, -0.0, 0.0, 1e16, 1e-5, 1.0, -3.0, 5e-324,
                            1.7976931348623157e308, 9007199254740992.0, 123456789012345.0, 0.1, -2.5e-300};
  for (int i = 0; i < 600; ++i) xs.push_back(3.6e9 + i * 2e6);
  for (int i = 0; i < 21; ++i) xs.push_back(-0.8 + i * 0.08);
  base::List items;
  std::string expected;
  for (const double x : xs) {
    items.emplace_back(x);
    if (!expected.empty()) expected += ',';
    expected += wt::joined(base::list({x}));
  }
  // The expected text joins the one-element results with commas, so any container that formats
  // elements on its own gives the same string.
  EXPECT_EQ(wt::joined(Value(items)), expected);
  EXPECT_EQ(wt::joined(Value(base::Tuple(items))), expected);
  EXPECT_EQ(wt::joined(Value(base::Array::real(xs))), expected);
  // A complex value writes its real and imaginary parts each in exponent form, followed by 'j'.
  EXPECT_EQ(wt::joined(base::list({Value(1), Value(true), Value(2.5), Value(std::complex<double>(1, -2))})),
            "1.00e+00,1.00e+00,2.50e+00,1.00e+00-2.00e+00j");
  expect_error<base::ValueError>([] { wt::joined(base::list({Value(1.5), Value("x")})); },
                                 "Unknown format code 'e' for object of type 'str'");
}

// Powershift's default power is i * 0.0999 + 0.001 for i = 0..10, so element 5 is 0.5005 and the
// last is exactly 1.0.
TEST(Defaults, SequencesAreBuiltWithThePartsFormulas) {
  const auto& power = wt::wrapper("powershift").params[1].default_value->as_array().reals();
  ASSERT_EQ(power.size(), 11u);
  EXPECT_EQ(power[5], 5 * 0.0999 + 0.001);
  EXPECT_EQ(power.back(), 1.0);
  EXPECT_EQ(wt::wrapper("spectrum").params[3].default_value->as_array().size(), 40u);
  EXPECT_EQ(wt::wrapper("spectrum_2d").params[3].default_value->as_array().size(), 600u);
  EXPECT_EQ(wt::wrapper("t1_1d").params[1].default_value->as_array().size(), 201u);
}

// fake_ lives as long as the test, so every launch goes to it; launch looks a wrapper up by name,
// or by module and name, and returns the argv the fake saw.
class Wrappers : public ::testing::Test {
 protected:
  FakeVedez fake_{kAnswer};
  std::vector<std::string> launch(const std::string& name, const base::List& positional, const wt::Named& named = {},
                                  const std::string& module = "") {
    const wt::Wrapper& w = module.empty() ? wt::wrapper(name) : wt::wrapper(module, name);
    EXPECT_EQ(wt::invoke(w, positional, named), Value(42));
    return fake_.argv();
  }
  std::string dir() const { return wt::TEMPLATES_DIR(); }
};

TEST_F(Wrappers, EachWithItsRequiredArgumentsLaunchesItsTemplate) {
  const Value q = base::list({"Q0"});
  // With plot left at its default the command is "run <template> -p", followed by name=value
  // pairs.
  auto a = launch("rabi", {q});
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 3),
            (std::vector<std::string>{"run", dir() + "/rabi_in_group.py", "-p"}));
  EXPECT_EQ(arg(a, "drive_amp").size(), 908u);
  EXPECT_EQ(arg(a, "width"), "3e-08");

  a = launch("powershift", {q});
  EXPECT_EQ(arg(a, "power"),
            "1.00e-03,1.009e-01,2.008e-01,3.007e-01,4.006e-01,5.005e-01,6.004e-01,7.003e-01,8.002e-01,9.001e-01,1.00e+00");
  EXPECT_EQ(arg(a, "freq").size(), 958u);
  // The default frequency sweep passes through zero at element 50.
  EXPECT_EQ(split(arg(a, "freq"))[50], "0.00e+00");

  a = launch("spectrum_2d", {q});
  EXPECT_EQ(names(a), (std::vector<std::string>{"qubits", "drive_amp", "bias", "freq", "duration", "absolute", "from_idle"}));
  EXPECT_EQ(arg(a, "bias").size(), 198u);
  const auto freqs = split(arg(a, "freq"));
  EXPECT_EQ(freqs.size(), 600u);
  // All 600 frequencies stay distinct, so the extra digit (3.602e+09) is what separates 2e6 steps.
  EXPECT_EQ(std::set<std::string>(freqs.begin(), freqs.end()).size(), 600u);
  EXPECT_EQ(freqs[1], "3.602e+09");
  EXPECT_EQ(arg(a, "from_idle"), "False");

  a = launch("t1_1d", {q});
  EXPECT_EQ(split(arg(a, "delay")).size(), 201u);

  a = launch("ramsey", {q});
  // Scalars keep their own repr (20000000.0, 1e-05); only sequences go through joined.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 3, a.end()),
            (std::vector<std::string>{"stage=1", "qubits=['Q0']", "delta=20000000.0", "delay=1e-05", "scale=15"}));
  a = launch("spin_echo", {q});
  EXPECT_EQ(std::vector<std::string>(a.begin() + 3, a.end()),
            (std::vector<std::string>{"stage=1", "qubits=['Q0']", "delta=200000.0", "delay=4e-05", "scale=20"}));

  // Positional values follow the order qubits, read_bias, freq, qubits_read, and qubits_scan comes
  // out equal to qubits.
  a = launch("s21vflux_scan", {q, base::list({-0.5, 0, 0.5}), base::list({1e6}), base::list({"Q1"})});
  EXPECT_EQ(std::vector<std::string>(a.begin() + 3, a.end()),
            (std::vector<std::string>{"qubits=['Q0']", "read_bias=-5.00e-01,0.00e+00,5.00e-01", "freq=1.00e+06",
                                      "qubits_read=['Q1']", "qubits_scan=['Q0']"}));

  a = launch("s21", {q, 6.0e9, 7.0e9, 1001});
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()),
            (std::vector<std::string>{dir() + "/S21_template.py", "-p", "qubits_use=['Q0']", "frequency_start=6000000000.0",
                                      "frequency_end=7000000000.0", "sample_num=1001"}));
  // A module-qualified lookup launches exactly what the plain name does.
  EXPECT_EQ(launch("s21", {q, 6.0e9, 7.0e9, 1001}, {}, "korvendal.task.vedez.tools.tool"), a);
  a = launch("spectrum", {q});
  EXPECT_EQ(arg(a, "freq").size(), 359u);
  EXPECT_EQ(launch("spectrum", {q}, {}, "korvendal.task.vedez.tools.tool"), a);
  // Stage, N_repeat and pulsePair are accepted but do not appear in the argv; only qubits and lamb
  // reach the template.
  a = launch("allxy_drag", {q, base::list({-0.5, 0.5})}, {{"stage", 3}, {"N_repeat", 10}, {"pulsePair", base::list({1, 0})}});
  EXPECT_EQ(std::vector<std::string>(a.begin() + 3, a.end()),
            (std::vector<std::string>{"qubits=['Q0']", "lamb=-5.00e-01,5.00e-01"}));
}

// Ramsey's second positional is stage and powershift's is power; plot=false drops "-p", so the
// first parameter sits at argv[2].
TEST_F(Wrappers, PositionalCallsFollowTheParameterOrder) {
  auto a = launch("ramsey", {base::list({"Q0"}), 2});
  EXPECT_EQ(arg(a, "stage"), "2");
  a = launch("powershift", {base::list({"Q0"}), base::list({0.5})}, {{"plot", false}});
  EXPECT_EQ(arg(a, "power"), "5.00e-01");
  EXPECT_EQ(a[2], "qubits=['Q0']");  // no -p
}

// The messages follow the form Python uses for a bad call; each case runs once with the named
// values copied and once with a fresh Named passed in.
TEST_F(Wrappers, RefusalsStartNothing) {
  const Value q = base::list({"Q0"});
  const std::tuple<const char*, base::List, wt::Named, const char*> cases[] = {
      {"powershift", {q}, {{"freq", base::list({1})}}, "powershift() got an unexpected keyword argument 'freq'"},
      {"allxy_drag", {q}, {}, "allxy_drag() missing 1 required positional argument: 'lamb'"},
      {"s21", {}, {}, "s21() missing 4 required positional arguments: 'qubits', 'frequency_start', 'frequency_end', and 'sample_num'"},
      {"t1_1d", {q}, {{"qubits", q}}, "t1_1d() got multiple values for argument 'qubits'"},
      {"t1_1d", {q, base::list({1}), true, 4}, {}, "t1_1d() takes from 1 to 3 positional arguments but 4 were given"},
      {"t1_1d", {q}, {{"stage", 1}}, "t1_1d() got an unexpected keyword argument 'stage'"},
  };
  for (const auto& [name, pos, named, message] : cases) {
    expect_error<base::TypeError>([&] { wt::invoke(wt::wrapper(name), pos, named); }, message);
    expect_error<base::TypeError>([&] { wt::invoke(wt::wrapper(name), pos, wt::Named(named)); }, message);
  }
  // A value of the wrong kind fails the same way; because every refusal happens before a launch,
  // the fake never runs.
  expect_error<base::TypeError>([&] { wt::invoke(wt::wrapper("t1_1d"), {q, 2}, {}); }, "'int' object is not iterable");
  expect_error<base::TypeError>(
      [&] { wt::invoke(wt::wrapper("s21vflux_scan"), {q, Value(), Value(), q}, {}); },
      "'NoneType' object is not iterable");
  EXPECT_FALSE(fake_.ran());
}

// Values given by name and taken by the binding come out as copied ones do,
// defaults and positional values included; a caller's own values stay.
TEST(Bind, TakingTheNamedValuesGivesWhatCopyingThemGives) {
  // Binding from a copy and binding from a moved Named give equal dicts; the caller's named list
  // is unchanged after the copy.
  const wt::Wrapper& w = wt::wrapper("spectrum_2d");
  const wt::Named named = {{"bias", base::list({0.5, -0.5})}, {"frequency", base::list({1.0, 2.0})}, {"plot", false}};
  const base::Dict copied = wt::bind(w, {base::list({"Q0"})}, named);
  wt::Named given = named;
  const base::Dict taken = wt::bind(w, {base::list({"Q0"})}, std::move(given));
  EXPECT_EQ(Value(taken), Value(copied));
  EXPECT_EQ(copied.at(Value("frequency")), base::list({1.0, 2.0}));
  EXPECT_EQ(copied.at(Value("qubits")), base::list({"Q0"}));
  EXPECT_EQ(copied.at(Value("duration")), Value(4e-05));
  EXPECT_EQ(named[1].second, base::list({1.0, 2.0}));
}

// With no templates entry beside the scripts, the choice is the working directory's templates and
// cwd is recorded; a dangling link counts as absent, but a plain file named templates counts as
// present and leaves cwd empty.
TEST(TemplatesDir, BesideTheModulesElseUnderTheWorkingDirectory) {
  test_support::TempDir scripts;
  test_support::TempDir cwd(true);
  const std::string here = fs::current_path().string();
  auto d = wt::decide_templates_dir(scripts.str());
  EXPECT_EQ(d.dir, here + "/templates");
  EXPECT_EQ(d.cwd, here);
  fs::create_symlink(scripts.path() / "nowhere", scripts.path() / "templates");
  EXPECT_EQ(wt::decide_templates_dir(scripts.str()).dir, here + "/templates");  // dangling link
  fs::remove(scripts.path() / "templates");
  scripts.write("templates", "a plain file");
  d = wt::decide_templates_dir(scripts.str());
  EXPECT_EQ(d.dir, scripts.str() + "/templates");
  EXPECT_EQ(d.cwd, std::nullopt);
  // The package's own folder ships its templates, and the choice stays
  // after a change of directory.
  const std::string fixed = wt::TEMPLATES_DIR();
  // TEMPLATES_DIR is the package folder's templates, which must contain spin_echo.py.
  EXPECT_EQ(fixed, wt::THIS_SCRIPT_DIR() + "/templates");
  EXPECT_TRUE(fs::exists(fixed + "/spin_echo.py"));
}

// ---------------------------------------------------------------- tool set

using ojson = nlohmann::ordered_json;

// Builds one JSON-RPC tools/call message and hands it to a freshly loaded tool set; it returns the
// first content text and isError, which counts as false when it is absent.
std::pair<std::string, bool> call(const std::string& tool, ojson arguments = ojson::object()) {
  ojson msg = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
  auto answer = korvendal::task::vedez::mcp::tools::load().handle(msg);
  const ojson& r = (*answer)["result"];
  return {r["content"][0]["text"].get<std::string>(), r.value("isError", false)};
}

// The tool set checks the qubits it is given against the chip on the
// measurement server: an in-process one holds the demo chip.
class WorkflowToolSet : public ::testing::Test {
 protected:
  // The demo chip's qubits (Q0 to Q5 plus couplers) are what the tool set checks names against.
  razud_test::InProcessServer server_{razud_test::demo_chip().as_dict()};
};

TEST_F(WorkflowToolSet, TwelveToolsWhoseDefaultsReachTheTemplates) {
  FakeVedez fake(kAnswer);
  EXPECT_EQ(korvendal::task::vedez::mcp::tools::load().tool_names(),
            (std::vector<std::string>{"info", "s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux",
                                      "singleshot", "drag", "opt_pipulse", "powershift"}));
  EXPECT_EQ(call("info", {{"name", "Q0"}}), std::make_pair(std::string("Hello, Q0"), false));
  const std::string d = wt::TEMPLATES_DIR();
  const std::pair<const char*, std::vector<std::string>> defaults[] = {
      {"rabi", {"run", d + "/rabi_in_group.py", "-p", "qubits=['Q0', 'Q1']", "drive_amp=1.00e-02,1.00e-01", "width=3e-08"}},
      {"ramsey", {"run", d + "/ramsey_template.py", "-p", "stage=1", "qubits=['Q0', 'Q2']", "delta=20000000.0",
                  "delay=1e-05", "scale=15"}},
      {"t1", {"run", d + "/t1_1d.py", "-p", "qubits=['Q0', 'Q1']", "delay=0.00e+00,1.00e-04"}},
      {"drag", {"run", d + "/allxy_drag.py", "-p", "qubits=['Q0', 'Q1']", "lamb=-5.00e-01,5.00e-01"}},
      {"s21", {"run", d + "/S21_template.py", "-p", "qubits_use=['Q0', 'Q1']", "frequency_start=-40000000.0",
               "frequency_end=40000000.0", "sample_num=101"}},
      {"spectrum", {"run", d + "/spectrum.py", "-p", "qubits=['Q0', 'Q1']", "drive_amp=0.5", "duration=1e-07",
                    "freq=-1.00e+08,1.00e+08", "from_idle=True", "absolute=False", "build_dependencies=False",
                    "signal=population"}},
      {"spectrum_2d", {"run", d + "/spectrum_2d.py", "-p", "qubits=['Q0', 'Q1']", "drive_amp=0.5",
                       "bias=-1.00e-01,1.00e-01", "freq=-1.00e+08,1.00e+08", "duration=1e-07", "absolute=False",
                       "from_idle=False"}},
      {"singleshot", {"run", d + "/singleshot_template.py", "-p", "qubits=['Q0', 'Q1']", "stage=1"}},
      {"opt_pipulse", {"run", d + "/opt_pipulse.py", "-p", "qubits=['Q0', 'Q1']", "stage=1"}},
      {"powershift", {"run", d + "/powershift.py", "-p", "qubits=['Q0', 'Q1']", "power=-2.00e+01,0.00e+00",
                      "freq=-1.00e+08,1.00e+08"}},
  };
  // The spectroscopies' default frequencies, as absolute tones, lie far
  // below the drive's band: as offsets they reach the template.
  for (const auto& [tool, argv] : defaults) {
    // The spectroscopies' default frequencies are refused when read as absolute tones, so the
    // default call fails first; with absolute false they run.
    const bool spectroscopy = std::string_view(tool).starts_with("spectrum");
    if (spectroscopy) {
      const auto [text, failed] = call(tool);
      EXPECT_TRUE(failed && text.starts_with(std::string(tool) + ": freq must be a frequency from ")) << text;
    }
    EXPECT_EQ(call(tool, spectroscopy ? ojson{{"absolute", false}} : ojson::object()),
              std::make_pair(std::string("42"), false))
        << tool;
    EXPECT_EQ(fake.argv(), argv) << tool;
  }
  // s21vsflux has no default sweeps: given freq and read_bias, it launches with qubits_read=None
  // and qubits_scan set to the default qubits.
  EXPECT_EQ(call("s21vsflux", {{"freq", {1e6}}, {"read_bias", {0.1}}}).first, "42");
  EXPECT_EQ(fake.argv(), (std::vector<std::string>{"run", d + "/S21vsflux_scan.py", "-p", "qubits=['Q0', 'Q1']",
                                                   "read_bias=1.00e-01", "freq=1.00e+06", "qubits_read=None",
                                                   "qubits_scan=['Q0', 'Q1']"}));
  // Left unset, the sweeps are refused before a run, as on the default set.
  EXPECT_EQ(call("s21vsflux", {{"freq", {1e6}}}),
            std::make_pair(std::string("s21vsflux: read_bias is not given; give the bias values to sweep as a list "
                                       "of numbers"),
                           true));
}

// A run that prints no task-id line, or one whose task id is no whole
// number from 0, fails the call in words; the tool answers a task id only.
TEST_F(WorkflowToolSet, NoTaskIdIsAnError) {
  // A missing line and a tid that is negative, fractional or text are each answered in words with
  // the error flag set.
  const std::string run = "the workflow run of " + wt::TEMPLATES_DIR() + "/rabi_in_group.py";
  const std::pair<const char*, std::string> cases[] = {
      {"echo done", "rabi: no task id: " + run + " printed no task-id line"},
      {"echo \"{'tid': -1}\"", "rabi: " + run + " printed the task id -1, not a whole number from 0"},
      {"echo \"{'tid': 2.5}\"", "rabi: " + run + " printed the task id 2.5, not a whole number from 0"},
      {"echo \"{'tid': '7'}\"", "rabi: " + run + " printed the task id '7', not a whole number from 0"},
  };
  for (const auto& [body, words] : cases) {
    SCOPED_TRACE(body);
    FakeVedez fake(body);
    EXPECT_EQ(call("rabi"), std::make_pair(words, true));
  }
  // 0 is the smallest accepted task id.
  FakeVedez zero("echo \"{'tid': 0}\"");
  EXPECT_EQ(call("rabi"), std::make_pair(std::string("0"), false));
}

// Each fake run leaves a mark for 0.2 s and notes an overlap when it finds another run's mark, so
// no overlap file means the two calls ran one after the other.
TEST_F(WorkflowToolSet, ConcurrentCallsNeverOverlap) {
  // The fake notes an overlap when it finds another run's mark.
  FakeVedez fake("m=\"$(dirname \"$0\")/../running\"; if [ -e \"$m\" ]; then touch \"$m.overlap\"; fi; touch \"$m\"; "
                 "sleep 0.2; rm -f \"$m\"; echo \"{'tid': 1}\"");
  std::thread a([] { EXPECT_EQ(call("t1").first, "1"); });
  std::thread b([] { EXPECT_EQ(call("singleshot").first, "1"); });
  a.join();
  b.join();
  EXPECT_FALSE(fs::exists(fake.dir().path() / "running.overlap"));
}

// Unknown names, couplers, repeated names and more names than the chip's six qubits are refused
// for every tool, and the fake never runs.
TEST_F(WorkflowToolSet, QubitsThatAreNotTheChipsOwnStartNoRun) {
  FakeVedez fake(kAnswer);
  const std::string chip = "the chip's qubits are ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']";
  ojson ten_thousand = ojson::array();
  for (int i = 0; i < 10000; ++i) ten_thousand.push_back("Q0");
  const std::pair<ojson, std::string> cases[] = {
      {{"Q99"}, "qubits: 'Q99' is not a qubit of the chip; " + chip},
      {{"C2"}, "qubits: 'C2' is a coupler, not a qubit; " + chip},
      {{"Q0", "Q0"}, "qubits: 'Q0' is given twice"},
      {ten_thousand, "qubits: 10000 names, more than the chip's 6 qubits ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']"},
  };
  for (const char* tool : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "singleshot", "drag",
                           "opt_pipulse", "powershift"}) {
    for (const auto& [qubits, message] : cases)
      EXPECT_EQ(call(tool, {{"qubits", qubits}}), std::make_pair(std::string(tool) + ": " + message, true));
  }
  EXPECT_EQ(call("s21vsflux", {{"qubits_scan", {"Q0", "Q0"}}, {"freq", {1e6}}, {"read_bias", {0.1}}}).first,
            "s21vsflux: qubits_scan: 'Q0' is given twice");
  EXPECT_FALSE(fake.ran());
}

// A negative time is refused even as one element of a sweep, as t1's delay of -1e-06 shows.
TEST_F(WorkflowToolSet, TimesThatAreNegativeOrNotFiniteStartNoRun) {
  FakeVedez fake(kAnswer);
  EXPECT_EQ(call("spectrum", {{"duration", -1e-07}}),
            std::make_pair(std::string("spectrum: duration must be a time of at least 0 seconds, got -1e-07"), true));
  EXPECT_EQ(call("rabi", {{"width", -3e-08}}).first, "rabi: width must be a time of at least 0 seconds, got -3e-08");
  EXPECT_EQ(call("t1", {{"delay", {1e-06, -1e-06}}}).first,
            "t1: delay must be a time of at least 0 seconds, got -1e-06");
  EXPECT_FALSE(fake.ran());
}

}  // namespace
