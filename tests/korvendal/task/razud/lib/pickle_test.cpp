#include "korvendal/task/razud/lib/pickle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/errors.hpp"
#include "python_run.hpp"
#include "sandbox.hpp"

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
for p in (2, 3, 4, 5):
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
  for (int p : {2, 3, 4, 5}) {
    SCOPED_TRACE(p);
    expect_same(loads(kvtest::read_file(box.path("p" + std::to_string(p) + ".pkl"))), want);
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
l = []
l.append(l)
cases = {
    'evil4': ({'x': Evil()}, 4),
    'evil2': ({'x': Evil()}, 2),
    'instance2': ({'p': Point()}, 2),
    'ordered': (collections.OrderedDict(a=1), 4),
    'bytes': ({'b': b'raw'}, 4),
    'set': ({'s': {1, 2}}, 4),
    'complex': ({'c': 1j}, 4),
    'bigint': ({'n': 2**64}, 4),
    'recursive': (l, 4),
}
for name, (obj, proto) in cases.items():
    with open(name + '.pkl', 'wb') as f:
        pickle.dump(obj, f, protocol=proto)
)");
  const std::pair<const char*, const char*> cases[] = {
      {"evil4", "opcode STACK_GLOBAL"}, {"evil2", "opcode GLOBAL"},
      {"instance2", "opcode GLOBAL"},   {"ordered", "opcode STACK_GLOBAL"},
      {"bytes", "opcode SHORT_BINBYTES"}, {"set", "opcode EMPTY_SET"},
      {"complex", "opcode STACK_GLOBAL"}, {"bigint", "beyond 64 bits"},
      {"recursive", "contains itself"},
  };
  for (const auto& [name, detail] : cases) {
    SCOPED_TRACE(name);
    try {
      loads(kvtest::read_file(box.path(std::string(name) + ".pkl")));
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_THAT(e.message(), HasSubstr("cannot decode: "));
      EXPECT_THAT(e.message(), HasSubstr(detail));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(box.path("pwned")));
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
  EXPECT_THROW(
      {
        try {
          dumps(base::dict({{"c", Value(std::complex<double>(1, 2))}}));
        } catch (const base::TypeError& e) {
          EXPECT_EQ(e.message(), "cannot store a value of type 'complex' in a pickle");
          throw;
        }
      },
      base::TypeError);
  EXPECT_THROW(dumps(Value(base::Set{1})), base::TypeError);
  EXPECT_THROW(dumps(Value(std::string("\xff\xfe"))), base::ValueError);
  Value deep = base::list({});
  for (int i = 0; i < korvendal::pickle::kMaxDepth + 5; ++i) deep = base::list({deep});
  EXPECT_THROW(dumps(deep), base::RecursionError);
}

}  // namespace
