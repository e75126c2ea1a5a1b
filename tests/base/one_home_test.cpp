// The semantics that several parts of the system share, each in one place:
// UTF-8 checking, Python's strip, numpy's linspace and the dotted-key walk,
// compared with Debian's python3 where Python defines them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/pystr.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "python_oracle.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;

// The cases are kept in one static vector so that the request and the later index-by-index
// comparison see the same order.
const std::vector<std::string>& byte_cases() {
  static const std::vector<std::string> cases = {
      "",
      "plain ascii",
      "caf\xc3\xa9 \xe9\x87\x8f\xe5\xad\x90 \xf0\x9f\x98\x80",
      "ok\xff",
      "\xc3",
      "ok\xf0\x90\x80",
      "\xf0\x90",
      "\xe0\x80\x80",
      "\xed\xa0\x80",  // an encoded surrogate
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
      "abcdefgh\x80",
      std::string("nul\0inside", 10),
      "\xe2\x80\xa8 line separator \xc2\x85",
      "\xe2\x82x\xf0\x9f\x98 \xf4\x8f\xbf\xbf",
  };
  return cases;
}

TEST(Utf8Check, AsPythonsStrictDecoder) {
  nlohmann::json request = nlohmann::json::array();
  // Cases travel as hex, so that any byte, valid UTF-8 or not, survives the JSON round trip.
  for (const auto& c : byte_cases()) request.push_back(oracle::hex(c));
  const auto answer = oracle::run(R"(
import sys, json
out = []
for h in json.load(open(sys.argv[1])):
    b = bytes.fromhex(h)
    replaced = b.decode('utf-8', 'replace').encode('utf-8').hex()
    try:
        b.decode('utf-8')
        out.append(['', replaced])
    except UnicodeDecodeError as e:
        out.append([str(e), replaced])
json.dump(out, sys.stdout)
)",
                                  request);
  // Stops the test before answer is indexed if Python returned a different number of results.
  ASSERT_EQ(answer.size(), byte_cases().size());
  for (std::size_t i = 0; i < answer.size(); ++i) {
    SCOPED_TRACE(oracle::hex(byte_cases()[i]));
    // The second field of each answer is Python's 'replace' decoding, re-encoded, which
    // decode_replace must match byte for byte.
    EXPECT_EQ(base::utf8::decode_replace(byte_cases()[i]), oracle::unhex(answer[i][1].get<std::string>()));
    const std::string want = answer[i][0].get<std::string>();
    // An empty first field means Python decoded the bytes strictly without error.
    if (want.empty()) {
      EXPECT_NO_THROW(base::utf8::check(byte_cases()[i]));
      EXPECT_TRUE(base::utf8::valid(byte_cases()[i]));
    } else {
      // The thrown message must equal Python's str() of its UnicodeDecodeError.
      test_support::expect_error<base::UnicodeError>([&] { base::utf8::check(byte_cases()[i]); },
                                                     want);
    }
  }
  // "surrogatepass" (the pickle codec's reading) allows encoded surrogates.
  EXPECT_TRUE(base::utf8::valid("\xed\xa0\x80", /*surrogates=*/true));
  // Without the surrogates flag, the same encoded surrogate is rejected.
  EXPECT_FALSE(base::utf8::valid("\xed\xa0\x80"));
}

TEST(PyStr, StripAsPython) {
  const std::vector<std::string> cases = {
      "  a b  ",
      "\t\n\v\f\r a \x1c\x1d\x1e\x1f",
      "\xc2\xa0nbsp\xc2\xa0",
      "\xe3\x80\x80ideographic\xe2\x80\x83",
      "\xc2\x85next line\xe2\x80\xa8",
      "\xe2\x80\x8bzero width is no space\xe2\x80\x8b",
      "x\xff ",
      " \xff",
      "",
      "   ",
  };
  nlohmann::json request = nlohmann::json::array();
  for (const auto& c : cases) request.push_back(oracle::hex(c));
  const auto answer = oracle::run(R"(
import sys, json
out = []
for h in json.load(open(sys.argv[1])):
    s = bytes.fromhex(h).decode('utf-8', 'surrogateescape')
    out.append([x.encode('utf-8', 'surrogateescape').hex() for x in (s.strip(), s.lstrip(), s.rstrip())])
json.dump(out, sys.stdout)
)",
                                  request);
  ASSERT_EQ(answer.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(oracle::hex(cases[i]));
    // The three answer fields follow the script's tuple order: strip, lstrip, rstrip.
    EXPECT_EQ(base::pystr::strip(cases[i]), oracle::unhex(answer[i][0].get<std::string>()));
    EXPECT_EQ(base::pystr::lstrip(cases[i]), oracle::unhex(answer[i][1].get<std::string>()));
    EXPECT_EQ(base::pystr::rstrip(cases[i]), oracle::unhex(answer[i][2].get<std::string>()));
  }
}

TEST(Linspace, AsNumpyBitForBit) {
  struct Case {
    double start, stop;
    std::int64_t num;
  };
  const Case cases[] = {{0, 1, 5},       {-30, -10, 21},   {0.75, 1.25, 101}, {0, 2.5, 101},
                        {4.5e9, 4.6e9, 7}, {1, 1, 4},      {3, 7, 1},         {3, 7, 0},
                        {1e-300, 1e-299, 3}, {-4e7, 4e7, 101}};
  nlohmann::json request = nlohmann::json::array();
  // Each case goes out as a [start, stop, num] array, which the script unpacks as a, b, n.
  for (const auto& c : cases) request.push_back({c.start, c.stop, c.num});
  const auto answer = oracle::run(R"(
import sys, json
import numpy as np
json.dump([[float(x).hex() for x in np.linspace(a, b, int(n))] for a, b, n in json.load(open(sys.argv[1]))],
          sys.stdout)
)",
                                  request);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::vector<double> got = base::numeric::linspace(cases[i].start, cases[i].stop, cases[i].num);
    // The sizes are compared first: num 0 gives an empty array and num 1 gives only start.
    ASSERT_EQ(got.size(), answer[i].size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k], std::strtod(answer[i][k].get<std::string>().c_str(), nullptr)) << k;
    }
  }
  test_support::expect_error<base::ValueError>([] { base::numeric::linspace(0, 1, -1); },
                                               "Number of samples, -1, must be non-negative.");
}

TEST(Dotted, WalkTable) {
  base::Dict tree{{"Q0", base::dict({{"f", 1}, {"bias", base::dict({{"idle", 0.1}})}})}, {"n", 5}};
  EXPECT_EQ(base::dotted::at(tree, "Q0.bias.idle"), Value(0.1));
  EXPECT_EQ(base::dotted::find(tree, "Q0.bias.read"), nullptr);
  // Walking through a non-mapping value finds nothing rather than throwing.
  EXPECT_EQ(base::dotted::find(tree, "n.x"), nullptr);
  EXPECT_EQ(base::dotted::find(tree, "."), nullptr);
  // Empty parts between dots are kept, while "." on its own splits to no parts at all. This is why
  // find of "." gives null and set of "." is refused.
  EXPECT_EQ(base::dotted::split("a..b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(base::dotted::split(".").empty());
  // at throws a KeyError that quotes the whole dotted path, not only the missing part.
  test_support::expect_error<base::KeyError>([&] { base::dotted::at(tree, "Q9.x"); }, "'Q9.x'");

  // set creates each missing mapping along the path, appending new keys after the existing ones,
  // as the repr below shows.
  base::dotted::set(tree, "Q1.drive.amp", 0.5);
  EXPECT_EQ(Value(tree).repr(),
            "{'Q0': {'f': 1, 'bias': {'idle': 0.1}}, 'n': 5, 'Q1': {'drive': {'amp': 0.5}}}");
  test_support::expect_error<base::TypeError>([&] { base::dotted::set(tree, "Q0.f.x", 1); },
                                              "cannot write 'Q0.f.x': 'Q0.f' holds an integer, not a mapping");
  test_support::expect_error<base::ValueError>([&] { base::dotted::set(tree, ".", 1); },
                                               "cannot write the whole tree under the key '.'");
  // erase removes only the last part and leaves its parent mapping in place, even if that leaves
  // it empty.
  base::dotted::erase(tree, "Q1.drive");
  EXPECT_EQ(base::dotted::at(tree, "Q1").repr(), "{}");
  test_support::expect_error<base::KeyError>([&] { base::dotted::erase(tree, "Q1.drive"); },
                                             "'Q1.drive'");
  // Erasing through a non-mapping value reports a KeyError, unlike set, which reports a TypeError.
  test_support::expect_error<base::KeyError>([&] { base::dotted::erase(tree, "n.x"); }, "'n.x'");
}

}  // namespace
