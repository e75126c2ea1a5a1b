#include "base/shortest.hpp"

#include <charconv>
#include <cstring>

namespace base {

namespace {

constexpr int kQMin = -1074;  // exponent of the smallest subnormal
constexpr int kKMin = -324;   // first row of the power table
constexpr std::uint64_t kCMin = std::uint64_t{1} << 52;
constexpr std::uint64_t kMask63 = (std::uint64_t{1} << 63) - 1;

using u128 = unsigned __int128;

// floor(q log10 2), floor(log10(3/4 2^q)) and floor(e log2 10), exact over
// the exponent range of doubles (checked by gen_pow10_table.py's formulas).
int flog10pow2(int q) { return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL) >> 41); }
int flog10_three_quarters_pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL - 274743187321LL) >> 41);
}
int flog2pow10(int e) { return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741LL) >> 38); }

// floor(g cp / 2^127) with the lowest bit set when the division is inexact,
// where g = g1 2^63 + g0.
std::uint64_t rop(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
  const auto x1 = static_cast<std::uint64_t>((static_cast<u128>(g0) * cp) >> 64);
  const u128 y = static_cast<u128>(g1) * cp;
  const auto y0 = static_cast<std::uint64_t>(y);
  const auto y1 = static_cast<std::uint64_t>(y >> 64);
  const std::uint64_t z = (y0 >> 1) + x1;
  const std::uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kMask63) + kMask63) >> 63);
}

// The decimal f x 10^e for c x 2^q (a normal double).
void to_decimal(int q, std::uint64_t c, std::uint64_t& f, int& e) {
  const std::uint64_t out = c & 1;  // an even significand keeps its interval's ends
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kCMin) {
    cbl = cb - 2;
    k = flog10pow2(q);
  } else {
    // A power of two: the interval below is half as wide.
    cbl = cb - 1;
    k = flog10_three_quarters_pow2(q);
  }
  const int h = q + flog2pow10(-k) + 2;
  const std::uint64_t* g = shortest_detail::kPow10[k - kKMin];
  const std::uint64_t vb = rop(g[0], g[1], cb << h);
  const std::uint64_t vbl = rop(g[0], g[1], cbl << h);
  const std::uint64_t vbr = rop(g[0], g[1], cbr << h);
  const std::uint64_t s = vb >> 2;
  e = k;
  // One digit fewer: at most one multiple of ten fits in the interval.
  const std::uint64_t sp10 = s / 10 * 10;
  const std::uint64_t tp10 = sp10 + 10;
  const bool upin = vbl + out <= sp10 << 2;
  const bool wpin = (tp10 << 2) + out <= vbr;
  if (upin != wpin) {
    f = upin ? sp10 : tp10;
    return;
  }
  const std::uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) {
    f = uin ? s : t;
    return;
  }
  // Both fit: the nearer, ties to even.
  const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
  f = (cmp < 0 || (cmp == 0 && (s & 1) == 0)) ? s : t;
}

const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight digits of v < 10^8 (with leading zeros): v / 10^6 as a 57-bit
// fixed-point number gives two digits at a time (exact for every v).
void write8(char* p, std::uint32_t v) {
  constexpr std::uint64_t kFrac = (std::uint64_t{1} << 57) - 1;
  std::uint64_t t = static_cast<std::uint64_t>(v) * 144115188076ULL;  // ceil(2^57 / 10^6)
  for (int i = 0; i < 4; ++i) {
    std::memcpy(p + 2 * i, kPairs + 2 * (t >> 57), 2);
    t = (t & kFrac) * 100;
  }
}

}  // namespace

ShortestDigits shortest_digits(double d) {
  ShortestDigits out;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int bq = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t frac = bits & (kCMin - 1);
  if (bq == 0) {
    // Subnormals are rare; the library's conversion gives the same digits.
    char buf[32];
    const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    int n = 0;
    const char* p = buf;
    for (; p < end && *p != 'e'; ++p)
      if (*p != '.') out.text[n++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    while (n > 1 && out.text[n - 1] == '0') --n;
    out.count = n;
    out.decpt = exp + 1;
    return out;
  }
  std::uint64_t f;
  int e;
  const int mq = 1075 - bq;
  const std::uint64_t c = kCMin | frac;
  if (mq > 0 && mq < 53 && ((c >> mq) << mq) == c) {
    f = c >> mq;  // a whole number below 2^53 is its own shortest form
    e = 0;
  } else {
    to_decimal(-mq, c, f, e);
  }
  // f < 10^18: blocks of eight digits, then the leading zeros go.
  char* end = out.text + sizeof out.text;
  char* p;
  if (f >= 100000000) {
    const std::uint64_t q = f / 100000000;
    write8(end - 8, static_cast<std::uint32_t>(f - q * 100000000));
    if (q >= 100000000) {
      write8(end - 16, static_cast<std::uint32_t>(q % 100000000));
      std::memcpy(end - 18, kPairs + 2 * (q / 100000000), 2);
      p = end - 18;
    } else {
      write8(end - 16, static_cast<std::uint32_t>(q));
      p = end - 16;
    }
  } else {
    write8(end - 8, static_cast<std::uint32_t>(f));
    p = end - 8;
  }
  while (*p == '0') ++p;
  // Trailing zeros belong to the exponent.
  while (end[-1] == '0') {
    --end;
    ++e;
  }
  out.first = static_cast<int>(p - out.text);
  out.count = static_cast<int>(end - p);
  out.decpt = e + out.count;
  return out;
}

}  // namespace base
