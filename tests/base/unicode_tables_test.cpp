// The generated code point tables, checked on every code point against the
// Unicode data of Debian's python3.
#include <gtest/gtest.h>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "python_oracle.hpp"

namespace {

// Lists, for each class, the inclusive runs [first, last] of code points where Python's test
// holds, closing a run still open at U+10FFFF; id_continue prefixes 'a' so that only whether c may
// follow an identifier start is tested.
const char* kRangesScript = R"(
import sys, json
def ranges(pred):
    out, start = [], None
    for c in range(0x110000):
        if pred(c):
            if start is None:
                start = c
        elif start is not None:
            out.append([start, c - 1])
            start = None
    if start is not None:
        out.append([start, 0x10FFFF])
    return out
json.dump({
    'printable': ranges(lambda c: chr(c).isprintable()),
    'id_start': ranges(lambda c: chr(c).isidentifier()),
    'id_continue': ranges(lambda c: ('a' + chr(c)).isidentifier()),
}, sys.stdout)
)";

// Every code point: inside one of Python's ranges exactly when pred says so.
void expect_same_class(const nlohmann::json& ranges, bool (*pred)(std::uint32_t), const char* name) {
  // Expands Python's runs into one flag per code point, both bounds included, so every code point
  // is compared directly.
  std::vector<bool> python(0x110000, false);
  for (const auto& r : ranges)
    for (std::uint32_t c = r[0]; c <= r[1].get<std::uint32_t>(); ++c) python[c] = true;
  int mismatches = 0;
  for (std::uint32_t c = 0; c < 0x110000; ++c) {
    // Only the first five differences are reported, but all are counted.
    if (pred(c) != python[c] && ++mismatches <= 5) {
      ADD_FAILURE() << name << " differs from Python at U+" << std::hex << c;
    }
  }
  EXPECT_EQ(mismatches, 0) << name;
}

}  // namespace

TEST(UnicodeTables, AgreeWithPythonOnEveryCodePoint) {
  // The script reads no input, so the request is an empty array.
  const auto answer = oracle::run(kRangesScript, nlohmann::json::array());
  expect_same_class(answer["printable"], base::unicode::printable, "printable");
  expect_same_class(answer["id_start"], base::unicode::id_start, "id_start");
  expect_same_class(answer["id_continue"], base::unicode::id_continue, "id_continue");
}

TEST(Utf8, DecodeRejectsWhatIsNotUtf8) {
  struct Row {
    std::string bytes;
    std::size_t len;
    std::uint32_t cp;
  };
  const std::vector<Row> rows = {
      {"\xc3\xa9", 2, 0xe9},          {"\xe4\xb8\xad", 3, 0x4e2d},  {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xed\xa0\x80", 3, 0xd800},    {"\xc0\xaf", 0, 0},           {"\xe0\x80\xaf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},     {"\x80", 0, 0},               {"\xe4\xb8", 0, 0},
      {"\xc3(", 0, 0},                {"\xff", 0, 0},
  };
  // A len of 0 means decode must reject the bytes; otherwise it must consume exactly len bytes and
  // give cp, and the row expecting 0xd800 is accepted like the 3-byte form Value keeps for lone
  // surrogates.
  for (const auto& r : rows) {
    std::uint32_t cp = 0;
    EXPECT_EQ(base::utf8::decode(r.bytes, 0, cp), r.len) << oracle::hex(r.bytes);
    if (r.len) {
      EXPECT_EQ(cp, r.cp);
    }
  }
  // The literal is split so that b is not read as a hex digit of \xff; the undecodable byte counts
  // as one, giving a, the three-byte character, \xff and b.
  EXPECT_EQ(base::utf8::length("a\xe4\xb8\xad\xff" "b"), 4u);
}
