// Internals of the pickle reader: the opcode loop, shared by three builders.
//  - load_direct builds Values as the opcodes come (the fast path, enough
//    for every pickle whose mutable containers are not shared);
//  - load_graph builds a graph of nodes first and converts it at the end, so
//    that a container referenced again through the memo is the completed
//    one (and a container that contains itself is found);
//  - the scanner of edit_mapping (pickle_edit.cpp) only checks and locates.
//
// Every builder counts what it produces against a Budget, so a small pickle
// whose shared references double again and again fails with a clear error
// long before it exhausts the memory.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"

namespace korvendal::pickle::detail {

// Valid UTF-8, encoded surrogates allowed (Python's "surrogatepass").
bool valid_utf8(std::string_view s);
[[noreturn]] void fail(const std::string& why);
// The name of an opcode that would build something other than plain data.
const char* refused_name(unsigned char op);

// Texts of the older opcodes: UNICODE ("raw-unicode-escape") and the
// Python 2 strings (STRING with its escapes, BINSTRING, SHORT_BINSTRING),
// which Python reads as ASCII texts.
std::string raw_unicode_escape(std::string_view s);
std::string quoted_string(std::string_view s);
std::string ascii_string(std::string_view s);

// The few callables a plain pickle names: the builders of sets, frozensets,
// complex numbers and byte strings (bytes() and _codecs.encode(text,
// 'latin1'), as protocols 0 to 2 write bytes; bytearray, which no Value kind
// holds, decodes to a placeholder, see Unsupported).
enum class Callable : std::uint8_t { Set, FrozenSet, Complex, Bytes, ByteArray, Encode };
// The callable named module.name, or nullptr for any other name.
const Callable* find_callable(std::string_view module, std::string_view name);
// "set", "_codecs.encode", ... and "the class set", ... for messages.
const char* callable_name(Callable c);
const char* callable_kind(Callable c);

// What a Value kind cannot hold (bytearray): decoded as this handle, so that
// loads() can name where it lies.
class Unsupported : public base::Object {
 public:
  explicit Unsupported(const char* kind) : kind_(kind) {}
  std::string type_name() const override { return kind_; }
  const char* kind() const { return kind_; }

 private:
  const char* kind_;
};
inline constexpr const char* kByteArray = "bytearray";
// The kinds a pickle may hold, as messages name them.
inline constexpr const char* kPlainKinds =
    "(only none, bool, int, float, complex, str, bytes, list, tuple, dict, set, frozenset and Ellipsis are read)";

// builtins.Ellipsis (also under Python 2's name __builtin__), the one
// global that is a value.
inline bool is_ellipsis_global(std::string_view module, std::string_view name) {
  return name == "Ellipsis" && (module == "builtins" || module == "__builtin__");
}

// The bytes of _codecs.encode(text, 'latin1'): every code point of the text
// below 256. Fails for anything else.
std::string latin1_bytes(const base::Value& text, const base::Value& encoding);

// Thrown by load_direct when a memo entry of a list, dict or set is used
// again.
struct SharedContainer {};

// Bytes counted for what a decoder produces.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  void spend(std::size_t n) {
    used_ += n;
    if (used_ > limit_) exceeded();
  }
  // What one Value costs, and a text of n bytes on top of it.
  static constexpr std::size_t kValue = 2 * sizeof(base::Value);
  static constexpr std::size_t text(std::size_t n) { return kValue + (n > 15 ? n + 32 : 0); }
  // Placeholders made for kinds that Values cannot hold (see Unsupported).
  std::size_t unsupported = 0;

 private:
  [[noreturn]] void exceeded() const;
  std::size_t limit_;
  std::size_t used_ = 0;
};

base::Value load_direct(std::string_view data, Budget& budget);
base::Value load_graph(std::string_view data, Budget& budget);

// The protocol-4 writer: frames of at least 64 KiB, cut only where the caller
// marks a boundary (between the items of a container), no memo entries.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // PROTO 4 and the first frame.
  void begin();
  // One value of the supported kinds.
  void save(const base::Value& v) { save(v, 0); }
  // Opcodes copied as they are.
  void raw(std::string_view bytes) { out_.append(bytes); }
  void op(char c) { out_.push_back(c); }
  // A frame may end here.
  void boundary();
  // STOP and the last frame.
  void end();

 private:
  void save(const base::Value& v, int depth);
  void save_int(std::int64_t v);
  void save_real(double d);
  void save_text(const std::string& s);
  void save_set(const base::Set& s, int depth);
  void put_le(std::uint64_t v, int n);
  void open_frame();
  void close_frame();

  std::string& out_;
  std::size_t frame_start_ = 0;
};

// Items of `[begin, end)` in batches of up to 1000: one item with `one`,
// more after a MARK with `many`, as Python's pickler does; `save_item`
// writes one item.
template <class It, class Save>
void batched(Writer& w, It begin, It end, char one, char many, Save save_item) {
  while (begin != end) {
    It stop = begin;
    std::size_t n = 0;
    while (stop != end && n < 1000) ++stop, ++n;
    if (n == 1) {
      save_item(*begin);
      w.op(one);
    } else {
      w.op('(');
      for (It it = begin; it != stop; ++it) save_item(*it);
      w.op(many);
    }
    begin = stop;
  }
}

enum class Container : std::uint8_t { List, Tuple, Dict, Set };

class Input {
 public:
  explicit Input(std::string_view data) : data_(data) {}
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  const unsigned char* take(std::size_t n) {
    if (data_.size() - pos_ < n) fail("pickle data was truncated");
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += n;
    return p;
  }
  std::uint64_t le(std::size_t n) {
    const unsigned char* p = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  std::string_view line() {
    std::size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) fail("pickle data was truncated");
    std::string_view s = data_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return s;
  }
  std::string_view bytes(std::size_t n) { return {reinterpret_cast<const char*>(take(n)), n}; }
  // A length of `width` bytes that must fit in what is left.
  std::size_t length(std::size_t width) {
    const std::uint64_t n = le(width);
    if (n > data_.size() - pos_) fail("pickle data was truncated");
    return static_cast<std::size_t>(n);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

inline std::uint64_t text_index(std::string_view s) {
  std::uint64_t idx = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
  if (ec != std::errc() || ptr != s.data() + s.size()) fail("malformed memo index");
  return idx;
}

// An integer of n little-endian two's complement bytes; longer forms are
// accepted when the extra bytes only extend the sign. False for one beyond
// 64 bits.
inline bool long_bytes(const unsigned char* p, std::size_t n, std::int64_t& out) {
  if (n > 8) {
    const unsigned char ext = (p[7] & 0x80) ? 0xff : 0x00;
    for (std::size_t i = 8; i < n; ++i) {
      if (p[i] != ext) return false;
    }
    n = 8;
  }
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < n; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  if (n > 0 && n < 8 && (p[n - 1] & 0x80)) u |= ~std::uint64_t{0} << (8 * n);
  out = static_cast<std::int64_t>(u);
  return true;
}

template <class B>
void long_node(B& b, const unsigned char* p, std::size_t n) {
  std::int64_t v = 0;
  if (long_bytes(p, n, v)) {
    b.integer(v);
  } else {
    b.plain(base::BigInt::from_twos_complement(std::string_view(reinterpret_cast<const char*>(p), n)), n);
  }
}

// A protocol-0 integer line ("I" or "L"); "I00"/"I01" are False/True.
template <class B>
void text_int(B& b, std::string_view s, bool is_long) {
  if (is_long && !s.empty() && s.back() == 'L') s.remove_suffix(1);
  if (!is_long && (s == "00" || s == "01")) return b.boolean(s == "01");
  std::int64_t v = 0;
  const char* begin = s.data() + (!s.empty() && s.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range && ptr == s.data() + s.size()) {
    const bool negative = s.front() == '-';
    return b.plain(base::BigInt::from_digits(s.substr(negative || s.front() == '+' ? 1 : 0), 10, negative), s.size());
  }
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) fail("malformed integer");
  b.integer(v);
}

template <class B>
void bytes_node(B& b, std::string_view s) {
  b.plain(base::Value(base::Bytes{std::string(s)}), s.size());
}

template <class B>
void text_node(B& b, Input& in, std::size_t n) {
  std::string_view s = in.bytes(n);
  if (!valid_utf8(s)) fail("text is not valid UTF-8");
  b.text(s);
}

// Runs the opcodes until STOP and returns what the builder finishes with.
template <class B>
auto parse(Input& in, B& b) {
  for (;;) {
    const std::size_t at = in.pos();
    const unsigned char op = *in.take(1);
    if constexpr (requires { b.opcode(at); }) b.opcode(at);
    switch (op) {
      case 0x80: {  // PROTO
        unsigned v = *in.take(1);
        if (v > 5) fail("unsupported pickle protocol: " + std::to_string(v));
        break;
      }
      case 0x95:  // FRAME: only a hint for buffering
        in.le(8);
        if constexpr (requires { b.frame(at); }) b.frame(at);
        break;
      case '.': return b.finish();
      case '(': b.mark(); break;
      case '0': b.pop(); break;
      case '1': b.pop_mark(); break;
      case '2': b.dup(); break;
      case 'N': b.none(); break;
      case 0x88: b.boolean(true); break;
      case 0x89: b.boolean(false); break;
      case 'K': b.integer(*in.take(1)); break;
      case 'M': b.integer(static_cast<std::int64_t>(in.le(2))); break;
      case 'J': b.integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(in.le(4)))); break;
      case 0x8a: {
        std::size_t n = *in.take(1);
        long_node(b, in.take(n), n);
        break;
      }
      case 0x8b: {
        auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.le(4)));
        if (n < 0) fail("negative byte count");
        long_node(b, in.take(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
        break;
      }
      case 'I': text_int(b, in.line(), false); break;
      case 'L': text_int(b, in.line(), true); break;
      case 'G': {
        const unsigned char* p = in.take(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        b.real(std::bit_cast<double>(bits));
        break;
      }
      case 'F': {
        std::string_view s = in.line();
        double d = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (ec != std::errc() || ptr != s.data() + s.size()) fail("malformed float");
        b.real(d);
        break;
      }
      case 0x8c: text_node(b, in, *in.take(1)); break;
      case 'X': text_node(b, in, in.length(4)); break;
      case 0x8d: text_node(b, in, in.length(8)); break;
      case 'V': b.owned_text(raw_unicode_escape(in.line())); break;
      case 'S': b.owned_text(quoted_string(in.line())); break;
      case 'T': {
        auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.le(4)));
        if (n < 0) fail("negative byte count");
        b.owned_text(ascii_string(in.bytes(static_cast<std::size_t>(n))));
        break;
      }
      case 'U': b.owned_text(ascii_string(in.bytes(*in.take(1)))); break;
      case 'C': bytes_node(b, in.bytes(*in.take(1))); break;
      case 'B': bytes_node(b, in.bytes(in.length(4))); break;
      case 0x8e: bytes_node(b, in.bytes(in.length(8))); break;
      case 0x96: in.bytes(in.length(8)), b.unsupported(kByteArray); break;
      case ']': b.empty(Container::List); break;
      case ')': b.empty(Container::Tuple); break;
      case '}': b.empty(Container::Dict); break;
      case 0x8f: b.empty(Container::Set); break;
      case 'l': b.collect(Container::List); break;
      case 't': b.collect(Container::Tuple); break;
      case 'd': b.collect(Container::Dict); break;
      case 0x91: b.frozenset(); break;
      case 0x85: b.tuple_n(1); break;
      case 0x86: b.tuple_n(2); break;
      case 0x87: b.tuple_n(3); break;
      case 'a': b.append(); break;
      case 'e': b.appends(); break;
      case 's': b.setitem(); break;
      case 'u': b.setitems(); break;
      case 0x90: b.additems(); break;
      case 'c': {
        const std::string_view module = in.line();
        const std::string_view name = in.line();
        if (is_ellipsis_global(module, name)) {
          b.plain(base::Value(base::kEllipsis), 0);
          break;
        }
        const Callable* c = find_callable(module, name);
        if (!c) {
          fail("opcode GLOBAL at byte " + std::to_string(at) + " names " + std::string(module) +
               "." + std::string(name) + ", which is not plain data " + kPlainKinds);
        }
        b.callable(*c);
        break;
      }
      case 0x93: b.stack_global(at); break;
      case 'R': b.reduce(); break;
      case 'p': b.put(text_index(in.line())); break;
      case 'q': b.put(*in.take(1)); break;
      case 'r': b.put(in.le(4)); break;
      case 0x94: b.memoize(); break;
      case 'g': b.get(text_index(in.line())); break;
      case 'h': b.get(*in.take(1)); break;
      case 'j': b.get(in.le(4)); break;
      default: {
        static constexpr char digits[] = "0123456789abcdef";
        if (const char* name = refused_name(op)) {
          fail("opcode " + std::string(name) + " at byte " + std::to_string(at) +
               " is not plain data " + kPlainKinds);
        }
        const char hex[2] = {digits[op >> 4], digits[op & 15]};
        fail("unknown opcode 0x" + std::string(hex, 2) + " at byte " + std::to_string(at));
      }
    }
  }
}

// The refusal of a STACK_GLOBAL whose names are not one of the callables.
[[noreturn]] void refuse_stack_global(std::size_t at, std::string_view module,
                                      std::string_view name);

// The MARK positions of a builder's stack: `floor` is where the items
// above the newest mark begin.
template <class Mark = std::size_t>
class Marks {
 public:
  void push(Mark m) { marks_.push_back(m); }
  bool empty() const { return marks_.empty(); }
  Mark take() {
    if (marks_.empty()) fail("malformed pickle (no MARK)");
    Mark m = marks_.back();
    marks_.pop_back();
    return m;
  }
  const Mark& back() const { return marks_.back(); }

 private:
  std::vector<Mark> marks_;
};

[[noreturn]] inline void underflow() { fail("malformed pickle (stack underflow)"); }

// Memo indices: dense ones in a vector, others in a map. The vector grows
// only with the entries stored (at most twice their number, plus a little),
// so no index, however far, allocates a table for the entries it skips.
template <class Entry>
class Memo {
 public:
  Entry* find(std::uint64_t idx) {
    if (idx < dense_.size() && dense_[idx].used) return &dense_[idx].entry;
    auto it = far_.find(idx);
    return it == far_.end() ? nullptr : &it->second;
  }
  void put(std::uint64_t idx, Entry e) {
    if (idx >= dense_.size() && idx <= 2 * count_ + 64) dense_.resize(idx + 1);
    if (idx < dense_.size()) {
      if (!dense_[idx].used && far_.erase(idx) == 0) ++count_;
      dense_[idx] = Slot{std::move(e), true};
      return;
    }
    if (far_.insert_or_assign(idx, std::move(e)).second) ++count_;
  }
  std::uint64_t count() const { return count_; }

 private:
  struct Slot {
    Entry entry{};
    bool used = false;
  };
  std::vector<Slot> dense_;
  std::unordered_map<std::uint64_t, Entry> far_;
  std::uint64_t count_ = 0;
};

}  // namespace korvendal::pickle::detail
