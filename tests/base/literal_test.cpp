// The literal reader's own texts, its documented limits, and its stack use.
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"
#include "support/expect.hpp"
#include "support/stack.hpp"

using base::literal_eval;

namespace {

// Returns s joined n times. Any n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Returns the message of an E thrown by literal_eval. Any other std::exception becomes "wrong
// kind: " plus its what(), and no exception at all becomes "no error". A test can therefore check
// both the class and the exact text with one string comparison. E is caught first so that a
// std::exception handler cannot take it.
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
void on_small_stack(const std::function<void()>& fn, std::size_t stack_bytes = 256 * 1024) {
  kvtest::run_on_stack(stack_bytes, fn);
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
  // The minus sign is read together with the number. -2**63 written in hex therefore still fits an
  // int64, although 2**63 alone reads as a BigInt in the next test.
  EXPECT_TRUE(literal_eval("-0x8000000000000000").is_int());
  EXPECT_EQ(literal_eval("-9223372036854775808").as_int(), INT64_MIN);
}

TEST(LiteralReader, DuplicateKeysKeepFirstPositionAndLastValue) {
  const auto v = literal_eval("{'a': 1, 'b': 2, 'a': 3, 1: 'x', 1.0: 'y'}");
  // 1 and 1.0 are equal keys. The later 1.0: 'y' replaces only the value, so the entry keeps its
  // first key, the int 1, and its third place.
  EXPECT_EQ(base::repr(v), "{'a': 3, 'b': 2, 1: 'y'}");
  EXPECT_TRUE(v.as_dict().entries()[2].first.is_int());
}

// The rest of Python's literals: bytes, ints of any size, \N{name} escapes
// and Ellipsis, with the kinds they read as.
TEST(LiteralReader, BytesBigIntsNamedCharactersAndEllipsis) {
  // An empty repr marks a text that must be rejected as not a literal, and its kind is then
  // ignored.
  struct Row {
    std::string text, repr;
    base::Kind kind;
  };
  const std::vector<Row> rows = {
      {"b'x'", "b'x'", base::Kind::Bytes},
      {"b\"\\x00\\xff\"", "b'\\x00\\xff'", base::Kind::Bytes},
      {"rb'\\n' b\"'\"", "b\"\\\\n'\"", base::Kind::Bytes},
      {"b'\\u1234\\N{BULLET}'", "b'\\\\u1234\\\\N{BULLET}'", base::Kind::Bytes},
      {"\"\\N{BULLET}\"", "'\u2022'", base::Kind::Text},
      {"'\\N{LATIN SMALL LETTER A}'", "'a'", base::Kind::Text},
      {"'\\N{latin small letter a with acute}\\N{EM SPACE}'", "'\u00e1\\u2003'", base::Kind::Text},
      {"'\\N{LINE FEED}\\N{NULL}'", "'\\n\\x00'", base::Kind::Text},  // name aliases
      {"'\\N{CJK UNIFIED IDEOGRAPH-4E00}\\N{HANGUL SYLLABLE GAG}'", "'\u4e00\uac01'", base::Kind::Text},
      {"1267650600228229401496703205376", "1267650600228229401496703205376", base::Kind::BigInt},
      {"-1180591620717411303424", "-1180591620717411303424", base::Kind::BigInt},
      {"0x1_0000_0000_0000_0000", "18446744073709551616", base::Kind::BigInt},
      {"-0o7777777777777777777777777", "-37778931862957161709567", base::Kind::BigInt},
      {"9223372036854775808", "9223372036854775808", base::Kind::BigInt},
      {"+9223372036854775808", "9223372036854775808", base::Kind::BigInt},
      {"-9223372036854775808", "-9223372036854775808", base::Kind::Int},
      {"-9223372036854775809", "-9223372036854775809", base::Kind::BigInt},
      {"...", "Ellipsis", base::Kind::Ellipsis},
      {"(..., [b'', 2**0])", "", base::Kind::None},  // 2**0 is arithmetic: not a literal
      {"(..., [b'', 36893488147419103232], {b'k': ...})",
       "(Ellipsis, [b'', 36893488147419103232], {b'k': Ellipsis})", base::Kind::Tuple},
      {"{..., b'a', 18446744073709551616}", "{Ellipsis, b'a', 18446744073709551616}", base::Kind::Set},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    if (r.repr.empty()) {
      EXPECT_THROW(literal_eval(r.text), base::NotALiteralError);
      continue;
    }
    const base::Value v = literal_eval(r.text);
    EXPECT_EQ(v.kind(), r.kind);
    EXPECT_EQ(base::repr(v), r.repr);
  }
  // Equal values read alike however they are written.
  EXPECT_EQ(literal_eval("0x1_0000_0000_0000_0000"), literal_eval("18446744073709551616"));
  // A BigInt and a real with the same value compare equal.
  EXPECT_EQ(literal_eval("18446744073709551616"), literal_eval("18446744073709551616.0"));
  // ... and hash alike: a real key finds the int it equals.
  EXPECT_EQ(literal_eval("{18446744073709551616: 1}").as_dict().at(literal_eval("18446744073709551616.0")),
            base::Value(1));
  // Python's own rules around them.
  EXPECT_THROW(literal_eval("Ellipsis"), base::NotALiteralError);
  // Unary minus applies only to numbers, so negating Ellipsis or bytes is not a literal.
  EXPECT_THROW(literal_eval("-..."), base::NotALiteralError);
  EXPECT_THROW(literal_eval("-b'x'"), base::NotALiteralError);
  // Bytes and text cannot be joined by adjacency, which is a syntax error rather than a
  // non-literal.
  EXPECT_THROW(literal_eval("b'a' 'b'"), base::SyntaxError);
  // A BigInt real part becomes a double in a complex value: 99999999999999999999 turns into 1e+20.
  EXPECT_EQ(base::repr(literal_eval("99999999999999999999+1j")), "(1e+20+1j)");
  EXPECT_EQ(base::repr(literal_eval("-0x1_0000_0000_0000_0000-1j")), "(-1.8446744073709552e+19-1j)");
  // A 401-digit integer is beyond any double, so using it as a complex real part overflows.
  EXPECT_THROW(literal_eval("1" + std::string(400, '0') + "+1j"), base::OverflowError);
}

// Bad escapes read as Python's decoder reports them: the positions count
// from the start of the text's body, a character beyond ASCII as 10.
TEST(LiteralReader, EscapeErrorsNamePositionsAsPythonDoes) {
  // Worked example from the second row: the body 'ab\N{BULLET}\N{NO SUCH NAME}' puts the
  // 10-character \N{BULLET} at positions 2 to 11. The unknown name therefore spans 12 to 27, and
  // column 5 is where the string starts inside the list. In the third row the accented letter
  // counts as 10, so its escape spans 10 to 21.
  const std::pair<std::string, std::string> rows[] = {
      {"'\\N{BULLETX}'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-10: unknown Unicode character "
       "name (line 1, column 1)"},
      {"[1, 'ab\\N{BULLET}\\N{NO SUCH NAME}']",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 12-27: unknown Unicode character "
       "name (line 1, column 5)"},
      {"'\u00e9\\N{bullet x}'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 10-21: unknown Unicode character "
       "name (line 1, column 1)"},
      {"'\\N{CJK UNIFIED IDEOGRAPH-4e00}'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-29: unknown Unicode character "
       "name (line 1, column 1)"},
      {"'\\N{}'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-2: malformed \\N character escape "
       "(line 1, column 1)"},
      {"'ab\\N'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 2-3: malformed \\N character escape "
       "(line 1, column 1)"},
      {"'\\N{BULLET'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-8: malformed \\N character escape "
       "(line 1, column 1)"},
      {"'\\x4z'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-2: truncated \\xXX escape (line 1, "
       "column 1)"},
      {"'\\U00110000'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-9: illegal Unicode character "
       "(line 1, column 1)"},
      {"b'ab\\x4z'", "(value error) invalid \\x escape at position 2 (line 1, column 1)"},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text);
    // SCOPED_TRACE names the failing text, because the loop makes every row report the same source
    // position.
    EXPECT_EQ(message_of<base::SyntaxError>(text), message);
  }
}

TEST(LiteralReader, ErrorTexts) {
  EXPECT_EQ(message_of<base::NotALiteralError>("x"),
            "malformed node or string on line 1: name 'x' is not a literal");
  EXPECT_EQ(message_of<base::NotALiteralError>("[1,\n f()]"),
            "malformed node or string on line 2: call is not a literal");
  EXPECT_EQ(message_of<base::NotALiteralError>("1+2"),
            "malformed node or string on line 1: arithmetic other than real +/- imaginary is not a "
            "literal");
  // A tuple is hashable only if all its items are. The error names the innermost unhashable type,
  // dict, and not tuple.
  EXPECT_EQ(message_of<base::TypeError>("{[1]: 2}"), "unhashable type: 'list'");
  EXPECT_EQ(message_of<base::TypeError>("{(1, {}): 2}"), "unhashable type: 'dict'");
  EXPECT_EQ(message_of<base::SyntaxError>("[1,\n 'a"), "unterminated string literal (line 2, column 2)");
  EXPECT_EQ(message_of<base::SyntaxError>("01"),
            "leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
            "octal integers (line 1, column 1)");
  // Column 5 points at the bad digit itself, not at the start of the literal.
  EXPECT_EQ(message_of<base::SyntaxError>("0b102"), "invalid digit '2' in binary literal (line 1, column 5)");
  EXPECT_EQ(message_of<base::SyntaxError>("['a'，'b']"), "invalid character '，' (U+FF0C) (line 1, column 5)");
  EXPECT_EQ(message_of<base::SyntaxError>("f'{'"), "f-string: expecting '}' (line 1, column 4)");
  EXPECT_EQ(message_of<base::IndentationError>("\n  1"), "unexpected indent (line 2, column 3)");
  // The length argument keeps the embedded null byte, which a plain C string constructor would
  // stop at.
  EXPECT_EQ(message_of<base::ValueError>(std::string("1\0", 2)),
            "source code string cannot contain null bytes");
}

TEST(LiteralReader, BracketNestingLimit) {
  EXPECT_NO_THROW(literal_eval(repeat("[", 200) + repeat("]", 200)));
  // The 201st bracket is the first one over the limit, and the column reported is that bracket's
  // own position.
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
    // Each text must end in NotALiteralError rather than a crash of the 256 KB stack. Only the
    // first 20 characters are printed on failure, to keep the message short.
    on_small_stack([&] { EXPECT_THROW(literal_eval(text), base::NotALiteralError) << text.substr(0, 20); });
  }
}

TEST(LiteralReader, DeepNestingFitsInASmallStack) {
  on_small_stack([] {
    // size() counts the outer list, which holds one item however deep the nesting goes.
    EXPECT_EQ(literal_eval(repeat("[", 200) + "1" + repeat("]", 200)).size(), 1u);
    // 100 dicts each holding a tuple make 200 brackets, exactly the allowed depth.
    EXPECT_EQ(literal_eval(repeat("{'a': (", 100) + "1" + repeat(",)}", 100)).size(), 1u);
    EXPECT_THROW(literal_eval(repeat("[-", 200) + "1" + repeat("]", 200)), base::NotALiteralError);
    EXPECT_THROW(literal_eval(repeat("[not ", 200) + "1" + repeat("]", 200)), base::NotALiteralError);
    // 100000 unclosed brackets must hit the nesting limit as a SyntaxError well before the small
    // stack runs out.
    EXPECT_THROW(literal_eval(repeat("(", 100000)), base::SyntaxError);
  });
}

TEST(LiteralReader, NestingWithoutBracketsHasAHardLimit) {
  // Lambda defaults nest expressions without brackets.
  const std::string text = repeat("lambda x=", 5000) + "1" + repeat(": 1", 5000);
  on_small_stack([&] {
    try {
      literal_eval(text);
      // Reached only if literal_eval returns normally. A different exception type would leave the
      // test through gtest's own handler.
      ADD_FAILURE() << "no error";
    } catch (const base::RecursionError& e) {
      EXPECT_EQ(e.message(), "expression nested too deeply (more than 300 levels)");
    }
  });
  // Fifty levels stay under the limit, so the reader gets as far as the lambda and reports it as
  // not a literal.
  EXPECT_THROW(literal_eval(repeat("lambda x=", 50) + "1" + repeat(": 1", 50)), base::NotALiteralError);
}

namespace {

TEST(LiteralEval, EmptyTextWithoutStorageReadsAsEmptyText) {
  // An empty item of a list option ("a,,b") may have no storage at all.
  for (const std::string_view text : {std::string_view(), std::string_view("")}) {
    test_support::expect_error<base::SyntaxError>([&] { base::literal_eval(text); },
                                                  "invalid syntax: empty text (line 1, column 1)");
  }
}

}  // namespace
