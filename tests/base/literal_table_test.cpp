// The literal reader, compared row by row with Python's ast.literal_eval on
// Debian's python3: the same value (by repr) or the same kind of error.
#include <gtest/gtest.h>

#include <random>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"
#include "python_oracle.hpp"

namespace {

// Python's side of each table. A row arrives as the hex of its UTF-8 bytes, decoded with
// surrogatepass so lone-surrogate escapes survive. The answer for each row is ['ok', hex of its
// repr] or ['error', kind(e)], with hex keeping the bytes intact through JSON.
const std::string kLiteralScript = std::string(oracle::kPythonKindFunction) + R"(
import ast, sys, json
out = []
for h in json.load(open(sys.argv[1])):
    src = bytes.fromhex(h).decode('utf-8', 'surrogatepass')
    try:
        v = ast.literal_eval(src)
        out.append(['ok', repr(v).encode('utf-8', 'surrogatepass').hex()])
    except Exception as e:
        out.append(['error', kind(e)])
json.dump(out, sys.stdout)
)";

// Our reading in the same shape: "ok " plus repr, or "error " plus oracle::kind_of. A single
// string comparison then checks both the value and the error kind.
std::string ours(const std::string& src) {
  try {
    return "ok " + base::repr(base::literal_eval(src));
  } catch (const std::exception& e) {
    return "error " + oracle::kind_of(e);
  }
}

// All rows go to Python in one oracle run. The size ASSERT stops the test before a short answer
// would be indexed past its end.
void expect_python_reading(const std::vector<std::string>& rows) {
  nlohmann::json request = nlohmann::json::array();
  for (const auto& src : rows) request.push_back(oracle::hex(src));
  const auto answer = oracle::run(kLiteralScript, request);
  ASSERT_EQ(answer.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& status = answer[i][0].get_ref<const std::string&>();
    // The status decides how column 1 is read: the hex of a repr is turned back into text, while
    // an error kind is used as it stands.
    const std::string python = status == "ok" ? "ok " + oracle::unhex(answer[i][1].get<std::string>())
                                              : "error " + answer[i][1].get<std::string>();
    // At most 200 bytes of the source are shown through repr_text, so deep or long rows keep
    // failure output readable.
    EXPECT_EQ(ours(rows[i]), python) << "text: " << base::repr_text(rows[i].substr(0, 200));
  }
}

// Gives an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Plain numbers, signed complex sums, float overflow and underflow edges, and numbers glued to
// keywords ("1or 2"). Each row must give Python's outcome, whatever it is.
TEST(LiteralTable, Numbers) {
  expect_python_reading({
      "0", "7", "-5", "+5", "- 5", "-0", "00", "0_0", "1_000", "0x1F", "0X_1f", "0o17", "0O_7",
      "0b101", "0B_1_0", "9223372036854775807", "-9223372036854775808", "-0x8000000000000000",
      "1e5", "1E-5", ".5", "5.", "1_0.5e1_0", "1.e5", "1e+5", "00.5", "01.5", "01e5", "0e0",
      "1j", "1.5J", "0j", "00j", "09j", "1e5j", "5.j", ".5j", "-1j", "-0j", "+1j",
      "1+2j", "-1-2j", "1-0j", "-1-0j", "0-0j", "1.5+2.5j", "-1.5e3-2e-3j", "+1+1j", "1 + 2j",
      "(1)+2j", "(-1)+(2j)", "0x10+1j", "-9223372036854775808+1j", "99999999999999999999+1j",
      "1e400", "-1e400", "1e-400", "3e-324", "2e-324", "2.4703282292062328e-324",
      "1.7976931348623158e308", "1.7976931348623159e308", "1" + std::string(400, '0') + "e-10",
      "0." + std::string(400, '0') + "1e400", "1e999999999999999999999", "0e999", "1e1j",
      "0.1", "0.30000000000000004", "1e16", "1e-05", "123456789012345678e-5",
      "1 if 1else 2", "1or 2", "0x1for", "1and 2", "1in[1]", "1is 1", "1not in[2]",
  });
}

// Malformed number spellings: misplaced underscores, empty exponents or prefixes, wrong digits for
// a base, and leading zeros.
TEST(LiteralTable, NumberSyntaxErrors) {
  expect_python_reading({
      "01", "007", "0_1", "1__0", "1_", "1_.5", "1._5", "1.5_", "1e", "1e+", "1e_5", "1e5_",
      "0x", "0x_", "0xg", "0x1__f", "0x1_", "0b2", "0b12", "0o8", "0o78", "0b", "1.real", "1x",
      "1__", "1e5e5", "1jj", "0x1j", "1.2.3", "1__0.5", "1_e5", "0_", "1a", "1_000_", "..5",
  });
}

// Escapes of every width, line continuations after \n and \r\n (raw and not), adjacent-string
// joining, and unterminated strings. The rows that mix bytes with text must fail as Python fails.
TEST(LiteralTable, Texts) {
  expect_python_reading({
      "'a'", "\"a\"", "''", "\"\"", "'it\\'s'", "\"it's\"", "'say \"hi\"'", "r'\\n'", "R'\\d'",
      "u'x'", "U'x'", "'\\n\\t\\r\\\\\\'\\\"'", "'\\a\\b\\f\\v'", "'\\0'", "'\\7'", "'\\101'",
      "'\\777'", "'\\1234'", "'\\x41'", "'\\xff'", "'\\u00e9'", "'\\u4e2d'", "'\\U0001F600'",
      "'\\U0010ffff'", "'\\ud800'", "'\\d'", "'\\q'", "'\\ '", "'\\N'", "'''a\nb'''",
      "\"\"\"x\"y\"\"\"", "'''it's'''", "'a' 'b'", "'a' \"b\" '''c'''", "('a'\n 'b')",
      "'a\\\nb'", "'a\\\r\nb'", "r'a\\\nb'", "r'a\\\r\nb'", "'''a\r\nb'''", "'''a\rb'''",
      "'中文'", "'找到的tid字符串: '", "'\u00a0'", "'\u200b'", "'\ufeff'", "'\U0001f600'",
      "r'\\''", "r\"\\\"\"", "'\\\\'", "'a' r'\\b'",
      "'\\u'", "'\\x4'", "'\\xg0'", "'\\u12'", "'\\U00110000'", "'\\U0000004'", "'a",
      "'a\nb'", "'''a", "\"a", "'''a''", "b'\u00e9'", "'a' b'b'", "b'a' 'b'", "ur'x'", "bu'x'",
      "fb'x'", "r'\\'", "'\\", "'a'b'", "'''''''", "'''''''''",
  });
}

// Rows around the 64-bit boundary, \N{...} names including the computed CJK and Hangul forms and
// their case variants, and where the ellipsis may and may not stand.
TEST(LiteralTable, BytesBigIntsNamedCharactersAndEllipsis) {
  expect_python_reading({
      "b''", "b'x'", "B'x'", "b\"\\x00\\xff\"", "rb'\\x00'", "Rb'\\n'", "br'a'", "b'\\u1234'", "b'\\N{BULLET}'",
      "b'it\\'s'", "b'\"'", "b'\\'\"'", "b'\\t\\n\\r\\x7f\\x80 ~'", "b'a' b'b'", "b'a' rb'\\b'", "b'\\777'",
      "b'\\x4'", "b'\\xg0'", "b'\u00e9'", "b'a' 'b'", "'a' b'b'", "-b'x'", "[b'a', {b'k': b''}]",
      "\"\\N{BULLET}\"", "'\\N{LATIN SMALL LETTER A}'", "'\\N{latin small letter a}'", "'\\N{BULLETX}'",
      "'ab\\N{BULLETX}'", "'\u00e9\\N{BULLETX}'", "'\\N{}'", "'\\N'", "'\\Nx'", "'\\N{BULLET'", "'\\N{ BULLET}'",
      "'\\N{LINE FEED}'", "'\\N{BYTE ORDER MARK}'", "'\\N{CJK UNIFIED IDEOGRAPH-4E00}'",
      "'\\N{CJK UNIFIED IDEOGRAPH-4e00}'", "'\\N{CJK UNIFIED IDEOGRAPH-20000}'", "'\\N{CJK UNIFIED IDEOGRAPH-3400}'",
      "'\\N{CJK UNIFIED IDEOGRAPH-0041}'", "'\\N{HANGUL SYLLABLE GAG}'", "'\\N{HANGUL SYLLABLE A}'",
      "'\\N{HANGUL SYLLABLE GGWAELH}'", "'\\N{HANGUL SYLLABLE GAGX}'", "'\\N{hangul syllable gag}'",
      "'\\N{TANGUT IDEOGRAPH-17000}'", "r'\\N{BULLET}'", "u'\\N{BULLET}'", "'''\\N{BULL\nET}'''",
      "'\\N{LATIN CAPITAL LETTER GHA}'", "'\\N{<control>}'", "'\\N{SPACE}\\N{SP}'", "'\\N{EM SPACE}'",
      "'\\x4z'", "'\u00e9\\x4'", "'\\U00110000'", "'\\u12'", "'\\N{BULLET}\\N{BULLETX}'", "'a' '\\N{BULLETX}'",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551616",
      "1267650600228229401496703205376", "-1180591620717411303424", "0x1_0000_0000_0000_0000",
      "-0x1_0000_0000_0000_0000", "0b1" + std::string(100, '0'), "0o7777777777777777777777777",
      "1" + std::string(1000, '0'), "-1" + std::string(400, '0') + "+1j", "99999999999999999999+1j",
      "-99999999999999999999-1j", "0x" + std::string(300, 'f') + "+0j", "[18446744073709551616, -(1)]",
      "...", "(...)", "(..., ...)", "[...]", "{...: 1}", "{...}", "-...", "...+1j", "... ...", "....", "Ellipsis",
      "(..., [b'', 36893488147419103232], {b'k': ...})", "a[...]", "...[1]", "....x",
  });
}

// Every character name that Python knows reads as Python reads it, with
// its case changed too.
TEST(LiteralTable, EveryCharacterNameOfPython) {
  // Python lists every code point that has a name, as [name, code point] pairs.
  const auto answer = oracle::run(R"(
import json, sys, unicodedata
names = []
for c in range(0x110000):
    n = unicodedata.name(chr(c), None)
    if n is not None:
        names.append([n, c])
json.dump(names, sys.stdout)
)",
                                  nlohmann::json::array());
  // Guards against an empty or truncated answer that would let the loop pass without checking
  // anything.
  ASSERT_GT(answer.size(), 130000u);
  for (const auto& row : answer) {
    const std::string name = row[0].get<std::string>();
    std::string expected;
    base::utf8::append(expected, row[1].get<std::uint32_t>());
    // ASSERT stops at the first wrong name instead of reporting thousands of failures.
    ASSERT_EQ(base::literal_eval("'\\N{" + name + "}'").as_text(), expected) << name;
    // Names with these prefixes are checked only as given here; lowercase forms of such names
    // appear as table rows above.
    if (!name.starts_with("CJK UNIFIED") && !name.starts_with("HANGUL SYLLABLE")) {
      std::string lower = name;
      // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ASSERT_EQ(base::literal_eval("'\\N{" + lower + "}'").as_text(), expected) << lower;
    }
  }
}

// The containers include duplicate keys and keys that are equal across int, float and bool ("{1:
// 'a', 1.0: 'b', True: 'c'}"). Python keeps the first key's spelling and the last value, and our
// reading must repr the same.
TEST(LiteralTable, Containers) {
  expect_python_reading({
      "()", "(1,)", "(1)", "((1,),)", "('Q3',)", "('Q0', 'Q1')", "1,", "1, 2", "1, 2,", "[]",
      "[1]", "[1,]", "[1, 2, ]", "[[[]]]", "{}", "{'a': 1}", "{'a': 1,}", "{1: 2, 3: 4}",
      "{(1, 2): 'x'}", "{'a': {'b': [1, (2,), {3: None}]}}", "{1, 2, 3}", "{1,}", "{(1, 2)}",
      "set()", "set ( )", "(set)()", "{'a': 1, 'a': 2}", "{1: 'a', 1.0: 'b', True: 'c'}",
      "{'x': 1, 'y': 2, 'x': 3}", "{1, 1.0, True}", "[True, False, None]",
      "[\n1,\n2,\n]", "{\n  'a': 1,  # comment\n  'b': 2\n}", "(1, # c\n 2)", "[1,\r\n 2]",
      "(\n)", "[1, 2] # trailing comment", "  [1]", "\t[1]", "[1]\n", "[1]\n\n", "# c\n[1]",
      "\n[1]", "\\\n[1]", "[1, \\\n 2]", "\f1", "1 \f", "1\n  # indented comment\n",
      "[(), [], {}, set()]", "[-1, +2, -3.5, -4j]", "((((((1))))))", "[[1], [2, [3, [4]]]]",
      "{'frequency': 4.5e9, 'T1': 3.2e-05, 'enabled': True, 'index': (3, 4)}",
  });
}

// Texts that do not parse at all: empty input, unbalanced brackets, stray or non-ASCII characters
// and blanks, indentation before the value, and malformed lambdas, comprehensions and walrus
// forms.
TEST(LiteralTable, SyntaxErrors) {
  expect_python_reading({
      "", " ", "\n", "# only a comment", "1 2", "[1 2]", "[1,,2]", "[,]", "(,)", "{,}", "{1:}",
      "{:1}", "{1:2:3}", "(1", "[1", "{1", "1)", "1]", "(1]", "[1)", "{1: 2, 3}", "{1, 2: 3}",
      "1,,", ",", "[1;2]", "1;", "'a' 1", "1 'a'", "\n  1", "# c\n  1", "  \n  1", "1\n2",
      "1\n  2", "\\", "1 \\ 2", "$", "?", "`1`", "!", "1 !", "x := 1", "*a", "*a,", "(*a)",
      "{*a: 1}", "{1: *a}", "{**a: 1}", "{x := 1: 2}", "[1 for]", "[x for x]", "[x for x in]",
      "f(a for a in b, 1)", "f(1, a for a in b)", "f(x=1, 2)", "f(**k, 2)", "f(**k, *a)",
      "lambda", "lambda x", "x if y", "1 if 2 if 3 else 4 else 5", "not", "1 not 2", "a.1",
      "a.if", "a[]", "a[1:2:3:4]", "await await x", "yield", "[yield]", "(yield) 1", "if",
      "None = 1", "1 = 1", "a += 1", "a -> b", "import x", "1 <> 2", "True False", "a b",
      "f(", "f(,)", "f(*)", "\u00a0", "\u3000", "，", "€", "a€", "x\u00b7", "\x01", "\x7f",
      "1 # c \\\n 2", "'a' # c\n'b'", "1\\\n", "1\\\r", "1\\", "1\n ", "1\r ", "1 \n\t",
      "b[x:=1:2]", "[x for 0 in y]", "[x for f() in y]", "[x for a, 1 in y]", "lambda a, **b, c: 0",
      "lambda *: 0", "lambda a=1, b: 0", "lambda a, /, /: 0", "lambda /: 0", "lambda *a, *b: 0",
  });
}

// Texts that parse but are not literals (names, calls, operators other than the complex sums,
// comprehensions, f-strings). The reader must refuse them with Python's kind, not as syntax
// errors.
TEST(LiteralTable, ValidSyntaxThatIsNotALiteral) {
  expect_python_reading({
      "x", "中文", "_", "match", "print('a')", "f()", "set([1])", "set(x=1)", "frozenset()",
      "a.b", "1.0.real", "1 .real", "1..real", "a[1]", "a[1:2]", "a[::2, ...]", "a[*b]", "1+2",
      "1-2", "2*3", "1j+2j", "1+2j+3j", "(1+2j)+3j", "1+-2j", "-(1+2j)", "--1", "-+1", "~1",
      "-True", "+False", "-'a'", "-None", "True+1j", "1j-1", "2**2", "-2**2", "2**-1", "1/2",
      "1//2", "1%2", "1@2", "1|2", "1^2", "1&2", "1<<2", "1>>2", "1<2", "1<2<3", "1==1",
      "1!=2", "1>=2", "1 in []", "1 not in []", "1 is None", "1 is not None", "not 1",
      "not not 1", "1 and 2", "1 or 2", "x if y else z", "x if y else z if w else v",
      "lambda: 1", "lambda x, *a, b=1, **k: x", "lambda: lambda: 1", "lambda *, a: a",
      "lambda a, /, b: a", "[x for x in y]", "[x for x, y in z if x if y]",
      "[x async for x in y]", "{x for x in y}", "{k: v for k, v in y}", "(x for x in y)",
      "f(x for x in y)", "[*a]", "[1, *a]", "(*a,)", "{*a}", "{**a}", "{1: 2, **a}",
      "(x := 1)", "[x := 1]", "{x := 1}", "f(x := 1)", "a[x := 1]", "(yield)", "(yield 1)",
      "(yield from x)", "await x", "f'x'", "f'{x}'", "f'{{'", "f'{x!r:>{w}}'",
      "f'{x=}'", "'a' f'b'", "F'{1}'", "rf'{x}'", "f'{\"a\"}'", "f'''{x\n}'''", "Ellipsis",
      "[1, x]", "(1, x)", "{1: x}", "{x: 1}", "{1, x}", "[[[[x]]]]", "(x)", "((x))",
      "f(a, *b, c=1, **d)", "f(a=1, *b)", "f(**a, b=1)", "x[1](2).y", "-x", "+x",
      "[1, 2][0]", "{'a': 1}['a']", "'abc'.upper()", "'%s' % 1", "'a' * 2", "'a' + 'b'",
      "1 if 1else 2", "None if 1 else 2", "1\\\n\n", "1\\\n ", "\\\n1", "1\n \n", "1\n\f",
      "[x for (a, [b, *c]) in y]", "[x for a.b in y]", "[x for a[0] in y]", "[x for () in y]",
      "lambda a=1, *b, c: 0", "lambda a, /, b=1, *, c, **d: 0", "b[1:2, x := 3]",
  });
}

// f-strings, well formed and malformed. None of them reads as a value, so only the error kind
// Python gives is compared.
TEST(LiteralTable, FStringSyntax) {
  expect_python_reading({
      "f'{'", "f'}'", "f'{}'", "f'{ }'", "f'{1+}'", "f'{x!}'", "f'{x!z}'", "f'{x:'",
      "f'{x:{y:{z}}}'", "f'{#}'", "f'{\\n}'", "f'{x)}'", "f'{(x]}'", "f'{\"a}'", "f'{x'",
      "f'}}'", "f'{{}}'", "f'{x!r}'", "f'{x:{y}}'", "f'\\x4'", "f'\\N{BULLET}'", "rf'\\x4'",
      "f'{x==1}'", "f'{x!=1}'", "f'{x<1}'", "f'{*a}'", "f'{*a,}'", "f'{yield}'", "f'{a b}'",
      "f'{lambda x: 1}'", "f'{(lambda x: 1)}'",
  });
}

// Rows where an unhashable key or item and a non-literal part both appear, in either order. The
// error kind shows which of the two is found first.
TEST(LiteralTable, UnhashableAndConversionOrder) {
  expect_python_reading({
      "{[1]: 2}", "{[1]: x}", "{[1]: 2, 3: x}", "{1: x, [1]: 2}", "{[1], x}", "{x, [1]}",
      "{{}: 1}", "{{1}: 1}", "{(1, [2]): 3}", "{(1, (2, {})): 3}", "{[1]:2, **a}", "{1: 2, **a}",
      "[x, {[1]: 2}]", "[{[1]: 2}, x]", "({[1]}, x)", "(x, {[1]})", "{[1]: 2} + 1j",
      "f({[1]: 2})", "[{[]}, {1: x}]", "{1: {[]: 2}, 2: x}", "{set(): 1}", "{(): [], []: ()}",
      "{[[]]}", "[set(), {[]}]", "{1: 2}[[1]]",
  });
}

TEST(LiteralTable, NestingLimit) {
  std::vector<std::string> rows;
  // Depths 199, 200 and 201 straddle a nesting bound, for each bracket kind, with and without
  // contents, and unclosed.
  for (int n : {199, 200, 201}) {
    rows.push_back(repeat("[", n) + repeat("]", n));
    rows.push_back(repeat("(", n) + repeat(")", n));
    rows.push_back(repeat("{", n) + repeat("}", n));
    rows.push_back(repeat("[", n) + "1" + repeat("]", n));
    rows.push_back(repeat("(", n) + "1" + repeat(")", n));
    rows.push_back(repeat("{'a': ", n) + "1" + repeat("}", n));
    rows.push_back(repeat("[", n));
  }
  // Python's parser runs out of its own stack at 200 levels of "[-" (a
  // MemoryError); 199 still reads.
  rows.push_back(repeat("[-", 199) + "1" + repeat("]", 199));
  // 100000 open parentheses: far beyond any bound, and it must fail as Python fails without
  // exhausting our stack.
  rows.push_back(repeat("(", 100000));
  // Long operator chains, attribute and call chains, and wide flat rows, whose expected results
  // come from Python whether they read or fail.
  rows.push_back(repeat("-", 1000) + "1");
  rows.push_back(repeat("not ", 1000) + "1");
  rows.push_back(repeat("2**", 1000) + "2");
  rows.push_back(repeat("~", 1000) + "1");
  rows.push_back("1" + repeat("+1", 1000));
  rows.push_back("a" + repeat(".b", 1000));
  rows.push_back("f" + repeat("()", 1000));
  rows.push_back("1" + repeat("<1", 5000));
  rows.push_back(repeat("'a'", 5000));
  rows.push_back(repeat("1,", 5000));
  rows.push_back(repeat("lambda:", 1000) + "1");
  rows.push_back(repeat("1 if 1 else ", 1000) + "1");
  expect_python_reading(rows);
}

namespace {

// Whether a text reads to something where our reading differs from Python's
// on purpose: a set of several items (whose order Python takes from hashes).
bool deviates(const std::string& src) {
  // A recursive lambda held in a std::function that captures itself by reference. A set counts
  // only with more than one item, since one item has only one order. Both keys and values of dicts
  // are searched.
  std::function<bool(const base::Value&)> has_big_set = [&](const base::Value& v) -> bool {
    if (v.is_set()) return v.size() > 1;
    if (v.is_sequence()) {
      for (const auto& e : v.items())
        if (has_big_set(e)) return true;
    }
    if (v.is_dict()) {
      for (const auto& [k, e] : v.as_dict())
        if (has_big_set(k) || has_big_set(e)) return true;
    }
    return false;
  };
  // A text our reader refuses never deviates, so it stays in the rows.
  try {
    return has_big_set(base::literal_eval(src));
  } catch (const std::exception&) {
    return false;
  }
}

// ASCII bytes step by one. Otherwise decode gives the sequence length, and 0 means invalid. The
// script decodes each row before its try, so one invalid row would fail the whole run.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    const std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : base::utf8::decode(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Small random edits of realistic texts: whatever comes out (a value, a
// syntax error, not a literal), it must be what Python says.
TEST(LiteralTable, EditedTextsAgreeWithPython) {
  const std::vector<std::string> seeds = {
      R"({'a': [1, 2.5, (3,)], 'b': {'c': None}})", R"([1e5, -0x1F, 0o17, 0b1, 1_000, .5j, 1+2j])", R"(('Q3',))",
      R"({1, (3, 4)})", R"(r'\n' 'b' u'c')", R"(f'{x!r:>{w}}')", R"([x for x in y if z])",
      R"(lambda a, *b, c=1: (a, b))", R"({**a, 'b': [*c]})", R"(set())", R"('''a\nb''' "c")",
      R"(a[1:2, ::3](x=1))", R"(not x or y and z if w else v)", R"(-1 - -2j)",
      R"({'frequency': 4.5e9, 'T1': 3.2e-05, 'enabled': True})", R"((yield from x))", R"(await f(x := 1))",
      R"('\x41\u00e9\U0001F600\777\q')", R"(0x_1f + 0o7j - 1_0.5e-1_0)", R"((1, -2.5j, +3, - 4))",
      R"((yield a, *b))",
  };
  const std::vector<std::string> pieces = {
      "(", ")", "[", "]", "{", "}", ",", ":", "'", "\"", "\\", "\n", " ", "#", "-", "+", "*", "**", "=", ":=",
      "1", "0x", "e", "j", "_", ".", "...", "f", "r", "b", "u", "x", "for", "in", "if", "else", "lambda", "not",
      "yield", "await", "\t", "\r", "中", "\u00a0", "None", "True", "set", "@", "!", "<", "==",
  };
  // A fixed seed makes the 4000 rows the same on every run.
  std::mt19937 rng(11);
  std::vector<std::string> rows;
  // Only rows that pass the filter count toward the 4000.
  while (rows.size() < 4000) {
    std::string s = seeds[rng() % seeds.size()];
    // One to three edits per row.
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
      // pos runs from 0 to size inclusive, so a piece can be inserted at the end.
      const std::size_t pos = rng() % (s.size() + 1);
      const std::string& piece = pieces[rng() % pieces.size()];
      switch (rng() % 3) {
        // Erases one or two bytes. At pos == size nothing is erased.
        case 0: s.erase(std::min(pos, s.size()), 1 + rng() % 2); break;
        case 1: s.insert(pos, piece); break;
        default:
          // A replacement at the end position is skipped, so that edit leaves the text as it was.
          if (pos < s.size()) s.replace(pos, 1, piece);
      }
    }
    // Edits can cut a multi-byte character, and such rows are dropped before they reach Python.
    if (valid_utf8(s) && !deviates(s)) rows.push_back(s);
  }
  expect_python_reading(rows);
}

// Values of every kind, printed by our repr, read back by Python and by us.
TEST(LiteralTable, ReprOfRandomTreesReadsBackInBoth) {
  // A fixed seed, so the 300 trees are reproducible.
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<int> pick(0, 9);
  std::function<base::Value(int)> make = [&](int depth) -> base::Value {
    // Past depth 3 only kinds 0 to 5 (scalars) are drawn, so recursion stops. Containers get zero
    // to three items.
    const int k = depth > 3 ? pick(rng) % 6 : pick(rng);
    switch (k) {
      case 0: return base::Value();
      case 1: return base::Value(pick(rng) % 2 == 0);
      case 2: return base::Value(static_cast<std::int64_t>(rng()));
      case 3: {
        // A random bit pattern taken as a double reaches subnormals and extreme exponents. NaN and
        // infinity are swapped for 0.25, since their repr is not a literal.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return std::isfinite(d) ? base::Value(d) : base::Value(0.25);
      }
      // The real part is a multiple of 1/8, exact in binary.
      case 4: return base::Value(std::complex<double>(static_cast<double>(rng() % 1000) / 8, -1.5));
      case 5: {
        static const char* texts[] = {"Q0", "it's", "\"q\"", "a\\b\n", "量子", "\t", ""};
        return base::Value(texts[rng() % 7]);
      }
      case 6: {
        base::List l;
        for (int i = pick(rng) % 4; i > 0; --i) l.push_back(make(depth + 1));
        return base::Value(std::move(l));
      }
      case 7: {
        base::Tuple t;
        for (int i = pick(rng) % 4; i > 0; --i) t.push_back(make(depth + 1));
        return base::Value(std::move(t));
      }
      default: {
        base::Dict d;
        // Keys come from only five names ("k0" to "k4"), so draws can repeat a key.
        for (int i = pick(rng) % 4; i > 0; --i) d.set(base::Value(std::string("k").append(std::to_string(rng() % 5))), make(depth + 1));
        return base::Value(std::move(d));
      }
    }
  };
  std::vector<std::string> rows;
  for (int i = 0; i < 300; ++i) {
    const base::Value v = make(0);
    const std::string text = base::repr(v);
    // Reading our repr back gives an equal value, and printing it again gives the same text.
    EXPECT_EQ(base::literal_eval(text), v) << text;
    EXPECT_EQ(base::repr(base::literal_eval(text)), text);
    rows.push_back(text);
  }
  // Python must then read every text to that same repr.
  expect_python_reading(rows);
}
