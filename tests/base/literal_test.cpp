// The literal reader's own texts, its documented limits, and its stack use.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"

using base::literal_eval;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

template <class E>
std::string message_of(const std::string& text) {
  try {
    literal_eval(text);
  } catch (const E& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

// Runs fn on a thread with a small stack, so that unbounded recursion would
// crash instead of passing by luck on the main thread's 8 MB.
void on_small_stack(std::function<void()> fn, std::size_t stack_bytes = 256 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto* task = new std::function<void()>(std::move(fn));
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

TEST(LiteralReader, KindsStayDistinct) {
  EXPECT_TRUE(literal_eval("1").is_int());
  EXPECT_TRUE(literal_eval("1.0").is_real());
  EXPECT_TRUE(literal_eval("True").is_bool());
  EXPECT_TRUE(literal_eval("(1,)").is_tuple());
  EXPECT_TRUE(literal_eval("[1]").is_list());
  EXPECT_TRUE(literal_eval("{1}").is_set());
  EXPECT_TRUE(literal_eval("{}").is_dict());
  EXPECT_TRUE(literal_eval("-0x8000000000000000").is_int());
  EXPECT_EQ(literal_eval("-9223372036854775808").as_int(), INT64_MIN);
}

TEST(LiteralReader, DuplicateKeysKeepFirstPositionAndLastValue) {
  const auto v = literal_eval("{'a': 1, 'b': 2, 'a': 3, 1: 'x', 1.0: 'y'}");
  EXPECT_EQ(base::repr(v), "{'a': 3, 'b': 2, 1: 'y'}");
  EXPECT_TRUE(v.as_dict().entries()[2].first.is_int());
}

// Python reads these; ours are documented limits with clear ValueErrors.
TEST(LiteralReader, DocumentedLimitsAreClearValueErrors) {
  struct Row {
    std::string text, message;
  };
  const std::vector<Row> rows = {
      {"9223372036854775808", "integer literal 9223372036854775808 does not fit in 64 bits"},
      {"-9223372036854775809", "integer literal -9223372036854775809 does not fit in 64 bits"},
      {"+9223372036854775808", "integer literal 9223372036854775808 does not fit in 64 bits"},
      {"0x1_0000_0000_0000_0000", "integer literal 0x1_0000_0000_0000_0000 does not fit in 64 bits"},
      {"[1, 2, 123456789012345678901234567890]",
       "integer literal 123456789012345678901234567890 does not fit in 64 bits"},
      {"b'x'", "bytes literals are not supported"},
      {"'\\N{BULLET}'", "named character escapes (\\N{...}) are not supported"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(message_of<base::ValueError>(r.text), r.message);
    EXPECT_THROW(literal_eval(r.text), base::ValueError);
    try {
      literal_eval(r.text);
    } catch (const base::NotALiteralError&) {
      ADD_FAILURE() << "must not read as 'not a literal'";
    } catch (const base::ValueError&) {
    }
  }
  // Python's Ellipsis has no Value kind: it is not a literal here.
  EXPECT_THROW(literal_eval("..."), base::NotALiteralError);
  // A big int beside an imaginary part is still a number.
  EXPECT_EQ(base::repr(literal_eval("99999999999999999999+1j")), "(1e+20+1j)");
  EXPECT_THROW(literal_eval("1" + std::string(400, '0') + "+1j"), base::OverflowError);
}

TEST(LiteralReader, ErrorTexts) {
  EXPECT_EQ(message_of<base::NotALiteralError>("x"),
            "malformed node or string on line 1: name 'x' is not a literal");
  EXPECT_EQ(message_of<base::NotALiteralError>("[1,\n f()]"),
            "malformed node or string on line 2: call is not a literal");
  EXPECT_EQ(message_of<base::NotALiteralError>("1+2"),
            "malformed node or string on line 1: arithmetic other than real +/- imaginary is not a "
            "literal");
  EXPECT_EQ(message_of<base::TypeError>("{[1]: 2}"), "unhashable type: 'list'");
  EXPECT_EQ(message_of<base::TypeError>("{(1, {}): 2}"), "unhashable type: 'dict'");
  EXPECT_EQ(message_of<base::SyntaxError>("[1,\n 'a"), "unterminated string literal (line 2, column 2)");
  EXPECT_EQ(message_of<base::SyntaxError>("01"),
            "leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
            "octal integers (line 1, column 1)");
  EXPECT_EQ(message_of<base::SyntaxError>("0b102"), "invalid digit '2' in binary literal (line 1, column 5)");
  EXPECT_EQ(message_of<base::SyntaxError>("['a'，'b']"), "invalid character '，' (U+FF0C) (line 1, column 5)");
  EXPECT_EQ(message_of<base::SyntaxError>("f'{'"), "f-string: expecting '}' (line 1, column 4)");
  EXPECT_EQ(message_of<base::IndentationError>("\n  1"), "unexpected indent (line 2, column 3)");
  EXPECT_EQ(message_of<base::ValueError>(std::string("1\0", 2)),
            "source code string cannot contain null bytes");
}

TEST(LiteralReader, BracketNestingLimit) {
  EXPECT_NO_THROW(literal_eval(repeat("[", 200) + repeat("]", 200)));
  EXPECT_EQ(message_of<base::SyntaxError>(repeat("[", 201) + repeat("]", 201)),
            "too many nested parentheses (line 1, column 201)");
  // A caller may ask for less.
  EXPECT_NO_THROW(literal_eval("[[1]]", 2));
  EXPECT_THROW(literal_eval("[[[1]]]", 2), base::SyntaxError);
}

TEST(LiteralReader, LongOperatorChainsNeverExhaustTheStack) {
  // Python itself gives up on these with MemoryError; they are never literals.
  const std::vector<std::string> texts = {
      repeat("-", 100000) + "1",        repeat("not ", 100000) + "1",
      repeat("2**", 100000) + "2",      repeat("~", 100000) + "1",
      repeat("lambda:", 100000) + "1",  repeat("1 if 1 else ", 100000) + "1",
      "1" + repeat("+1", 100000),       "a" + repeat(".b", 100000),
      "f" + repeat("()", 100000),       repeat("-(", 200) + "1" + repeat(")", 200),
  };
  for (const auto& text : texts) {
    on_small_stack([&] { EXPECT_THROW(literal_eval(text), base::NotALiteralError) << text.substr(0, 20); });
  }
}

TEST(LiteralReader, DeepNestingFitsInASmallStack) {
  on_small_stack([] {
    EXPECT_EQ(literal_eval(repeat("[", 200) + "1" + repeat("]", 200)).size(), 1u);
    EXPECT_EQ(literal_eval(repeat("{'a': (", 100) + "1" + repeat(",)}", 100)).size(), 1u);
    EXPECT_THROW(literal_eval(repeat("[-", 200) + "1" + repeat("]", 200)), base::NotALiteralError);
    EXPECT_THROW(literal_eval(repeat("[not ", 200) + "1" + repeat("]", 200)), base::NotALiteralError);
    EXPECT_THROW(literal_eval(repeat("(", 100000)), base::SyntaxError);
  });
}

TEST(LiteralReader, NestingWithoutBracketsHasAHardLimit) {
  // Lambda defaults nest expressions without brackets.
  const std::string text = repeat("lambda x=", 5000) + "1" + repeat(": 1", 5000);
  on_small_stack([&] {
    try {
      literal_eval(text);
      ADD_FAILURE() << "no error";
    } catch (const base::RecursionError& e) {
      EXPECT_EQ(e.message(), "expression nested too deeply (more than 300 levels)");
    }
  });
  EXPECT_THROW(literal_eval(repeat("lambda x=", 50) + "1" + repeat(": 1", 50)), base::NotALiteralError);
}
