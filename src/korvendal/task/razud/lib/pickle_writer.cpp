// The protocol-4 writer of the parameter file.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle::detail {

namespace {
// Once a frame's content reaches this many bytes, the next item boundary closes it and opens
// another.
constexpr std::size_t kFrameTarget = 64 * 1024;
// A frame with less content than this is written without a header.
constexpr std::size_t kFrameMin = 4;
// The FRAME opcode byte plus an 8-byte little-endian length.
constexpr std::size_t kFrameHeader = 9;
}  // namespace

// The protocol header is written before the first frame opens, so it lies outside every frame.
void Writer::begin() {
  out_.push_back('\x80');
  out_.push_back('\x04');
  open_frame();
}

// STOP is written before the last frame closes, so it counts in that frame's length.
void Writer::end() {
  out_.push_back('.');
  close_frame();
}

void Writer::open_frame() {
  frame_start_ = out_.size();
  out_.append(kFrameHeader, '\0');
}

// Fills in the frame's header, or drops it for a frame too small to have one.
void Writer::close_frame() {
  // len counts only the bytes after the placeholder. For example, a frame holding just N and STOP
  // has len 2, below kFrameMin, so its nine placeholder bytes are erased.
  const std::size_t len = out_.size() - frame_start_ - kFrameHeader;
  if (len >= kFrameMin) {
    out_[frame_start_] = '\x95';
    for (int i = 0; i < 8; ++i) {
      out_[frame_start_ + 1 + i] = static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xff);
    }
  } else {
    out_.erase(frame_start_, kFrameHeader);
  }
}

// Called only between items of lists, unfrozen sets and dicts, so an item larger than kFrameTarget
// stays whole in one frame. Tuples and frozensets are never split.
void Writer::boundary() {
  if (out_.size() - frame_start_ - kFrameHeader >= kFrameTarget) {
    close_frame();
    open_frame();
  }
}

void Writer::put_le(std::uint64_t v, int n) {
  char buf[8];
  for (int i = 0; i < n; ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out_.append(buf, static_cast<std::size_t>(n));
}

void Writer::save_int(std::int64_t v) {
  // Picks the shortest form: one unsigned byte below 256, two below 65536, and a signed 4-byte
  // form for the rest of the 32-bit range. For example, 300 gives M 2C 01 and -1 gives J FF FF FF
  // FF.
  if (v >= 0 && v < 256) {
    const char op[2] = {'K', static_cast<char>(v)};
    out_.append(op, 2);
  } else if (v >= 0 && v < 65536) {
    out_.push_back('M');
    put_le(static_cast<std::uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min() &&
             v <= std::numeric_limits<std::int32_t>::max()) {
    out_.push_back('J');
    put_le(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
  } else {
    // Minimal two's complement, little-endian, as Python's encode_long.
    const auto u = static_cast<std::uint64_t>(v);
    // Significant bits plus one for the sign. For example, 2^31 has 32 leading zeros, so bits = 33
    // and nbytes = 5, the top byte 00 keeping it positive. For -2^40, ~u has 24 leading zeros, so
    // bits = 41 and nbytes = 6.
    const int bits = v >= 0 ? 64 - std::countl_zero(u) + 1 : 64 - std::countl_zero(~u) + 1;
    const int nbytes = (bits + 7) / 8;
    out_.push_back('\x8a');
    out_.push_back(static_cast<char>(nbytes));
    put_le(u, nbytes);
  }
}

void Writer::save_real(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  char op[9] = {'G'};
  // The 8 bits of the double are written most significant byte first, the reverse of put_le.
  for (int i = 0; i < 8; ++i) op[1 + i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xff);
  out_.append(op, 9);
}

// As Python's pickler: a frozenset is MARK, its items, FROZENSET; a set is
// EMPTY_SET, then its items in batches of up to 1000, each MARK ... ADDITEMS.
void Writer::save_set(const base::Set& s, int depth) {
  if (s.frozen()) {
    out_.push_back('(');
    for (const auto& item : s) save(item, depth + 1);
    out_.push_back('\x91');
    return;
  }
  out_.push_back('\x8f');
  const auto& items = s.items();
  // For example, 2500 items make batches of 1000, 1000 and 500. An empty set writes only
  // EMPTY_SET.
  for (std::size_t begin = 0; begin < items.size(); begin += 1000) {
    const std::size_t end = std::min(items.size(), begin + 1000);
    out_.push_back('(');
    for (std::size_t i = begin; i < end; ++i) {
      save(items[i], depth + 1);
      boundary();
    }
    out_.push_back('\x90');
  }
}

void Writer::save_text(const std::string& s) {
  if (!valid_utf8(s)) {
    throw base::ValueError("cannot store a text that is not valid UTF-8 in a pickle: " +
                           base::Value(s).repr());
  }
  // The length prefix takes 1, 4 or 8 bytes depending on size, each with its own opcode.
  if (s.size() < 256) {
    const char op[2] = {'\x8c', static_cast<char>(s.size())};
    out_.append(op, 2);
  } else if (s.size() <= 0xffffffffULL) {
    out_.push_back('X');
    put_le(s.size(), 4);
  } else {
    out_.push_back('\x8d');
    put_le(s.size(), 8);
  }
  out_ += s;
}

void Writer::save(const base::Value& v, int depth) {
  // Depth grows by one per container level and is checked before anything is written for the
  // value.
  if (depth > kMaxDepth) {
    throw base::RecursionError("maximum recursion depth exceeded while pickling an object");
  }
  using base::Kind;
  switch (v.kind()) {
    case Kind::None:
      out_.push_back('N');
      break;
    case Kind::Bool:
      out_.push_back(v.as_bool() ? '\x88' : '\x89');
      break;
    case Kind::Int:
      save_int(v.as_int());
      break;
    case Kind::Real:
      save_real(v.as_real());
      break;
    case Kind::Complex:
      // complex(re, im), named as Python names it.
      save_text("builtins");
      save_text("complex");
      out_.push_back('\x93');  // STACK_GLOBAL
      save_real(v.as_complex().real());
      save_real(v.as_complex().imag());
      // The two reals become a 2-tuple, and REDUCE passes it to the global pushed above.
      out_ += "\x86R";  // TUPLE2 REDUCE
      break;
    case Kind::Set:
      save_set(v.as_set(), depth);
      break;
    case Kind::Bytes: {
      const std::string& b = v.as_bytes();
      if (b.size() < 256) {
        out_.push_back('C');  // SHORT_BINBYTES
        out_.push_back(static_cast<char>(b.size()));
      } else if (b.size() <= 0xffffffffULL) {
        out_.push_back('B');  // BINBYTES
        put_le(b.size(), 4);
      } else {
        out_.push_back('\x8e');  // BINBYTES8
        put_le(b.size(), 8);
      }
      out_ += b;
      break;
    }
    case Kind::BigInt: {
      const std::string b = v.as_big_int().to_twos_complement();
      if (b.size() < 256) {
        out_.push_back('\x8a');  // LONG1
        out_.push_back(static_cast<char>(b.size()));
      } else {
        out_.push_back('\x8b');  // LONG4
        put_le(b.size(), 4);
      }
      out_ += b;
      break;
    }
    case Kind::Ellipsis:
      save_text("builtins");
      save_text("Ellipsis");
      out_.push_back('\x93');  // STACK_GLOBAL
      break;
    case Kind::Text:
      save_text(v.as_text());
      break;
    case Kind::List: {
      const auto& items = v.as_list();
      out_.push_back(']');
      // batched is given the one-item and many-item opcodes, 'a' and 'e' for a list. boundary()
      // after each item lets frames split between items.
      batched(*this, items.begin(), items.end(), 'a', 'e', [&](const base::Value& item) {
        save(item, depth + 1);
        boundary();
      });
      break;
    }
    case Kind::Tuple: {
      const auto& items = v.as_tuple();
      if (items.empty()) {
        out_.push_back(')');
      } else if (items.size() <= 3) {
        for (const auto& item : items) save(item, depth + 1);
        // The opcodes for 1 to 3 items are consecutive, so 0x84 plus the size picks one. For
        // example, a pair writes 0x86.
        out_.push_back(static_cast<char>(0x84 + items.size()));
      } else {
        out_.push_back('(');
        for (const auto& item : items) save(item, depth + 1);
        out_.push_back('t');
      }
      break;
    }
    case Kind::Dict: {
      const auto& d = v.as_dict();
      out_.push_back('}');
      // For a dict the opcodes are 's' and 'u', and each entry is saved as key then value.
      batched(*this, d.begin(), d.end(), 's', 'u', [&](const base::Dict::Entry& e) {
        save(e.first, depth + 1);
        save(e.second, depth + 1);
        boundary();
      });
      break;
    }
    default:
      // Every kind not handled above is refused with TypeError naming its type.
      throw base::TypeError("cannot store a value of type '" + v.type_name() + "' in a pickle");
  }
}

}  // namespace korvendal::pickle::detail
