/*
 * Tests workflow files, whose only statements are NAME = LITERAL, NAME = VAR(LITERAL) and NAME =
 * builtin('dotted.name'). exec_workflow parses the text and binds each name in a module. It marks
 * VAR names as template variables, lets injected values replace VAR defaults, and resolves builtin
 * references against the table that add_builtin fills. inject_mapping writes each value's repr
 * into the matching VAR and returns the new text together with the stable hash of the mapping's
 * repr; decode_mapping reads the VAR values back from such text. Reports are saved under a data
 * directory and loaded again by workflow name.
 */
#include "platform/vedez/workflow_file.hpp"

#include <gtest/gtest.h>

#include "base/literal.hpp"
#include "base/text.hpp"
#include <cmath>
#include "platform/vedez/builtins.hpp"
#include "platform/vedez/storage.hpp"
#include "platform/vedez/template.hpp"
#include "support/expect.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace pv = platform::vedez;
using base::Value;

// The three VAR statements make the template variables, and sweep's default spans three lines.
// inject_mapping keeps the first comment line but drops the trailing comment on the qubits line.
const char* kTemplate =
    "# a template\n"
    "qubits = VAR(['Q0', 'Q1'])  # the qubits\n"
    "stage = VAR(1)\n"
    "sweep = VAR([\n"
    "    1, 2,\n"
    "])\n"
    "name = 'rabi'\n"
    "calibrate = builtin('test.echo_stage')\n";

class WorkflowFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered again before every test. The builtin returns the module's current 'stage', which
    // shows whether an injected value reached the module.
    pv::add_builtin({"test.echo_stage", {}, [](pv::Module& m, const base::List&) { return m.get("stage"); }});
  }
};

TEST_F(WorkflowFileTest, RunsStatementsIntoAModule) {
  // 'workflows.t' is the module name used in attribute errors; 't.py' is the file name used in
  // syntax errors.
  auto m = pv::exec_workflow(kTemplate, "workflows.t", "t.py");
  EXPECT_EQ(m->get("qubits"), base::list({"Q0", "Q1"}));
  EXPECT_EQ(m->get("sweep"), base::list({1, 2}));
  EXPECT_EQ(m->get("name"), Value("rabi"));
  // Only VAR names are template variables, listed in file order; 'name' and 'calibrate' are plain
  // bindings.
  EXPECT_EQ(m->template_variables(), (std::vector<std::string>{"qubits", "stage", "sweep"}));
  // Calling the builtin runs test.echo_stage, which reads stage's default 1.
  EXPECT_EQ(pv::call(m->get("calibrate")), Value(1));
  // find gives null for an unbound name, where get throws.
  EXPECT_EQ(m->find("check"), nullptr);
  m->set("check", Value());
  ASSERT_NE(m->find("check"), nullptr);  // none is not absence
  test_support::expect_error<base::AttributeError>([&] { m->get("depends"); },
                                                   "module 'workflows.t' has no attribute 'depends'");
}

TEST_F(WorkflowFileTest, InjectedValuesWinAlsoWhenFalsy) {
  // Both values are falsy (0 and an empty list). They still replace the defaults, so presence
  // decides and truth does not.
  const base::Dict inject{{Value("stage"), Value(0)}, {Value("qubits"), Value(base::List{})}};
  auto m = pv::exec_workflow(kTemplate, "workflows.t", "t.py", &inject);
  EXPECT_EQ(m->get("stage"), Value(0));
  EXPECT_EQ(m->get("qubits"), Value(base::List{}));
  // The builtin sees the injected stage 0, not the default 1.
  EXPECT_EQ(pv::call(m->get("calibrate")), Value(0));
}

TEST_F(WorkflowFileTest, AnythingElseIsASyntaxErrorNamingFileAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"x = 1\nimport os\n", "t.py, line 2: expected NAME = LITERAL, NAME = VAR(LITERAL) or NAME = builtin('dotted.name')"},
      {"x == 1\n", "t.py, line 1: expected NAME = LITERAL, NAME = VAR(LITERAL) or NAME = builtin('dotted.name')"},
      {"\n\nx = \n", "t.py, line 3: nothing after '='"},
      {"x = VAR()\n", "t.py, line 1: VAR() needs one literal argument"},
      {"x = builtin(3)\n", "t.py, line 1: builtin() takes the dotted name of a system function as a text"},
  };
  for (const auto& [text, message] : cases) {
    test_support::expect_error<base::SyntaxError>([&] { pv::parse_workflow(text, "t.py"); }, message);
  }
  // Only the start of this message is checked, through the containing match.
  test_support::expect_error_containing<base::SyntaxError>([&] { pv::parse_workflow("x = os.getcwd()\n", "t.py"); },
                                                           "t.py, line 1: not a literal");
  // An unknown builtin name gets past parsing and fails at execution with ImportError.
  test_support::expect_error<base::ImportError>([&] { pv::exec_workflow("f = builtin('no.such')\n", "m", "t.py"); },
                                                "t.py, line 1: no builtin named 'no.such'");
}

TEST(InjectMapping, WritesValuesAsReprIntoTheDefaults) {
  const Value mapping = base::dict({{"stage", 0}, {"qubits", base::list({"it's"})}, {"sweep", base::tuple({1.5})}});
  // Values go in as their repr. A text holding a single quote is written in double quotes, and a
  // one-element tuple keeps its trailing comma.
  const auto [content, hash] = pv::inject_mapping(kTemplate, mapping, "templates/t.py");
  EXPECT_EQ(content,
            "# a template\n"
            "qubits = VAR([\"it's\"])\n"
            "stage = VAR(0)\n"
            "sweep = VAR((1.5,))\n"
            "name = 'rabi'\n"
            "calibrate = builtin('test.echo_stage')\n");
  // The hash is stable_hash of the whole mapping's repr, written as 16 characters.
  EXPECT_EQ(hash, pv::stable_hash(base::repr(mapping)));
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(pv::stable_hash(""), "cbf29ce484222325");
  // Only the VAR values come back, keyed by name in template order; 'name' and 'calibrate' are not
  // among them.
  EXPECT_EQ(Value(pv::decode_mapping(content)).repr(), "{'qubits': [\"it's\"], 'stage': 0, 'sweep': (1.5,)}");
}

// Ellipsis goes in as its literal "...", bytes and big ints as their repr;
// the instance reads back the same values.
TEST(InjectMapping, EllipsisBytesAndBigIntsReadBack) {
  // The bytes hold a NUL and a single quote, and the integer is far beyond 64 bits; both must
  // survive the trip through text.
  const Value mapping = base::dict({{"stage", base::list({Value(base::kEllipsis), Value(base::Bytes{std::string("\0'", 2)})})},
                                    {"sweep", base::literal_eval("(-1267650600228229401496703205376,)")}});
  const auto [content, hash] = pv::inject_mapping(kTemplate, mapping, "templates/t.py");
  // The bytes repr switches to double quotes because of the quote inside, and the NUL is escaped
  // as \x00.
  EXPECT_NE(content.find("stage = VAR([..., b\"\\x00'\"])\n"), std::string::npos) << content;
  EXPECT_NE(content.find("sweep = VAR((-1267650600228229401496703205376,))\n"), std::string::npos) << content;
  const base::Dict back = pv::decode_mapping(content);
  EXPECT_EQ(back.at(Value("stage")), mapping["stage"]);
  EXPECT_EQ(back.at(Value("sweep")), mapping["sweep"]);
  EXPECT_EQ(hash, pv::stable_hash(base::repr(mapping)));
}

TEST(InjectMapping, RefusesUnknownNamesAndUnreadableValues) {
  // 'name' is bound in the template but is not a VAR, so it cannot be injected.
  test_support::expect_error<pv::TemplateKeyError>(
      [] { pv::inject_mapping(kTemplate, base::dict({{"name", 1}}), "t.py"); },
      "template t.py has no variable 'name'");
  // The repr of nan cannot be read back as a literal, so it is refused before any text is written.
  test_support::expect_error<pv::TemplateTypeError>(
      [] { pv::inject_mapping(kTemplate, base::dict({{"stage", Value(std::nan(""))}}), "t.py"); },
      "template variable 'stage' cannot hold float nan: its printed form is not a literal");
  pv::TemplateKeyError e("x");
  // reword replaces the text that what() returns.
  e.reword("y");
  EXPECT_STREQ(e.what(), "y");
}

TEST(Reports, RoundTripThroughTheDataDirectory) {
  test_support::TempDir dir;
  pv::Report r;
  r.workflow = "templates/a b.py";
  // The data holds an Ellipsis and a non-UTF-8 byte, and the parameters hold an integer beyond 64
  // bits; all of them must come back equal.
  r.data = base::tuple({1, "x", base::Value(base::kEllipsis), base::Value(base::Bytes{"\xff"})});
  r.parameters = base::dict({{"Q0.f", 5e9}, {"n", base::literal_eval("-1267650600228229401496703205376")}});
  r.state = "Outdated";
  pv::save_report(dir.str(), r);
  // The report file is the workflow name percent-encoded ('/' as %2F, space as %20) plus .json,
  // under reports/.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "reports/templates%2Fa%20b.py.json"));
  auto back = pv::load_report(dir.str(), "templates/a b.py");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, r.data);
  EXPECT_EQ(back->parameters, r.parameters);
  EXPECT_EQ(back->state, "Outdated");
  // A workflow with no saved report gives null rather than an error.
  EXPECT_EQ(pv::load_report(dir.str(), "other.py"), nullptr);
}

}  // namespace
