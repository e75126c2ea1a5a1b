/*
 * Holds the reader's helpers and the public dumps/loads entry points. loads tries the fast builder
 * first. If that builder meets a reused mutable container, it starts over with the graph builder
 * under a fresh Budget. Every failure goes through fail, which adds the "cannot decode: " prefix.
 * Placeholders for bytearray are counted during decoding and located afterwards by walking the
 * result. The text helpers turn the string arguments of older opcodes into UTF-8 texts and refuse
 * non-ASCII Python 2 strings.
 */
#include "korvendal/task/razud/lib/pickle.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle {

namespace detail {

bool valid_utf8(std::string_view s) { return base::utf8::valid(s, /*surrogates=*/true); }

[[noreturn]] void fail(const std::string& why) { throw DecodeError("cannot decode: " + why); }

// Only opcodes that build objects get a name; any other byte gives nullptr, and parse then reports
// it as unknown in hex.
const char* refused_name(unsigned char op) {
  switch (op) {
    case 'b': return "BUILD";
    case 'i': return "INST";
    case 'o': return "OBJ";
    case 0x81: return "NEWOBJ";
    case 0x92: return "NEWOBJ_EX";
    case 'P': return "PERSID";
    case 'Q': return "BINPERSID";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    default: return nullptr;
  }
}

namespace {

// -1 marks a non-hex character; callers reuse it for end of input, so both cases fail the same
// way.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Python's "raw-unicode-escape": every byte is the code point of its value,
// except \uXXXX and \UXXXXXXXX after an odd number of backslashes.
std::string raw_unicode_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      // A plain byte is taken as a code point from 0 to 255, so byte 0xE9 becomes the two UTF-8
      // bytes C3 A9.
      base::utf8::append(out, static_cast<unsigned char>(s[i++]));
      continue;
    }
    const std::size_t run_start = i;
    while (i < s.size() && s[i] == '\\') out.push_back(s[i++]);
    // Only an odd run escapes. Two backslashes before "u0041" stay literal; three give two
    // backslashes and "A".
    if ((i - run_start) % 2 == 0 || i >= s.size() || (s[i] != 'u' && s[i] != 'U')) continue;
    // The run loop has already copied the escaping backslash, so it is removed here.
    out.pop_back();
    const int count = s[i] == 'u' ? 4 : 8;
    ++i;
    std::uint32_t cp = 0;
    for (int k = 0; k < count; ++k, ++i) {
      const int d = i < s.size() ? hex_digit(s[i]) : -1;
      if (d < 0) fail(count == 4 ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    // Eight hex digits fit in 32 bits, so this range check needs no overflow guard.
    if (cp > 0x10ffff) fail("\\Uxxxxxxxx out of range");
    base::utf8::append(out, cp);
  }
  return out;
}

std::string ascii_string(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      fail("a Python 2 string that is not ASCII (Python reads it only with another encoding)");
    }
  }
  return std::string(s);
}

// The argument of STRING: a quoted Python 2 string literal with escapes.
std::string quoted_string(std::string_view s) {
  // The string must be at least 2 bytes, begin and end with the same quote, and that quote must be
  // ' or ". A lone quote fails.
  if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"')) {
    fail("the STRING opcode argument must be quoted");
  }
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) fail("\\ at end of string");
    const char c = s[i];
    switch (c) {
      case '\n': break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      // Exactly two hex digits are required: "\x41" gives "A" and skips both digits, while "\x4"
      // fails.
      case 'x': {
        const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) fail("invalid \\x escape in a STRING");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        // Up to three octal digits: "\101" gives 65 ("A"). "\777" gives 511 & 0xff = 255, which
        // the ASCII check below then refuses.
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            v = v * 8 + (s[++i] - '0');
          }
          out.push_back(static_cast<char>(v & 0xff));
        } else {
          // An unknown escape keeps its backslash, so "\q" stays two characters.
          out.push_back('\\');
          out.push_back(c);
        }
    }
  }
  // ASCII is checked after unescaping, so an escaped "\xe9" is refused as well.
  return ascii_string(out);
}

namespace {

struct CallableRow {
  const char* module;
  const char* name;
  Callable callable;
};

// Python 3 names them in "builtins", Python 2 (and protocols 0 to 2) in
// "__builtin__".
constexpr CallableRow kCallables[] = {
    {"builtins", "set", Callable::Set},
    {"__builtin__", "set", Callable::Set},
    {"builtins", "frozenset", Callable::FrozenSet},
    {"__builtin__", "frozenset", Callable::FrozenSet},
    {"builtins", "complex", Callable::Complex},
    {"__builtin__", "complex", Callable::Complex},
    {"builtins", "bytes", Callable::Bytes},
    {"__builtin__", "bytes", Callable::Bytes},
    {"builtins", "bytearray", Callable::ByteArray},
    {"__builtin__", "bytearray", Callable::ByteArray},
    {"_codecs", "encode", Callable::Encode},
};

}  // namespace

// The returned pointer points into the static table, so it never dangles. Matching is exact and
// case-sensitive over every row.
const Callable* find_callable(std::string_view module, std::string_view name) {
  for (const auto& row : kCallables) {
    if (module == row.module && name == row.name) return &row.callable;
  }
  return nullptr;
}

const char* callable_name(Callable c) {
  switch (c) {
    case Callable::Set: return "set";
    case Callable::FrozenSet: return "frozenset";
    case Callable::Complex: return "complex";
    case Callable::Bytes: return "bytes";
    case Callable::ByteArray: return "bytearray";
    case Callable::Encode: return "_codecs.encode";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

const char* callable_kind(Callable c) {
  switch (c) {
    case Callable::Set: return "the class set";
    case Callable::FrozenSet: return "the class frozenset";
    case Callable::Complex: return "the class complex";
    case Callable::Bytes: return "the class bytes";
    case Callable::ByteArray: return "the class bytearray";
    case Callable::Encode: return "the function _codecs.encode";
  }
  return "a callable";
}

std::string latin1_bytes(const base::Value& text, const base::Value& encoding) {
  // Only the exact spelling "latin1" is accepted, the form that protocols 0 to 2 write for bytes.
  if (!text.is_text() || !encoding.is_text() || encoding.as_text() != "latin1") {
    fail("_codecs.encode() is read only for a text and 'latin1'");
  }
  std::string out;
  const std::string& s = text.as_text();
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    // ASCII bytes skip decoding. A length of 0 marks invalid UTF-8. "é" (C3 A9) gives 0xE9, one
    // output byte; "€" (0x20AC) fails.
    if (cp >= 0x80) len = base::utf8::decode(s, i, cp);
    if (len == 0 || cp > 0xff) fail("_codecs.encode() of a text beyond latin1");
    out.push_back(static_cast<char>(cp));
    i += len;
  }
  return out;
}

void refuse_stack_global(std::size_t at, std::string_view module, std::string_view name) {
  fail("opcode STACK_GLOBAL at byte " + std::to_string(at) + " names " + std::string(module) + "." +
       std::string(name) +
       ", which is not plain data " + kPlainKinds);
}

void Budget::exceeded() const {
  fail("the data expands beyond " + std::to_string(limit_) + " bytes (the limit set by " +
       kMaxBytesSetting + ")");
}

namespace {

// An empty path means the decoded value itself.
std::string at_path(const std::string& path) { return path.empty() ? "the top" : path; }

// Where the first value of a kind that Values cannot hold lies, as a
// subscript path from the top ("the value at ['Q0']['raw']"), with its kind.
bool find_unsupported(const base::Value& v, std::string& path, std::string& where,
                      const char*& kind) {
  if (v.is_handle()) {
    auto u = v.as<Unsupported>();
    // A handle of any other type is not one of the placeholders, so it is not reported.
    if (!u) return false;
    kind = u->kind();
    where = "the value at " + at_path(path);
    return true;
  }
  // `path` is one shared buffer; `keep` records its length so every branch trims back what it
  // appended before trying the next item.
  const std::size_t keep = path.size();
  std::string ignored;
  if (v.is_dict()) {
    for (const auto& [key, value] : v.as_dict()) {
      // A key has no subscript of its own, so the mapping that holds it is reported and the inner
      // location goes to `ignored`.
      if (find_unsupported(key, path, ignored, kind)) {
        path.resize(keep);
        where = "a key of the mapping at " + at_path(path);
        return true;
      }
      path += '[';
      // The key is written as its Python repr, so the text key Q0 gives ['Q0'].
      base::repr_to(path, key);
      path += ']';
      if (find_unsupported(value, path, where, kind)) return true;
      path.resize(keep);
    }
  } else if (v.is_sequence()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      path += '[' + std::to_string(i) + ']';
      if (find_unsupported(items[i], path, where, kind)) return true;
      path.resize(keep);
    }
  } else if (v.is_set()) {
    for (const auto& item : v.as_set()) {
      // Set items have no subscript, so the set itself is reported.
      if (find_unsupported(item, path, ignored, kind)) {
        path.resize(keep);
        where = "an item of the set at " + at_path(path);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

}  // namespace detail

std::size_t max_bytes() {
  // The environment is read on every call, so changing the setting affects later loads.
  return base::env_count(kMaxBytesSetting, kDefaultMaxBytes);
}

void dumps_to(std::string& out, const base::Value& value) {
  // begin writes PROTO and opens the first frame, and end writes STOP and closes the last; save
  // must come between them.
  detail::Writer w(out);
  w.begin();
  w.save(value);
  w.end();
}

std::string dumps(const base::Value& value) {
  std::string out;
  dumps_to(out, value);
  return out;
}

base::Value loads(std::string_view data) { return loads(data, max_bytes()); }

base::Value loads(std::string_view data, std::size_t limit) {
  base::Value v;
  std::size_t unsupported = 0;
  try {
    // The inner handler discards load_direct's partial result and decodes again from byte 0. The
    // fresh Budget ensures bytes spent by the first attempt are not counted twice.
    try {
      detail::Budget budget(limit);
      v = detail::load_direct(data, budget);
      unsupported = budget.unsupported;
    } catch (const detail::SharedContainer&) {
      detail::Budget budget(limit);
      v = detail::load_graph(data, budget);
      unsupported = budget.unsupported;
    }
  } catch (const std::bad_alloc&) {
    throw DecodeError("cannot decode: not enough memory for the data");
  }
  // With no placeholder counted, the walk is skipped, so ordinary data pays nothing for it.
  if (unsupported == 0) return v;
  std::string path;
  std::string where;
  const char* kind = nullptr;
  // Only the first placeholder in walk order is named.
  if (detail::find_unsupported(v, path, where, kind)) {
    throw DecodeError("cannot decode: " + where + " is " + kind +
                      ", which is not supported " + detail::kPlainKinds);
  }
  return v;
}

}  // namespace korvendal::pickle
