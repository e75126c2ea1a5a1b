// Errors in the experiment tool's own words: the translation of template,
// builder and measurement-system texts, and every error of the shared case
// table as the default tool set answers it (the workflow set answers the
// same table in tests/korvendal/task/vedez/mcp/).
#include "korvendal/task/mcp/tool_words.hpp"

#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "platform/vedez/template.hpp"
#include "support/expect.hpp"
#include "support/tool_error_cases.hpp"

namespace {

using korvendal::task::mcp::in_tool_words;
using korvendal::task::mcp::raise_in_tool_words;
using ojson = nlohmann::ordered_json;
using template_test::TemplateTest;

TEST(ToolWords, TextsOfTheTemplateTheBuilderAndTheMeasurementSystemLeadWithTheToolAndItsArgument) {
  const std::string run = " (ValueError in calibrate; vedez run S21_template.py exited with status 1 without a "
                          "task-id line)";
  const struct {
    const char* tool;
    std::string text, said;
  } cases[] = {
      // The module goes, the template variable becomes the argument it came from.
      {"s21", "S21_template: sample_num must not be negative, got -3",
       "s21: frequency_sample_num must not be negative, got -3"},
      {"s21", "S21_template: qubits_use must be a sequence of element names, not NoneType None",
       "s21: qubits must be a sequence of element names, not NoneType None"},
      {"s21vsflux", "S21vsflux_scan: qubits must be a sequence of element names, not int 3",
       "s21vsflux: qubits_scan must be a sequence of element names, not int 3"},
      // A whole word only: qubits_read is a variable of its own.
      {"s21vsflux", "circuit_readfreq: qubits_read is empty: the delay statement needs a first read qubit",
       "s21vsflux: qubits_read is empty: the delay statement needs a first read qubit"},
      {"delta", "circuit_opt_delta: qubits is empty, so no qubit carries the opening delay",
       "delta: qubits is empty, so no qubit carries the opening delay"},
      // The workflow run's account after the cause stays.
      {"s21", "S21_template: sample_num must not be negative, got -3" + run,
       "s21: frequency_sample_num must not be negative, got -3" + run},
      // Texts that lead with the variable (full scale) get the tool in front.
      {"drag", "lamb = -0.5 drives the drive channel of Q0 beyond full scale.",
       "drag: lamb = -0.5 drives the drive channel of Q0 beyond full scale."},
      // A variable named later in the launcher's and the program's texts.
      {"rabi",
       "the template variable drive_amp is 200005 bytes as a key=value argument, more than one command-line "
       "argument can hold (131071)",
       "rabi: drive_amp is 200005 bytes as a key=value argument, more than one command-line argument can hold "
       "(131071)"},
      {"spectrum", "Invalid argument format: signal=a. Expected format is key=value.",
       "spectrum: signal: Invalid argument format: signal=a. Expected format is key=value."},
      // What the measurement system says of the recipe names the argument behind it.
      {"spectrum", "unknown signal 'x': the simulated instruments measure ...",
       "spectrum: signal: unknown signal 'x': the simulated instruments measure ..."},
      {"spectrum", "File not found: templates/S21_template.py (FileNotFoundError; vedez run spectrum.py ...)",
       "spectrum: build_dependencies: File not found: templates/S21_template.py (FileNotFoundError; vedez run "
       "spectrum.py ...)"},
      // Nothing to name: the tool leads alone.
      {"ramsey", "ramsey_template: something else", "ramsey: something else"},
      {"rabi", "no task id: the workflow run of /x/rabi_in_group.py printed no task-id line",
       "rabi: no task id: the workflow run of /x/rabi_in_group.py printed no task-id line"},
      {"rabi", "qubit 'Q9' is not a qubit of the chip", "rabi: qubit 'Q9' is not a qubit of the chip"},
      {"hello", "S21_template: sample_num is odd", "hello: S21_template: sample_num is odd"},
      // Already the tool's own words (the tool's name may be its module's).
      {"t1", "t1: delay must be a time of at least 0 seconds, got -1", "t1: delay must be a time of at least 0 "
                                                                       "seconds, got -1"},
      {"spectrum", "spectrum: signal must be the name of a signal such as 'population', not int 1",
       "spectrum: signal must be the name of a signal such as 'population', not int 1"},
      {"s21", "", "s21: "},
  };
  for (const auto& c : cases) EXPECT_EQ(in_tool_words(c.tool, c.text), c.said) << c.text;
}

TEST(ToolWords, TheErrorIsRaisedAgainOfItsKind) {
  test_support::expect_error<base::ValueError>(
      [] { raise_in_tool_words("s21", base::ValueError("S21_template: sample_num must not be negative, got -3")); },
      "s21: frequency_sample_num must not be negative, got -3");
  test_support::expect_error<base::FileNotFoundError>(
      [] { raise_in_tool_words("rabi", base::FileNotFoundError("no such file")); }, "rabi: no such file");
  // A kind of its own is raised as the base kind it derives from.
  try {
    raise_in_tool_words("ramsey", platform::vedez::TemplateKeyError("delta"));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.kind(), "KeyError");
    EXPECT_EQ(e.message(), "ramsey: delta");
  }
  // A cancellation passes as it is.
  test_support::expect_error<base::CancelledError>(
      [] { raise_in_tool_words("rabi", base::CancelledError("the user gave up")); }, "the user gave up");
}

// Every variable a row names is one its template declares.
TEST_F(TemplateTest, EveryVariableOfTheToolWordsIsOneItsTemplateDeclares) {
  korvendal::razud_tools::load_package();
  for (const auto& row : korvendal::task::mcp::tool_words()) {
    const auto& t = load(std::string(row.speakers.front()));
    for (const auto& [variable, argument] : row.variables)
      EXPECT_TRUE(t.has_var(variable)) << row.tool << " " << variable;
  }
}

class DefaultToolErrors : public TemplateTest {
 protected:
  void SetUp() override {
    TemplateTest::SetUp();
    korvendal::task::mcp::tools::load();
    korvendal::razud_tools::load_package();
  }

  std::pair<std::string, bool> call(const std::string& tool, const ojson& arguments) {
    const ojson msg = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    const auto answer = korvendal::task::mcp::tools::load().handle(msg);
    const ojson& r = (*answer)["result"];
    return {r["content"][0]["text"].get<std::string>(), r.value("isError", false)};
  }
};

TEST_F(DefaultToolErrors, EveryErrorOfTheTableLeadsWithTheToolAndItsArgument) {
  for (const auto& c : tool_errors::cases()) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    server().reset_test();
    const auto [text, is_error] = call(c.tool, c.arguments);
    EXPECT_TRUE(is_error);
    if (c.whole)
      EXPECT_EQ(text, c.text);
    else
      EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    // Refused before its task: none began.
    if (!c.run) {
      for (const auto& call : server().calls()) EXPECT_NE(call.items()[0], base::Value("task_begin"));
    }
  }
}

}  // namespace
