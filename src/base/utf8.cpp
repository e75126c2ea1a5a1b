/*
 * Decodes and encodes UTF-8 one code point at a time and checks whole byte strings the way
 * Python's UTF-8 codec does. decode, append and length serve text already held in Values; length
 * counts each byte that does not decode as one code point. find_invalid, decode_replace, valid and
 * check all rest on sequence_at, so the maximal invalid subpart it finds sets the reported
 * position, the error reason and how many bytes one U+FFFD replaces.
 */
#include "base/utf8.hpp"

#include <cstring>

#include "base/errors.hpp"

namespace base::utf8 {

std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  // Lead bytes 0x80..0xBF (stray continuations) and 0xF8..0xFF reach the final else and return 0;
  // 0xF5..0xF7 pass this test but yield code points above U+10FFFF, which the range check refuses.
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A truncated sequence is refused before any continuation byte is read, so s is never read past
  // its end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // kMin[len] is the smallest code point that needs len bytes: C0 80 decodes to 0, below kMin[2] =
  // 0x80, so that overlong form returns 0. Encoded surrogates are not refused here, matching
  // append, which writes them.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff) return 0;
  return len;
}

// The form is chosen by the size of cp; U+00E9 gives C3 A9, from 0xc0 | (0xE9 >> 6) = 0xC3 and
// 0x80 | 0x29 = 0xA9.
void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::uint32_t cp;
    const auto b = static_cast<unsigned char>(s[i]);
    // A byte that fails decode advances by one, so FF 41 counts as two code points.
    const std::size_t len = b < 0x80 ? 1 : decode(s, i, cp);
    i += len ? len : 1;
  }
  return n;
}

}  // namespace base::utf8

namespace base::utf8 {

namespace {

// The sequence that starts at p[i] (a byte >= 0x80): its length when it is
// UTF-8 (ok), else the length of its maximal invalid subpart (the lead byte
// and the continuation bytes that were still right) and why it fails.
struct Sequence {
  std::size_t length;
  bool ok;
  const char* reason;
};

// lo and hi narrow only the second byte: E0 needs A0..BF and F0 needs 90..BF (refusing overlong
// forms), F4 needs 80..8F (nothing above U+10FFFF), and ED needs 80..9F unless surrogates are
// allowed. C0, C1 and F5..FF are invalid start bytes. On failure the length k counts the lead plus
// the k - 1 continuation bytes that were right, so E2 82 at the end of the data gives {2, false,
// "unexpected end of data"}.
Sequence sequence_at(const unsigned char* p, std::size_t n, std::size_t i, bool surrogates) {
  const unsigned char c = p[i];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed && !surrogates) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {1, false, "invalid start byte"};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n) return {k, false, "unexpected end of data"};
    const unsigned char b = p[i + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
      return {k, false, "invalid continuation byte"};
    }
  }
  return {len, true, ""};
}

}  // namespace

std::optional<Invalid> find_invalid(std::string_view bytes, bool surrogates) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(p, n, i, surrogates);
    // E2 82 41 gives start i, end i + 1 and "invalid continuation byte".
    if (!seq.ok) return Invalid{i, i + seq.length - 1, seq.reason};
    i += seq.length;
  }
  return std::nullopt;
}

std::string decode_replace(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    // Surrogates are refused here, so ED A0 80 becomes three U+FFFD: ED fails on its second byte
    // with length 1, then A0 and 80 are each invalid start bytes.
    const Sequence seq = sequence_at(p, n, i, false);
    if (seq.ok) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD
    }
    // seq.length is at least 1 on every path, so the loop always advances.
    i += seq.length;
  }
  return out;
}

bool valid(std::string_view bytes, bool surrogates) {
  return !find_invalid(bytes, surrogates).has_value();
}

void check(std::string_view bytes) {
  const std::optional<Invalid> bad = find_invalid(bytes);
  if (!bad) return;
  static constexpr char hex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(bytes[bad->start]);
  std::string where;
  // A subpart of several bytes is reported as a position range; a single bad byte is named in
  // lower-case hex.
  if (bad->end > bad->start) {
    where = "bytes in position " + std::to_string(bad->start) + "-" + std::to_string(bad->end);
  } else {
    where = std::string("byte 0x") + hex[b >> 4] + hex[b & 15] + " in position " +
            std::to_string(bad->start);
  }
  throw UnicodeError("'utf-8' codec can't decode " + where + ": " + bad->reason);
}

}  // namespace base::utf8
