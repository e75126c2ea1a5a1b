#include "korvendal/task/razud/lib/pickle.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace korvendal::pickle {

namespace {

constexpr std::size_t kFrameTarget = 64 * 1024;
constexpr std::size_t kFrameMin = 4;
constexpr std::size_t kBatch = 1000;
constexpr std::size_t kFrameHeader = 9;

// Valid UTF-8, encoded surrogates allowed (Python's "surrogatepass").
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((*p >> 5) == 6) {
      len = 2;
      cp = *p & 0x1f;
    } else if ((*p >> 4) == 14) {
      len = 3;
      cp = *p & 0x0f;
    } else if ((*p >> 3) == 30) {
      len = 4;
      cp = *p & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] >> 6) != 2) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    static constexpr std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of[len] || cp > 0x10ffff) return false;
    p += len;
  }
  return true;
}

// --- writer -----------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void dump(const base::Value& v) {
    out_.push_back('\x80');
    out_.push_back('\x04');
    open_frame();
    save(v, 0);
    out_.push_back('.');
    close_frame();
  }

 private:
  void open_frame() {
    frame_start_ = out_.size();
    out_.append(kFrameHeader, '\0');
  }

  void close_frame() {
    std::size_t len = out_.size() - frame_start_ - kFrameHeader;
    if (len >= kFrameMin) {
      out_[frame_start_] = '\x95';
      for (int i = 0; i < 8; ++i) {
        out_[frame_start_ + 1 + i] = static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xff);
      }
    } else {
      out_.erase(frame_start_, kFrameHeader);
    }
  }

  void boundary() {
    if (out_.size() - frame_start_ - kFrameHeader >= kFrameTarget) {
      close_frame();
      open_frame();
    }
  }

  void put_le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  void save_int(std::int64_t v) {
    if (v >= 0 && v < 256) {
      out_.push_back('K');
      out_.push_back(static_cast<char>(v));
    } else if (v >= 0 && v < 65536) {
      out_.push_back('M');
      put_le(static_cast<std::uint64_t>(v), 2);
    } else if (v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max()) {
      out_.push_back('J');
      put_le(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
    } else {
      // Minimal two's complement, little-endian, as Python's encode_long.
      auto u = static_cast<std::uint64_t>(v);
      int bits = v >= 0 ? 64 - std::countl_zero(u) : 64 - std::countl_zero(~u) + 1;
      int nbytes = v >= 0 ? (bits >> 3) + 1 : (bits + 7) / 8;
      if (nbytes > 8) nbytes = 8;
      out_.push_back('\x8a');
      out_.push_back(static_cast<char>(nbytes));
      put_le(u, nbytes);
    }
  }

  void save_text(const std::string& s) {
    if (!valid_utf8(s)) {
      throw base::ValueError("cannot store a text that is not valid UTF-8 in a pickle: " +
                             base::Value(s).repr());
    }
    if (s.size() < 256) {
      out_.push_back('\x8c');
      out_.push_back(static_cast<char>(s.size()));
    } else if (s.size() <= 0xffffffffULL) {
      out_.push_back('X');
      put_le(s.size(), 4);
    } else {
      out_.push_back('\x8d');
      put_le(s.size(), 8);
    }
    out_ += s;
  }

  // Items in batches: one item with `one`, more after a MARK with `many`.
  template <class It, class Save>
  void batched(It begin, It end, char one, char many, Save save_item) {
    while (begin != end) {
      std::size_t n = 0;
      It stop = begin;
      while (stop != end && n < kBatch) {
        ++stop;
        ++n;
      }
      if (n == 1) {
        save_item(*begin);
        out_.push_back(one);
      } else {
        out_.push_back('(');
        for (It it = begin; it != stop; ++it) save_item(*it);
        out_.push_back(many);
      }
      begin = stop;
    }
  }

  void save(const base::Value& v, int depth) {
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
      case Kind::Real: {
        out_.push_back('G');
        auto bits = std::bit_cast<std::uint64_t>(v.as_real());
        for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        break;
      }
      case Kind::Text:
        save_text(v.as_text());
        break;
      case Kind::List: {
        const auto& items = v.as_list();
        out_.push_back(']');
        batched(items.begin(), items.end(), 'a', 'e', [&](const base::Value& item) {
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
        batched(d.begin(), d.end(), 's', 'u', [&](const base::Dict::Entry& e) {
          save(e.first, depth + 1);
          save(e.second, depth + 1);
          boundary();
        });
        break;
      }
      default:
        throw base::TypeError("cannot store a value of type '" + v.type_name() +
                              "' in a pickle");
    }
  }

  std::string& out_;
  std::size_t frame_start_ = 0;
};

// --- reader -----------------------------------------------------------------

[[noreturn]] void fail(const std::string& why) { throw DecodeError("cannot decode: " + why); }

enum class NodeKind : std::uint8_t { None, Bool, Int, Real, Text, List, Tuple, Dict };

struct Node {
  NodeKind kind;
  std::uint8_t state = 0;  // 1 while being converted (a cycle check)
  std::uint32_t kids = 0;  // index into Reader::kids_ for containers
  union {
    std::int64_t i;
    double d;
  };
  std::string_view text;
};

// Opcodes that would build objects other than plain data, or import and call
// code. They are refused by name.
const char* refused_name(unsigned char op) {
  switch (op) {
    case 'c': return "GLOBAL";
    case 0x93: return "STACK_GLOBAL";
    case 'R': return "REDUCE";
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
    case 'S': return "STRING";
    case 'T': return "BINSTRING";
    case 'U': return "SHORT_BINSTRING";
    case 'B': return "BINBYTES";
    case 'C': return "SHORT_BINBYTES";
    case 0x8e: return "BINBYTES8";
    case 0x96: return "BYTEARRAY8";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    case 0x8f: return "EMPTY_SET";
    case 0x90: return "ADDITEMS";
    case 0x91: return "FROZENSET";
    case 'V': return "UNICODE";
    default: return nullptr;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  base::Value load() {
    std::uint32_t root = parse();
    budget_ = 10'000'000 + 16 * nodes_.size();
    return convert(root, 0);
  }

 private:
  // --- input ---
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

  // --- nodes and stack ---
  std::uint32_t add(NodeKind k) {
    nodes_.emplace_back();
    nodes_.back().kind = k;
    nodes_.back().i = 0;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  std::uint32_t add_container(NodeKind k) {
    std::uint32_t n = add(k);
    nodes_[n].kids = static_cast<std::uint32_t>(kids_.size());
    kids_.emplace_back();
    return n;
  }
  void push(std::uint32_t n) { stack_.push_back(n); }
  std::uint32_t top() {
    if (stack_.size() <= mark_floor()) fail("malformed pickle (stack underflow)");
    return stack_.back();
  }
  std::uint32_t pop() {
    std::uint32_t n = top();
    stack_.pop_back();
    return n;
  }
  std::size_t mark_floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // Items pushed since the last MARK; the mark is removed.
  std::size_t pop_mark() {
    if (marks_.empty()) fail("malformed pickle (no MARK)");
    std::size_t m = marks_.back();
    marks_.pop_back();
    return m;
  }
  std::vector<std::uint32_t>& kids_of(std::uint32_t container, NodeKind want, const char* op) {
    if (nodes_[container].kind != want) fail(std::string(op) + " on a value of another kind");
    return kids_[nodes_[container].kids];
  }

  void text_node(std::size_t n) {
    std::string_view s(reinterpret_cast<const char*>(take(n)), n);
    if (!valid_utf8(s)) fail("text is not valid UTF-8");
    std::uint32_t node = add(NodeKind::Text);
    nodes_[node].text = s;
    push(node);
  }
  void int_node(std::int64_t v) {
    std::uint32_t node = add(NodeKind::Int);
    nodes_[node].i = v;
    push(node);
  }
  void long_node(std::size_t n) {
    const unsigned char* p = take(n);
    if (n > 8) {
      // Longer forms are accepted when the extra bytes only extend the sign.
      const unsigned char ext = (p[7] & 0x80) ? 0xff : 0x00;
      for (std::size_t i = 8; i < n; ++i) {
        if (p[i] != ext) fail("an integer beyond 64 bits is not supported");
      }
      n = 8;
    }
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    if (n > 0 && n < 8 && (p[n - 1] & 0x80)) u |= ~std::uint64_t{0} << (8 * n);
    int_node(static_cast<std::int64_t>(u));
  }
  void text_int(std::string_view s, bool is_long) {
    if (is_long && !s.empty() && s.back() == 'L') s.remove_suffix(1);
    if (!is_long && s == "00") return push(bool_node(false));
    if (!is_long && s == "01") return push(bool_node(true));
    std::int64_t v = 0;
    const char* b = s.data();
    if (!s.empty() && s.front() == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) fail("an integer beyond 64 bits is not supported");
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) fail("malformed integer");
    int_node(v);
  }
  std::uint32_t bool_node(bool b) {
    std::uint32_t n = add(NodeKind::Bool);
    nodes_[n].i = b;
    return n;
  }

  void memo_put(std::uint64_t idx) {
    std::uint32_t n = top();
    if (idx < memo_.size() + 65536 && idx < (1u << 28)) {
      if (idx >= memo_.size()) memo_.resize(idx + 1, kNoEntry);
      if (memo_[idx] == kNoEntry) ++memo_count_;
      memo_[idx] = n;
    } else {
      if (!far_memo_.count(idx)) ++memo_count_;
      far_memo_[idx] = n;
    }
  }
  void memo_get(std::uint64_t idx) {
    std::uint32_t n = kNoEntry;
    if (idx < memo_.size()) {
      n = memo_[idx];
    } else if (auto it = far_memo_.find(idx); it != far_memo_.end()) {
      n = it->second;
    }
    if (n == kNoEntry) fail("memo entry " + std::to_string(idx) + " is missing");
    push(n);
  }

  std::uint32_t parse() {
    for (;;) {
      const std::size_t at = pos_;
      const unsigned char op = *take(1);
      switch (op) {
        case 0x80: {  // PROTO
          unsigned v = *take(1);
          if (v > 5) fail("unsupported pickle protocol: " + std::to_string(v));
          break;
        }
        case 0x95:  // FRAME: only a hint for buffering
          le(8);
          break;
        case '.':
          return top();
        case '(':
          marks_.push_back(stack_.size());
          break;
        case '0':
          if (stack_.size() > mark_floor()) {
            stack_.pop_back();
          } else {
            stack_.resize(pop_mark());
          }
          break;
        case '1':
          stack_.resize(pop_mark());
          break;
        case '2':
          push(top());
          break;
        case 'N':
          push(add(NodeKind::None));
          break;
        case 0x88:
          push(bool_node(true));
          break;
        case 0x89:
          push(bool_node(false));
          break;
        case 'K':
          int_node(*take(1));
          break;
        case 'M':
          int_node(static_cast<std::int64_t>(le(2)));
          break;
        case 'J':
          int_node(static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4))));
          break;
        case 0x8a:
          long_node(*take(1));
          break;
        case 0x8b: {
          auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
          if (n < 0) fail("negative byte count");
          long_node(static_cast<std::size_t>(n));
          break;
        }
        case 'I':
          text_int(line(), false);
          break;
        case 'L':
          text_int(line(), true);
          break;
        case 'G': {
          const unsigned char* p = take(8);
          std::uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
          std::uint32_t n = add(NodeKind::Real);
          nodes_[n].d = std::bit_cast<double>(bits);
          push(n);
          break;
        }
        case 'F': {
          std::string_view s = line();
          double d = 0;
          auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
          if (ec != std::errc() || ptr != s.data() + s.size()) fail("malformed float");
          std::uint32_t n = add(NodeKind::Real);
          nodes_[n].d = d;
          push(n);
          break;
        }
        case 0x8c:
          text_node(*take(1));
          break;
        case 'X':
          text_node(le(4));
          break;
        case 0x8d: {
          std::uint64_t n = le(8);
          if (n > data_.size()) fail("pickle data was truncated");
          text_node(static_cast<std::size_t>(n));
          break;
        }
        case ']':
          push(add_container(NodeKind::List));
          break;
        case ')':
          push(add_container(NodeKind::Tuple));
          break;
        case '}':
          push(add_container(NodeKind::Dict));
          break;
        case 'l':
        case 't':
        case 'd': {
          std::size_t m = pop_mark();
          NodeKind k = op == 'l' ? NodeKind::List : op == 't' ? NodeKind::Tuple : NodeKind::Dict;
          if (k == NodeKind::Dict && (stack_.size() - m) % 2) fail("odd number of dict items");
          std::uint32_t n = add_container(k);
          kids_[nodes_[n].kids].assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
          stack_.resize(m);
          push(n);
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {
          std::size_t count = op - 0x84u;
          if (stack_.size() < mark_floor() + count) fail("malformed pickle (stack underflow)");
          std::uint32_t n = add_container(NodeKind::Tuple);
          kids_[nodes_[n].kids].assign(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
          stack_.resize(stack_.size() - count);
          push(n);
          break;
        }
        case 'a': {
          std::uint32_t item = pop();
          kids_of(top(), NodeKind::List, "APPEND").push_back(item);
          break;
        }
        case 'e': {
          std::size_t m = pop_mark();
          if (m <= mark_floor()) fail("malformed pickle (stack underflow)");
          auto& kids = kids_of(stack_[m - 1], NodeKind::List, "APPENDS");
          kids.insert(kids.end(), stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
          stack_.resize(m);
          break;
        }
        case 's': {
          std::uint32_t value = pop();
          std::uint32_t key = pop();
          auto& kids = kids_of(top(), NodeKind::Dict, "SETITEM");
          kids.push_back(key);
          kids.push_back(value);
          break;
        }
        case 'u': {
          std::size_t m = pop_mark();
          if (m <= mark_floor()) fail("malformed pickle (stack underflow)");
          if ((stack_.size() - m) % 2) fail("odd number of dict items");
          auto& kids = kids_of(stack_[m - 1], NodeKind::Dict, "SETITEMS");
          kids.insert(kids.end(), stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
          stack_.resize(m);
          break;
        }
        case 'p': {
          std::string_view s = line();
          std::uint64_t idx = 0;
          auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
          if (ec != std::errc() || ptr != s.data() + s.size()) fail("malformed memo index");
          memo_put(idx);
          break;
        }
        case 'q':
          memo_put(*take(1));
          break;
        case 'r':
          memo_put(le(4));
          break;
        case 0x94:
          memo_put(memo_count_);
          break;
        case 'g': {
          std::string_view s = line();
          std::uint64_t idx = 0;
          auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
          if (ec != std::errc() || ptr != s.data() + s.size()) fail("malformed memo index");
          memo_get(idx);
          break;
        }
        case 'h':
          memo_get(*take(1));
          break;
        case 'j':
          memo_get(le(4));
          break;
        default: {
          const char* name = refused_name(op);
          static constexpr char digits[] = "0123456789abcdef";
          const char hex[2] = {digits[op >> 4], digits[op & 15]};
          if (name) {
            fail("opcode " + std::string(name) + " at byte " + std::to_string(at) +
                 " is not plain data (only none, bool, int, float, str, list, tuple and dict "
                 "are read)");
          }
          fail("unknown opcode 0x" + std::string(hex, 2) + " at byte " + std::to_string(at));
        }
      }
    }
  }

  base::Value convert(std::uint32_t id, int depth) {
    if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (budget_-- == 0) fail("shared references expand beyond the size limit");
    Node& n = nodes_[id];
    switch (n.kind) {
      case NodeKind::None:
        return base::Value();
      case NodeKind::Bool:
        return base::Value(n.i != 0);
      case NodeKind::Int:
        return base::Value(n.i);
      case NodeKind::Real:
        return base::Value(n.d);
      case NodeKind::Text:
        return base::Value(std::string(n.text));
      default:
        break;
    }
    if (n.state == 1) fail("a structure that contains itself is not supported");
    nodes_[id].state = 1;
    const NodeKind kind = n.kind;
    const std::vector<std::uint32_t>& kids = kids_[n.kids];
    base::Value out;
    if (kind == NodeKind::Dict) {
      base::Dict d;
      d.reserve(kids.size() / 2);
      for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
        base::Value key = convert(kids[i], depth + 1);
        try {
          d.set(std::move(key), convert(kids[i + 1], depth + 1));
        } catch (const base::TypeError& e) {
          fail(e.message());
        }
      }
      out = base::Value(std::move(d));
    } else {
      std::vector<base::Value> items;
      items.reserve(kids.size());
      for (std::uint32_t k : kids) items.push_back(convert(k, depth + 1));
      out = kind == NodeKind::List ? base::Value(base::List(std::move(items)))
                                   : base::Value(base::Tuple(std::move(items)));
    }
    nodes_[id].state = 0;
    return out;
  }

  static constexpr std::uint32_t kNoEntry = std::numeric_limits<std::uint32_t>::max();

  std::string_view data_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::vector<std::uint32_t>> kids_;
  std::vector<std::uint32_t> stack_;
  std::vector<std::size_t> marks_;
  std::vector<std::uint32_t> memo_;
  std::unordered_map<std::uint64_t, std::uint32_t> far_memo_;
  std::uint64_t memo_count_ = 0;
  std::uint64_t budget_ = 0;
};

}  // namespace

void dumps_to(std::string& out, const base::Value& value) { Writer(out).dump(value); }

std::string dumps(const base::Value& value) {
  std::string out;
  dumps_to(out, value);
  return out;
}

base::Value loads(std::string_view data) { return Reader(data).load(); }

}  // namespace korvendal::pickle
