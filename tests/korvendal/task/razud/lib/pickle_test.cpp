#include "korvendal/task/razud/lib/pickle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/errors.hpp"
#include "base/gcc12_restrict.hpp"
#include "base/int_text.hpp"
#include "base/literal.hpp"
#include "base/warnings.hpp"
#include "support/child_run.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/python_run.hpp"
#include "support/sandbox.hpp"
#include "support/sanitizer.hpp"

namespace {

using base::Value;
using korvendal::pickle::DecodeError;
using korvendal::pickle::dumps;
using korvendal::pickle::loads;
using ::testing::HasSubstr;

// Every kind the codec carries, the integer and length boundaries of its
// opcodes, batches of more than 1000 items and more than one 64 KiB frame.
Value sample() {
  base::List big_list;
  for (int i = 0; i < 2500; ++i) big_list.emplace_back(i * 37 - 1000);
  base::Dict many;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "Q";
    key += std::to_string(i / 20);
    key += ".param_with_a_long_name_";
    key += std::to_string(i);
    many.set(key,
             i % 3 ? Value(i * 0.25) : base::list({i, "zero()", base::dict({{"a", i}})}));
  }
  const auto i64 = std::numeric_limits<std::int64_t>::max();
  return base::dict({
      {"Q0", base::dict({{"waveform", base::dict({{"Z", "zero()"}, {"DDS", "zero()"}})},
                         {"freq", 4.5e9}})},
      {"Q0.waveform.Z", "zero()"},
      {"ints", base::list({0, 255, 256, 65535, 65536, -1, -256, 2147483647, 2147483648LL,
                           -2147483648LL, -2147483649LL, 1LL << 40, -(1LL << 40), i64, -i64 - 1})},
      {"floats", base::list({0.1, -0.0, 1e300, 5e-324, std::numeric_limits<double>::infinity(),
                             -2.5})},
      {"flags", base::tuple({true, false, Value()})},
      {"text", "ünïcødé ✓ 量子 \"quoted\" 'single'"},
      {"long text", std::string(300, 'x')},
      {"tuples", base::list({base::tuple({}), base::tuple({1}), base::tuple({1, 2}),
                             base::tuple({1, 2, 3}), base::tuple({1, 2, 3, 4})})},
      {"big list", Value(big_list)},
      {"one", base::list({base::dict({{"k", Value()}})})},
      {"many", Value(many)},
      {7, "int key"},
      {base::tuple({1, "a"}), "tuple key"},
      {Value(), "none key"},
      {"empty", base::dict({})},
      {"empty list", base::list({})},
      {"bytes", base::list({Value(base::Bytes{}), Value(base::Bytes{std::string("x\0\xff'\"\\", 6)}),
                            Value(base::Bytes{std::string(300, 'b')})})},
      {Value(base::Bytes{"k"}), "bytes key"},
      {"big ints", base::literal_eval("[18446744073709551616, -1180591620717411303424, 9223372036854775808, "
                                      "-9223372036854775809, 10000000000000000000000000000000000000000]")},
      {"ellipsis", base::tuple({Value(base::kEllipsis)})},
  });
}

// Python-side strict comparison: kinds, order of dict keys, -0.0.
const char* kStrictCompare = R"(
import math, pickle, sys
inf = float('inf')
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b
)";

void expect_same(const Value& got, const Value& want) {
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.repr(), want.repr());  // kinds and key order too
}

TEST(Pickle, RoundTripKeepsKindsAndOrder) {
  const Value v = sample();
  expect_same(loads(dumps(v)), v);
  for (const Value& scalar : {Value(), Value(true), Value(false), Value(0), Value(1.0), Value("")}) {
    expect_same(loads(dumps(scalar)), scalar);
  }
}

TEST(Pickle, PythonReadsWhatWeWrite) {
  kvtest::Sandbox box;
  kvtest::write_file(box.path("ours.pkl"), dumps(sample()));
  kvtest::write_file(box.path("expected.txt"), sample().repr());
  std::string out = kvtest::run_python(std::string(kStrictCompare) + R"(
with open('ours.pkl', 'rb') as f:
    got = pickle.load(f)
want = eval(open('expected.txt', encoding='utf-8').read())
print('same' if same(got, want) else 'differ')
)");
  EXPECT_EQ(out, "same\n");
}

TEST(Pickle, WeReadWhatPythonWrites) {
  kvtest::Sandbox box;
  kvtest::write_file(box.path("expected.txt"), sample().repr());
  kvtest::run_python(R"(
import pickle
inf = float('inf')
obj = eval(open('expected.txt', encoding='utf-8').read())
shared = [1, [2, 3]]
obj['shared 1'] = shared
obj['shared 2'] = shared
obj['shared 3'] = (shared, shared)
s = 'a string object used twice'
obj['r1'] = s
obj['r2'] = s
for p in range(6):
    with open('p%d.pkl' % p, 'wb') as f:
        pickle.dump(obj, f, protocol=p)
# Shared texts and tuples, no shared containers.
t = (1, 'tuple text', 2.5)
plain = {'a': s, 'b': [s, s, 'other'], 'c': (s, 'y'), 't1': t, 't2': [t, t], s: 'key too'}
with open('plain.pkl', 'wb') as f:
    pickle.dump(plain, f, protocol=4)
)");
  Value want = sample();
  const Value shared = base::list({1, base::list({2, 3})});
  want.as_dict().set("shared 1", shared);
  want.as_dict().set("shared 2", shared);
  want.as_dict().set("shared 3", base::tuple({shared, shared}));
  want.as_dict().set("r1", "a string object used twice");
  want.as_dict().set("r2", "a string object used twice");
  for (int p : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(p);
    KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
    expect_same(loads(kvtest::read_file(box.path("p" + std::to_string(p) + ".pkl"))), want);
    KV_GCC12_FALSE_RESTRICT_END
  }
  const Value s = "a string object used twice";
  const Value t = base::tuple({1, "tuple text", 2.5});
  expect_same(loads(kvtest::read_file(box.path("plain.pkl"))),
              base::dict({{"a", s},
                          {"b", base::list({s, s, "other"})},
                          {"c", base::tuple({s, "y"})},
                          {"t1", t},
                          {"t2", base::list({t, t})},
                          {s, "key too"}}));
}

// Sets, frozensets and complex numbers, in every protocol Python writes
// them (builder calls up to protocol 3, their own opcodes from 4 on).
TEST(Pickle, SetsFrozensetsAndComplexNumbersInEveryProtocol) {
  kvtest::Sandbox box;
  kvtest::run_python(R"(
import pickle
obj = {'s': {1, 2, 'x'}, 'f': frozenset({3, (4, 5)}), 'c': complex(1.5, -2), 'c0': 0j,
       'e': set(), 'ef': frozenset(), 'keys': {frozenset({1}): 'frozen key', 2j: 'complex key'},
       'in set': {frozenset({'a'}), (1, 2j)}, 'big': set(range(2500))}
for p in range(6):
    with open('p%d.pkl' % p, 'wb') as f:
        pickle.dump(obj, f, protocol=p)
)");
  base::Set big;
  for (int i = 0; i < 2500; ++i) big.add(i);
  const Value want = base::dict({
      {"s", base::Set{1, 2, "x"}},
      {"f", base::Set::frozen_of({3, base::tuple({4, 5})})},
      {"c", std::complex<double>(1.5, -2)},
      {"c0", std::complex<double>(0, 0)},
      {"e", base::Set{}},
      {"ef", base::Set::frozen_of({})},
      {"keys", base::dict({{base::Set::frozen_of({1}), "frozen key"},
                           {std::complex<double>(0, 2), "complex key"}})},
      {"in set", base::Set{base::Set::frozen_of({"a"}), base::tuple({1, std::complex<double>(0, 2)})}},
      {"big", big},
  });
  for (char p = '0'; p <= '5'; ++p) {
    SCOPED_TRACE(p);
    const Value got = loads(kvtest::read_file(box.path(std::string("p") + p + ".pkl")));
    EXPECT_EQ(got, want);
    // A frozenset stays a frozenset, a set a set.
    EXPECT_EQ(got["f"].type_name(), "frozenset");
    EXPECT_EQ(got["s"].type_name(), "set");
    EXPECT_EQ(got["ef"].repr(), "frozenset()");
    EXPECT_EQ(got["c"].repr(), "(1.5-2j)");
  }
  // Our writer stores them as Python does; Python reads back the same kinds.
  kvtest::write_file(box.path("ours.pkl"), dumps(want));
  EXPECT_EQ(kvtest::run_python(std::string(kStrictCompare) + R"(
with open('ours.pkl', 'rb') as f:
    got = pickle.load(f)
with open('p4.pkl', 'rb') as f:
    want = pickle.load(f)
print(same(got, want), type(got['f']).__name__, type(got['s']).__name__, got['c'])
)"),
            "True frozenset set (1.5-2j)\n");
  expect_same(loads(dumps(want)), want);
}

// The text opcodes of protocol 0 and of Python 2: UNICODE with Python's
// raw-unicode-escape, STRING with its escapes, BINSTRING and
// SHORT_BINSTRING as ASCII texts.
TEST(Pickle, OlderTextOpcodes) {
  const std::pair<std::string, Value> cases[] = {
      {"Vplain\n.", "plain"},
      {"Vcaf\xe9 \\u00e9 \\U0001f600\n.", "caf\xc3\xa9 \xc3\xa9 \xf0\x9f\x98\x80"},
      {"Va\\u005cb\\u000ac\n.", "a\\b\nc"},
      {"V\\\\u0041\n.", "\\\\u0041"},  // an even run of backslashes escapes nothing
      {"S'a\\nb\\x41\\101\\'\\q'\n.", "a\nbAA'\\q"},
      {"S\"it's\"\n.", "it's"},
      {std::string("T\x03\x00\x00\x00", 5) + "abc.", "abc"},
      {"U\x02hi.", "hi"},
      {"(dp0\nVkey\np1\nI01\ns.", base::dict({{"key", true}})},
      {"F-0.0\n.", -0.0},
      {"Finf\n.", std::numeric_limits<double>::infinity()},
      {"L123L\n.", 123},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data);
    expect_same(loads(data), want);
  }
  const std::pair<std::string, const char*> bad[] = {
      {"V\\u00\n.", "truncated \\uXXXX escape"},
      {"V\\U00110000\n.", "out of range"},
      {"Sabc\n.", "must be quoted"},
      {"S'\\xzz'\n.", "invalid \\x escape"},
      {"U\x01\xe9.", "not ASCII"},
  };
  for (const auto& [data, detail] : bad) {
    SCOPED_TRACE(data);
    test_support::expect_error_containing<DecodeError>([&] { loads(data); }, detail);
  }
}

TEST(Pickle, RefusesAnythingButPlainDataWithoutRunningIt) {
  kvtest::Sandbox box;
  kvtest::run_python(R"(
import collections, os, pickle
class Evil:
    def __reduce__(self):
        return (os.system, ('touch pwned',))
class Point:
    def __init__(self):
        self.x = 1
class SetLike:
    def __reduce__(self):
        return (set, ('abc',))
l = []
l.append(l)
cases = {
    'evil4': ({'x': Evil()}, 4),
    'evil2': ({'x': Evil()}, 2),
    'evil0': ({'x': Evil()}, 0),
    'instance2': ({'p': Point()}, 2),
    'ordered': (collections.OrderedDict(a=1), 4),
    'class': ({'k': set}, 4),
    'class0': ({'k': [frozenset]}, 0),
    'set of text': ({'t': SetLike()}, 4),
    'bytearray': ({'b': [bytearray(b'x')]}, 5),
    'recursive': (l, 4),
}
for name, (obj, proto) in cases.items():
    with open(name + '.pkl', 'wb') as f:
        pickle.dump(obj, f, protocol=proto)
)");
  const std::string plain =
      ", which is not supported (only none, bool, int, float, complex, str, bytes, list, tuple, dict, set, "
      "frozenset and Ellipsis are read)";
  const std::pair<const char*, std::string> cases[] = {
      {"evil4", "opcode STACK_GLOBAL at byte 34 names posix.system, which is not plain data"},
      {"evil2", "opcode GLOBAL at byte 13 names posix.system, which is not plain data"},
      {"evil0", "opcode GLOBAL at byte 11 names posix.system, which is not plain data"},
      {"instance2", "opcode GLOBAL at byte 13 names __main__.Point, which is not plain data"},
      {"ordered", "names collections.OrderedDict, which is not plain data"},
      {"class", "the value at ['k'] is the class set" + plain},
      {"class0", "the value at ['k'][0] is the class frozenset" + plain},
      {"set of text", "set() of a str"},
      {"bytearray", "the value at ['b'][0] is bytearray" + plain},
      {"recursive", "contains itself"},
  };
  for (const auto& [name, detail] : cases) {
    SCOPED_TRACE(name);
    test_support::expect_error_containing<DecodeError>(
        [&] { loads(kvtest::read_file(box.path(std::string(name) + ".pkl"))); },
        "cannot decode: ");
    test_support::expect_error_containing<DecodeError>(
        [&] { loads(kvtest::read_file(box.path(std::string(name) + ".pkl"))); }, detail);
  }
  EXPECT_FALSE(std::filesystem::exists(box.path("pwned")));
}

// Shared references that double thirty times: a 1.2 kB pickle that would
// expand to terabytes. It fails with the limit's error once it has produced
// what the limit allows, in little memory and little processor time, whether
// the shared values are lists (the graph reader) or tuples (the direct
// reader); below the limit, it loads. The child runs under limits, so that a
// reader that expanded it all would end there instead of taking the machine.
TEST(Pickle, ExpansionIsBoundedByWhatItProduces) {
  // The sanitizers' runtimes keep freed memory and map shadow memory of their
  // own, and take many times the processor time (15 s here under
  // ThreadSanitizer on a busy machine); the address space bound is relative
  // to the child's own start. There the child's own limit of processor time
  // tells an expansion of it all.
  const bool memory_bounded = kvtest::bound_applies("the child's peak resident memory");
  const bool time_bounded = kvtest::bound_applies("the child's processor time, beyond its own limit");
  kvtest::Sandbox box;
  kvtest::run_python(R"(
import pickle
for kind in (list, tuple):
    s = 'x' * 1000
    z = kind([s] * 10)
    for _ in range(30):
        z = kind([z, z])
    with open('doubling_%s.pkl' % kind.__name__, 'wb') as f:
        pickle.dump(z, f, protocol=4)
    z = kind([s] * 10)
    for _ in range(4):
        z = kind([z, z])
    with open('small_%s.pkl' % kind.__name__, 'wb') as f:
        pickle.dump(z, f, protocol=4)
)");
  for (const char* kind : {"list", "tuple"}) {
    SCOPED_TRACE(kind);
    const std::string data = kvtest::read_file(box.path(std::string("doubling_") + kind + ".pkl"));
    EXPECT_LT(data.size(), 1300u);
    const test_support::ChildRun run = test_support::run_in_child([&] {
      try {
        loads(data);
      } catch (const DecodeError& e) {
        return e.message() == "cannot decode: the data expands beyond 268435456 bytes (the limit "
                              "set by KORVENDAL_PICKLE_MAX_BYTES)"
                   ? 0
                   : 2;
      }
      return 1;
    }, {.cpu_seconds = 120, .address_space_mb = 4096});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.signal, 0);
    // The work is bounded by the bytes produced (the limit, not terabytes):
    // about a second of processor time, here with ten times that to spare.
    if (time_bounded) {
      EXPECT_LT(run.cpu_seconds, 15.0);
    }
    if (memory_bounded) {
      EXPECT_LT(run.max_rss_kb, 300 * 1000);
    }

    const std::string small = kvtest::read_file(box.path(std::string("small_") + kind + ".pkl"));
    const Value got = loads(small);
    Value leaf = got;
    for (int i = 0; i < 4; ++i) leaf = leaf.items()[1];
    EXPECT_EQ(leaf.items().size(), 10u);
    EXPECT_EQ(leaf.items()[9], Value(std::string(1000, 'x')));
    test_support::expect_error_containing<DecodeError>([&] { loads(small, 100000); },
                                                       "expands beyond 100000 bytes");
  }
}

TEST(Pickle, TheLimitIsASetting) {
  const std::string data = dumps(base::list({std::string(5000, 'a'), std::string(5000, 'b')}));
  test_support::ScopedEnv env(korvendal::pickle::kMaxBytesSetting, "4096");
  EXPECT_EQ(korvendal::pickle::max_bytes(), 4096u);
  test_support::expect_error_containing<DecodeError>([&] { loads(data); }, "beyond 4096 bytes");
  for (const char* bad : {"abc", "0"}) {
    env.set(korvendal::pickle::kMaxBytesSetting, bad);
    base::CatchWarnings caught;
    EXPECT_EQ(korvendal::pickle::max_bytes(), korvendal::pickle::kDefaultMaxBytes);
    EXPECT_EQ(loads(data).size(), 2u);
    ASSERT_FALSE(caught.records().empty()) << bad;
    EXPECT_EQ(caught.records()[0].message, std::string("KORVENDAL_PICKLE_MAX_BYTES must be a positive integer, not '") +
                                               bad + "'; using the default 268435456");
  }
}

// Memo indices far apart cost nothing for the entries they skip.
TEST(Pickle, FarMemoIndicesAllocateNothingForTheGap) {
  std::string data = "\x80\x02";
  for (std::uint32_t k = 1; k <= 500; ++k) {
    const std::uint32_t idx = k * 65535;
    data += 'N';
    data += 'r';
    for (int i = 0; i < 4; ++i) data += static_cast<char>((idx >> (8 * i)) & 0xff);
    data += '0';
  }
  data += "j";
  for (int i = 0; i < 4; ++i) data += static_cast<char>(((250u * 65535) >> (8 * i)) & 0xff);
  data += '.';
  const test_support::ChildRun run =
      test_support::run_in_child([&] { return loads(data).is_none() ? 0 : 1; });
  EXPECT_EQ(run.exit_code, 0);
  KV_SKIP_UNDER_SANITIZERS("the child's peak resident memory is bounded");
  EXPECT_LT(run.max_rss_kb, 100 * 1000);
}

TEST(Pickle, MalformedData) {
  const std::string good = dumps(base::dict({{"a", base::list({1, 2})}}));
  const std::pair<std::string, const char*> cases[] = {
      {"", "truncated"},
      {good.substr(0, good.size() - 1), "truncated"},
      {"\x80\x06N.", "unsupported pickle protocol: 6"},
      {"\x80\x04" "a.", "stack underflow"},
      {"\x80\x04" "K\x01K\x02s.", "stack underflow"},
      {"\x80\x04" "h\x05.", "memo entry 5 is missing"},
      {"\x80\x04\xff.", "unknown opcode 0xff at byte 2"},
      {"\x80\x04\x8c\x02\xc3(.", "not valid UTF-8"},
      {"\x80\x04" + std::string(1500, ']') + std::string(1499, 'a') + ".",
       "nesting deeper than 1000 levels"},
      {"\x80\x04" + std::string(1500, '(') + std::string(1500, 'l') + ".",
       "nesting deeper than 1000 levels"},
  };
  for (const auto& [data, detail] : cases) {
    SCOPED_TRACE(detail);
    try {
      loads(data);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_THAT(e.message(), HasSubstr(detail));
    }
  }
}

TEST(Pickle, TrailingBytesAfterStopAreIgnored) {
  EXPECT_EQ(loads(dumps(Value(5)) + "garbage"), Value(5));
}

TEST(Pickle, ValuesThatCannotBeStored) {
  test_support::expect_error<base::TypeError>(
      [] { dumps(base::dict({{"a", Value(base::Array::real({1.0}))}})); },
      "cannot store a value of type 'ndarray' in a pickle");
  EXPECT_THROW(dumps(Value(std::string("\xff\xfe"))), base::ValueError);
  Value deep = base::list({});
  for (int i = 0; i < korvendal::pickle::kMaxDepth + 5; ++i) deep = base::list({deep});
  EXPECT_THROW(dumps(deep), base::RecursionError);
}

}  // namespace

namespace {

// Protocol 0 integers are decimal text, bounded by the digit limit as Python
// bounds them; binary ones (LONG1/LONG4) are read whatever their size.
TEST(Pickle, TextIntegersAreBoundedAndBinaryOnesAreNot) {
  const base::IntMaxStrDigitsScope scope(base::kDefaultIntMaxStrDigits);
  const std::string refused = "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 "
                              "digits; use sys.set_int_max_str_digits() to increase the limit";
  for (const std::string& data : {"I" + std::string(4301, '9') + "\n.", "L-" + std::string(4301, '9') + "L\n."}) {
    SCOPED_TRACE(data.substr(0, 8));
    test_support::expect_error_containing<base::ValueError>([&] { loads(data); }, refused);
  }
  expect_same(loads("L-" + std::string(4300, '9') + "L\n."), base::literal_eval("-" + std::string(4300, '9')));

  kvtest::Sandbox box;
  kvtest::run_python(R"(
import pickle, sys
sys.set_int_max_str_digits(0)
v = -(7 ** 40000)
for p in (0, 4):
    with open('p%d.pkl' % p, 'wb') as f:
        pickle.dump([v], f, protocol=p)
with open('hex.txt', 'w') as f:
    f.write(hex(v))
)");
  const Value got = loads(kvtest::read_file(box.path("p4.pkl")));
  ASSERT_TRUE(got.is_list() && got.as_list().at(0).is_big_int());
  EXPECT_EQ(got.as_list()[0].as_big_int().to_hex(), kvtest::read_file(box.path("hex.txt")));
  test_support::expect_error_containing<base::ValueError>(
      [&] { loads(kvtest::read_file(box.path("p0.pkl"))); }, "value has 33804 digits");
}

}  // namespace
