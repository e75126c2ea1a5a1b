// Python functions as MCP tools: decorator forms, schemas drawn from
// signatures, calls and their errors.
#include <gtest/gtest.h>

#include <pybind11/eval.h>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "korvendal/package.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/python/tools.hpp"

namespace kp = korvendal::python;
namespace py = pybind11;
using platform::mcp::Type;

namespace {

// Runs code in a fresh namespace that has `korvendal` imported and a fresh
// server object `s`; returns the namespace.
py::dict run(const std::string& code) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  // The yaml path is embedded as the Python repr of a string, so any quotes or backslashes in the
  // path stay a valid literal.
  py::exec("import korvendal\ns = korvendal.MCPServer(yaml_path=" +
               py::repr(py::str(korvendal::tools_yaml_path())).cast<std::string>() + ")\n",
           scope);
  // The test's code runs in the same globals, so it can use s and korvendal.
  py::exec(code, scope);
  return scope;
}

// No name and no description are given, so both are taken from the function itself: its __name__
// and its docstring.
platform::mcp::ToolSpec spec_of(const py::dict& scope, const char* fn) {
  return kp::tool_from_python(scope[fn], std::nullopt, std::nullopt);
}

// Builds a JSON-RPC tools/call request for the named tool and returns the member "result" of the
// server's answer.
nlohmann::ordered_json call(platform::mcp::Server& server, const std::string& name,
                            nlohmann::ordered_json args) {
  nlohmann::ordered_json msg = {{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", {{"name", name}, {"arguments", std::move(args)}}}};
  // Releasing the GIL lets the tool's Python code take the GIL itself, as it would from a server
  // thread. The caller's GIL is taken back when release goes out of scope.
  py::gil_scoped_release release;  // the framework calls the tool as a server thread would
  return server.handle(msg).value()["result"];
}

}  // namespace

TEST(PythonTools, AnnotationsGiveDeclaredTypes) {
  kp::Gil gil;
  py::dict scope = run(R"(
import typing
from typing import Optional, List, Dict, Annotated
def f(a: str, b: int, c: float, d: bool, e: list[str], g: list[float], h: list[int],
      i: list, j: dict, k: Optional[int] = None, l: float | None = None, m=3,
      n: List[str] = None, o: Dict[str, int] = None, p: typing.Any = 1,
      q: Annotated[float, "GHz"] = 1.0, r: tuple = (), s: "list[int]" = None,
      t: Optional[list[str]] = None, u: int | str = 0, v: list[dict] = None):
    pass
)");
  auto spec = spec_of(scope, "f");
  const std::pair<const char*, Type> expected[] = {
      {"a", Type::Text},     {"b", Type::Integer},  {"c", Type::Real},     {"d", Type::Bool},
      {"e", Type::ListText}, {"g", Type::ListReal}, {"h", Type::ListInt},  {"i", Type::List},
      {"j", Type::Dict},     {"k", Type::Integer},  {"l", Type::Real},     {"m", Type::Any},
      {"n", Type::ListText}, {"o", Type::Dict},     {"p", Type::Any},      {"q", Type::Real},
      {"r", Type::Any},      {"s", Type::ListInt},  {"t", Type::ListText}, {"u", Type::Any},
      {"v", Type::List},
  };
  // The counts must match so that the loop compares parameters by position, in declaration order.
  ASSERT_EQ(spec.params.size(), std::size(expected));
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(spec.params[i].name, expected[i].first);
    EXPECT_EQ(spec.params[i].type, expected[i].second);
  }
  EXPECT_EQ(spec.name, "f");
}

// Defaults become values shown in Python's repr, a None default is a none value, and the return
// annotation str sets the result to Text. The docstring's indentation is removed from its second
// paragraph.
TEST(PythonTools, DefaultsAndResultTypeComeFromTheSignature) {
  kp::Gil gil;
  py::dict scope = run(R"(
def f(qubits: list[str] = ["Q0", "Q1"], delay: list[float] = [0, 0.0001], n: int = 101,
      flag: bool = True, read: list[str] | None = None, name: str = "") -> str:
    """Measures something.

    More text."""
)");
  auto spec = spec_of(scope, "f");
  ASSERT_EQ(spec.params.size(), 6u);
  // The integer 0 inside a list[float] default stays the integer 0 rather than becoming 0.0.
  EXPECT_EQ(spec.params[0].default_value->repr(), "['Q0', 'Q1']");
  EXPECT_EQ(spec.params[1].default_value->repr(), "[0, 0.0001]");
  EXPECT_EQ(spec.params[2].default_value->repr(), "101");
  EXPECT_EQ(spec.params[3].default_value->repr(), "True");
  EXPECT_TRUE(spec.params[4].default_value->is_none());
  EXPECT_EQ(spec.params[5].default_value->repr(), "''");
  EXPECT_EQ(spec.result, Type::Text);
  EXPECT_EQ(spec.description, "Measures something.\n\nMore text.");
}

// Four decorator forms: bare, called with no arguments, with keyword name and description, and
// with a positional name. Each form returns the function itself, so direct calls still work, and
// the server lists the tools in registration order under their given names.
TEST(PythonTools, DecoratorFormsRegisterAndKeepThePlainFunction) {
  kp::Gil gil;
  py::dict scope = run(R"(
@s.tool
def bare(x: int) -> int:
    return x + 1

@s.tool()
def called() -> str:
    return "c"

@s.tool(name="renamed", description="Given text.")
def original() -> str:
    return "r"

@s.tool("by_position")
def positional_name() -> str:
    return "p"

plain = (bare(1), called(), original(), positional_name())
)");
  EXPECT_EQ(py::repr(scope["plain"]).cast<std::string>(), "(2, 'c', 'r', 'p')");
  auto server = kp::server_of(scope["s"]);
  EXPECT_EQ(server->tool_names(),
            (std::vector<std::string>{"bare", "called", "renamed", "by_position"}));
}

// handle is called here while the Gil is held, unlike call(). The schema gives b its default of 2,
// and only a, which has no default, is required. An explicit description wins over the docstring.
TEST(PythonTools, ToolsListShowsSchemasAndDescriptions) {
  kp::Gil gil;
  py::dict scope = run(R"(
@s.tool
def add(a: int, b: int = 2) -> int:
    """Adds two integers."""
    return a + b

@s.tool(description="Explicit.")
def described(x: str | None = None):
    "Docstring loses to the explicit text."
)");
  auto server = kp::server_of(scope["s"]);
  nlohmann::ordered_json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  auto tools = server->handle(msg).value()["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["description"], "Adds two integers.");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["a"]["type"], "integer");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["b"]["default"], 2);
  EXPECT_EQ(tools[0]["inputSchema"]["required"], nlohmann::ordered_json::array({"a"}));
  EXPECT_EQ(tools[1]["description"], "Explicit.");
}

// kinds has positional-only parameters (those before /) and a keyword-only one, and arguments sent
// by name reach both kinds. A result is answered as text: the returned repr string, "None" for no
// result, and the str() of an object such as Fraction(1, 3). An exception gives isError true with
// its str() as the text.
TEST(PythonTools, CallsHandArgumentsAndAnswers) {
  kp::Gil gil;
  py::dict scope = run(R"(
import fractions

@s.tool
def kinds(a: int, b: float, c: list[float], d=None, /, e: dict = {}, *, f: bool = False):
    return repr((a, b, c, d, e, f))

@s.tool
def nothing() -> None:
    pass

@s.tool
def odd():
    return fractions.Fraction(1, 3)

@s.tool
def fails(which: str):
    if which == "value":
        raise ValueError("Not a qubit name: 'X'")
    if which == "own":
        class CalibrationFailed(Exception):
            pass
        raise CalibrationFailed("T1 fit did not converge")
    raise KeyError("Q9")
)");
  auto server = kp::server_of(scope["s"]);
  struct Case {
    const char* tool;
    nlohmann::ordered_json args;
    const char* text;
    bool is_error;
  };
  // The first case passes the integer 2 to the float parameter b, and the repr shows it arrives as
  // 2. The second omits d, e and f, so their defaults appear.
  const Case cases[] = {
      {"kinds", {{"a", 1}, {"b", 2}, {"c", {0, 0.5}}, {"d", "x"}, {"f", true}},
       "(1, 2, [0, 0.5], 'x', {}, True)", false},
      {"kinds", {{"a", 1}, {"b", 2.5}, {"c", nlohmann::ordered_json::array()}},
       "(1, 2.5, [], None, {}, False)", false},
      {"nothing", nlohmann::ordered_json::object(), "None", false},
      {"odd", nlohmann::ordered_json::object(), "1/3", false},
      {"fails", {{"which", "value"}}, "Not a qubit name: 'X'", true},
      {"fails", {{"which", "own"}}, "T1 fit did not converge", true},
      {"fails", {{"which", "key"}}, "'Q9'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = call(*server, c.tool, c.args);
    EXPECT_EQ(result["content"][0]["text"], c.text);
    EXPECT_EQ(result["isError"], c.is_error);
  }
}

// A Python tool's int parameters take integers of any size: the tool gets
// Python ints with every digit.
TEST(PythonTools, IntArgumentsOfAnySizeArrivePythonIntsExactly) {
  // Worked example: n is minus 400 nines, so n + 1 is minus 399 nines followed by 8.
  // 18446744073709551616 is 2**64, one past the largest unsigned 64-bit value. A big integer given
  // to the float parameter x still arrives as a Python int.
  kp::Gil gil;
  py::dict scope = run(R"(
@s.tool
def big(n: int, more: list[int] = [], x: float = 0.0):
    return f"{type(n).__name__} {n + 1} {more!r} {type(x).__name__} {x}"
)");
  auto server = kp::server_of(scope["s"]);
  const std::string digits(400, '9');
  const auto result = call(*server, "big",
                           {{"n", base::json_big_int("-" + digits)},
                            {"more", {base::json_big_int("18446744073709551616"), 3}},
                            {"x", base::json_big_int("123456789012345678901234567890")}});
  EXPECT_EQ(result["content"][0]["text"],
            "int -" + std::string(399, '9') + "8 [18446744073709551616, 3] int 123456789012345678901234567890");
  EXPECT_EQ(result["isError"], false);
}

// Each snippet is executed inside a Python try, so the Python exception's class name and text are
// captured. A null message checks the kind only, as for functools.partial and for a second tool
// registered under an existing name.
TEST(PythonTools, RegistrationErrorsNameTheProblem) {
  kp::Gil gil;
  struct Case {
    const char* code;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"@s.tool\ndef v(*args): pass\n", "TypeError",
       "tool 'v': variable parameter 'args' cannot be declared to clients; give the tool named "
       "parameters"},
      {"@s.tool\ndef k(x, **kw): pass\n", "TypeError",
       "tool 'k': variable parameter 'kw' cannot be declared to clients; give the tool named "
       "parameters"},
      {"@s.tool\ndef d(x=object()): pass\n", "TypeError",
       "tool 'd': the default of parameter 'x' cannot be offered to clients: cannot convert a "
       "Python object of type 'object' to a value"},
      {"s.tool(42)\n", "TypeError", "cannot register 42 as a tool: it is not callable"},
      {"import functools\ns.tool(functools.partial(print))\n", "TypeError", nullptr},
      {"@s.tool\ndef same(): pass\n@s.tool(name='same')\ndef other(): pass\n", "ValueError",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The repr of the snippet is a valid Python string literal, ready to be spliced into
    // exec(...).
    std::string code = py::repr(py::str(c.code)).cast<std::string>();
    // exec is given globals(), so the snippet sees s.
    py::dict scope = run("error = None\ntry:\n    exec(" + code +
                         ", globals())\nexcept Exception as e:\n"
                         "    error = (type(e).__name__, str(e))\n");
    py::object error = scope["error"];
    ASSERT_FALSE(error.is_none());
    EXPECT_EQ(error[py::int_(0)].cast<std::string>(), c.kind);
    if (c.message) {
      EXPECT_EQ(error[py::int_(1)].cast<std::string>(), c.message);
    }
  }
}

// Each MCPServer object keeps its own tool list. t, built without yaml_path, still reports
// tools_yaml_path(), and server_of refuses an object that is not a server with base::TypeError.
TEST(PythonTools, ServerObjectsAreIndependent) {
  kp::Gil gil;
  py::dict scope = run(R"(
t = korvendal.MCPServer()
@s.tool
def only_on_s(): pass
)");
  EXPECT_EQ(kp::server_of(scope["s"])->tool_names(), std::vector<std::string>{"only_on_s"});
  EXPECT_TRUE(kp::server_of(scope["t"])->tool_names().empty());
  EXPECT_EQ(py::str(scope["t"].attr("yaml_path")).cast<std::string>(), korvendal::tools_yaml_path());
  EXPECT_THROW(kp::server_of(py::int_(1)), base::TypeError);
}
