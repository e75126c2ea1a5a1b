// Value <-> Python conversions, both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/errors.hpp"
#include "base/value.hpp"
#include <pybind11/eval.h>

#include "korvendal/python/interpreter.hpp"

namespace kp = korvendal::python;
namespace py = pybind11;

namespace {

// Evaluates a Python expression. The caller must hold the GIL, so each test takes a kp::Gil first.
py::object eval(const std::string& expr) { return py::eval(expr); }

std::string py_repr(const py::handle& o) { return py::repr(o).cast<std::string>(); }

// A Value whose handle is not data.
struct Probe : base::Object {
  // Probe's repr is what Python prints for the wrapped handle, as the handle test shows.
  std::string type_name() const override { return "Probe"; }
  std::string repr() const override { return "<Probe>"; }
};

// Each expression is chosen so that its Python repr equals itself, letting one string check the
// value's repr and the round trip.
struct Case {
  const char* python;  // Python expression and its repr
  base::Kind kind;
};

}  // namespace

TEST(Convert, FromPythonKeepsKindsAndForms) {
  // Covers the smallest 64-bit int staying Int, non-ASCII text, the empty tuple and one-element
  // tuple, dict keys that are not strings, and nested containers.
  const Case cases[] = {
      {"None", base::Kind::None},
      {"True", base::Kind::Bool},
      {"1", base::Kind::Int},
      {"-9223372036854775808", base::Kind::Int},
      {"1.0", base::Kind::Real},
      {"1e-05", base::Kind::Real},
      {"(1+2j)", base::Kind::Complex},
      {"'Q0'", base::Kind::Text},
      {"'ü 中'", base::Kind::Text},
      {"[1, 2.0, True, None]", base::Kind::List},
      {"(1,)", base::Kind::Tuple},
      {"()", base::Kind::Tuple},
      {"{'b': 1, 'a': [0, 0.0001]}", base::Kind::Dict},
      {"{1: 'x', (1, 2): None}", base::Kind::Dict},
      {"{'q': {'Q0': (1, [2, {'z': 3.5}])}}", base::Kind::Dict},
  };
  // The GIL is held for the whole test, because Python objects are made and released in every
  // step.
  kp::Gil gil;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    base::Value v = kp::from_python(eval(c.python));
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.repr(), c.python);
    // And back: Python sees the same object form.
    EXPECT_EQ(py_repr(kp::to_python(v)), c.python);
  }
}

TEST(Convert, ToPythonMakesTheMatchingTypes) {
  kp::Gil gil;
  py::dict scope;
  // The dict's insertion order carries over into Python. Value() becomes None and a Set becomes a
  // set.
  scope["v"] = kp::to_python(base::dict({{"i", 1},
                                         {"r", 1.0},
                                         {"b", true},
                                         {"t", base::tuple({"Q0"})},
                                         {"l", base::list({})},
                                         {"n", base::Value()},
                                         {"s", base::Value(base::Set{1, 2})}}));
  py::exec(R"(
types = [type(x).__name__ for x in v.values()]
keys = list(v)
)",
           scope);
  EXPECT_EQ(py_repr(scope["types"]),
            "['int', 'float', 'bool', 'tuple', 'list', 'NoneType', 'set']");
  EXPECT_EQ(py_repr(scope["keys"]), "['i', 'r', 'b', 't', 'l', 'n', 's']");
}

TEST(Convert, ArraysBecomeNestedLists) {
  kp::Gil gil;
  // A 2x2 array becomes a list of two rows. Integer elements stay ints.
  auto a = base::Array::real({1.0, 2.0, 3.0, 4.0}, {2, 2});
  EXPECT_EQ(py_repr(kp::to_python(base::Value(a))), "[[1.0, 2.0], [3.0, 4.0]]");
  auto i = base::Array::integer({5, 6});
  EXPECT_EQ(py_repr(kp::to_python(base::Value(i))), "[5, 6]");
}

TEST(Convert, HandlesTravelThroughPythonUnchanged) {
  kp::Gil gil;
  auto probe = std::make_shared<Probe>();
  // The Probe goes into Python inside a list and comes back as the very same object, which is
  // checked by comparing pointers.
  py::object o = kp::to_python(base::Value(base::list({base::Value(probe)})));
  EXPECT_EQ(py_repr(o), "[<Probe>]");
  base::Value back = kp::from_python(o);
  EXPECT_EQ(back.at(0).as<Probe>().get(), probe.get());
}

TEST(Convert, TextBytesThatAreNotUtf8RoundTrip) {
  kp::Gil gil;
  // The text holds a byte that is not valid UTF-8. It still comes back byte for byte.
  base::Value v(std::string("a\xff" "b"));
  EXPECT_EQ(kp::from_python(kp::to_python(v)).as_text(), v.as_text());
}

TEST(Convert, IntegerLikeScalarsBecomeInts) {
  kp::Gil gil;
  py::dict scope;
  // An object with __index__ converts to the Int 7.
  py::exec(R"(
class Idx:
    def __index__(self):
        return 7
v = Idx()
)",
           scope);
  base::Value v = kp::from_python(scope["v"]);
  EXPECT_TRUE(v.is_int());
  EXPECT_EQ(v.as_int(), 7);
}

// Bytes, ints of any size and Ellipsis cross in both directions unchanged.
TEST(Convert, BytesBigIntsAndEllipsisRoundTrip) {
  kp::Gil gil;
  // 2**63 is one past the largest 64-bit int and -2**63 - 1 one below the smallest. These still
  // print and compare as in Python, while -2**63 and 2**63 - 1 fit in 64 bits.
  const char* cases[][2] = {
      {"2**63", "9223372036854775808"},
      {"-2**63 - 1", "-9223372036854775809"},
      {"-2**63", "-9223372036854775808"},
      {"2**100", "1267650600228229401496703205376"},
      {"b'x\\x00\\xff'", "b'x\\x00\\xff'"},
      {"[..., (b'', -(2**70))]", "[Ellipsis, (b'', -1180591620717411303424)]"},
  };
  for (const auto& [python, repr] : cases) {
    SCOPED_TRACE(python);
    const base::Value v = kp::from_python(eval(python));
    EXPECT_EQ(v.repr(), repr);
    EXPECT_EQ(py::repr(kp::to_python(v)).cast<std::string>(), repr);
    // equal checks value equality inside Python, beyond matching reprs.
    EXPECT_TRUE(kp::to_python(v).equal(eval(python)));
  }
  EXPECT_TRUE(kp::from_python(eval("2**63 - 1")).is_int());
}

TEST(Convert, ObjectsWithoutValueFormAreRefused) {
  kp::Gil gil;
  struct Bad {
    const char* python;
    const char* kind;
    const char* message;
  };
  // A bytearray, a plain object and a builtin function are each refused with a TypeError naming
  // the type, even when nested in a list or dict.
  const Bad cases[] = {
      {"bytearray(b'x')", "TypeError", "cannot convert a Python object of type 'bytearray' to a value"},
      {"[object()]", "TypeError", "cannot convert a Python object of type 'object' to a value"},
      {"{'f': len}", "TypeError",
       "cannot convert a Python object of type 'builtin_function_or_method' to a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    try {
      kp::from_python(eval(c.python));
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Convert, SelfContainingListIsRefusedNotOverflowingTheStack) {
  kp::Gil gil;
  py::dict scope;
  // A list that contains itself raises RecursionError.
  py::exec("x = []\nx.append(x)\n", scope);
  EXPECT_THROW(kp::from_python(scope["x"]), base::RecursionError);
}

// An int crosses as bits, not decimal text: no digit limit refuses it, ours
// or the interpreter's (which keeps its own for str() inside Python), and a
// huge one crosses at once.
TEST(Convert, HugeIntsCrossWithoutDecimalText) {
  kp::Gil gil;
  const char* python = "-(7 ** 1200000)";  // a million decimal digits
  const py::object original = eval(python);
  // The whole crossing must finish within 5 seconds.
  const auto start = std::chrono::steady_clock::now();
  const base::Value v = kp::from_python(original);
  ASSERT_TRUE(v.is_big_int());
  EXPECT_TRUE(kp::to_python(v).equal(original));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  // Comparing the hex text checks every bit of the value without any decimal conversion.
  EXPECT_EQ(py::str(eval("hex(" + std::string(python) + ")")).cast<std::string>(), v.as_big_int().to_hex());
  // Python's own limit still holds inside Python.
  EXPECT_THROW(py::str(kp::to_python(v)), py::error_already_set);
}
