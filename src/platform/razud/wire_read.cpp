#include "platform/razud/wire_read.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "base/utf8.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/wire.hpp"
#include "platform/razud/wire_lexer.hpp"

namespace platform::razud::wire::detail {

using base::Kind;
using base::Value;

namespace {

constexpr std::string_view kTag = "$t";

// The Building of this thread's request (BuildingScope), if any.
thread_local Building* building_here = nullptr;

// What a value built takes in memory beside what its parts take: an entry
// of a mapping (its room in a vector that grows twice over, and in the
// index of its hashes, which keeps twice as many slots or more), an item
// of a list, and a text's characters beyond what a text holds in place.
constexpr std::size_t kEntryCost = 2 * sizeof(base::Dict::Entry) + 4 * sizeof(std::uint64_t);
constexpr std::size_t kItemCost = 2 * sizeof(Value);
std::size_t heap_of(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

// A mapping that would make its value's entries more than a Building
// allows: built no further.
struct PastEntries {};

struct Shape;

// Reads JSON text into Values. Messages are small and many: each value is
// built where it is read (no event layer, no stack of half-built
// containers), plain runs of a text are copied at once, integers read with
// from_chars (beyond 64 bits, as a BigInt of the digit limit in force). In
// store mode (wire_read.hpp) only mappings are built: every other container
// is checked by a Checker and kept as its text.
class Reader : public Lexer {
 public:
  // `building`: what the values read count into (none: nothing counted).
  Reader(std::string_view text, Mode mode, std::size_t at = 0, Building* building = nullptr)
      : Lexer(text, at), text_(text), mode_(mode), building_(building) {}

  Value document() {
    bom();
    skip();
    Value v = mode_ == Mode::Store ? stored(0) : value(0);
    end_of_document();
    return v;
  }

  Value request();
  Value stored_answer();
  base::List stored_items();
  base::List stored_pairs();

  // `open`: the containers this value is inside.
  Value value(std::size_t open) {
    if (p_ == end_) fail("unexpected end of the message");
    switch (*p_) {
      case '{': return object(open);
      case '[': return array(open);
      default: return scalar();
    }
  }

 private:
  // A value that is no container.
  Value scalar() {
    if (p_ == end_) fail("unexpected end of the message");
    switch (*p_) {
      case '"': {
        std::string s;
        text(s);
        built(heap_of(s));
        return Value(std::move(s));
      }
      case 't': word("true"); return Value(true);
      case 'f': word("false"); return Value(false);
      case 'n': word("null"); return Value();
      default:
        if (*p_ == '-' || digit(*p_)) return number();
        fail("unexpected character");
    }
  }

  Value object(std::size_t open) {
    ++p_;
    deeper(open);
    base::Dict d;
    bool tagged = false;
    skip();
    if (!take('}')) {
      d.reserve(4);  // as for arrays
      std::string k;
      do {
        member_name(k);
        Value v = value(open + 1);
        if (k == kTag) tagged = true;
        entry_built(k);
        d.set_text(k, std::move(v));
        skip();
      } while (another('}'));
    }
    if (tagged) return untag(std::move(d));
    return Value(std::move(d));
  }

  Value array(std::size_t open) {
    ++p_;
    deeper(open);
    base::List items;
    skip();
    if (!take(']')) {
      // Most arrays of messages are short (pairs, complex parts, shapes):
      // room for a few from the start spares the first steps of growth.
      items.reserve(4);
      do {
        skip();
        built(kItemCost);
        items.push_back(value(open + 1));
        skip();
      } while (another(']'));
    }
    return Value(std::move(items));
  }

  Value number() {
    const char* start = p_;
    const Number n = lex_number();
    if (n.integer) {
      std::int64_t v = 0;
      if (std::from_chars(start, p_, v).ec == std::errc()) return Value(v);
      // Beyond 64 bits: an int all the same, as Python's json reads it (the
      // digits counted against the limit before they are converted).
      const char* first = start + (n.negative ? 1 : 0);
      return base::BigInt::from_digits(std::string_view(first, static_cast<std::size_t>(p_ - first)), 10,
                                       n.negative);
    }
    return Value(real_of(start));
  }

  // ---- store mode

  static constexpr std::size_t kSmallMapping = 64;

  Value stored(std::size_t open);
  // An object's members, from its '{', each read by read(name) and made a
  // Dict; a member "$t" makes it a tagged value, which tagged() reads
  // instead, from its start.
  template <class Read, class Tagged>
  Value members(std::size_t open, Read read, Tagged tagged) {
    const char* start = p_;
    ++p_;
    deeper(open);
    base::Dict d;
    skip();
    if (!take('}')) {
      std::string k;
      do {
        member_name(k);
        if (k == kTag) {
          p_ = start;
          return tagged();
        }
        Value v = read(k);
        entry_built(k);
        entries_made(1);
        d.set_text(k, std::move(v));
        skip();
      } while (another('}'));
    }
    // A mapping of a few entries is kept at its size: growth would leave
    // room for as many again, and a tree may hold millions of them.
    if (d.size() <= kSmallMapping) return Value(at_size(std::move(d)));
    return Value(std::move(d));
  }
  Value stored_object(std::size_t open) {
    return members(open, [&](const std::string&) { return stored(open + 1); }, [&] { return stored_tagged(open); });
  }
  Value stored_tagged(std::size_t open);
  Value encoded_span(std::size_t open);
  // The value checked from p_ to `end`, of that shape.
  Value encoded_as(std::size_t end, const Shape& s, std::size_t open);
  // `top`: its items are values at the top of what is read (argument()).
  base::List stored_array(std::size_t open, bool top = false);

  // A value at the top of what is read (an argument, an item of a list
  // opened), its mappings' entries counted against the Building's bound.
  Value argument(std::size_t open);
  // A message read whole (a tagged one) with its arguments made the
  // server's form, as argument() reads a plain message's.
  Value stored_arguments(Value message);
  void built(std::size_t bytes) {
    if (building_) building_->add(bytes);
  }
  // One more entry of a mapping, built.
  void entry_built(const std::string& key) {
    if (building_) building_->add(kEntryCost + heap_of(key));
  }
  // `n` more entries of the mappings that the server's form makes of the
  // value that argument() reads (whatever form the wire gives them), counted
  // against the Building's bound. (A mapping that is read whole on the way,
  // inside a list or in a tagged value, counts only as the server's form
  // holds it.)
  void entries_made(std::size_t n) {
    if (entries_ != nullptr && (*entries_ += n) > building_->max_entries) throw PastEntries{};
  }

  std::string_view text_;
  Mode mode_;
  Building* building_;
  // The entries of the value that argument() reads (none outside one).
  std::size_t* entries_ = nullptr;
};

// What the checker learns of a value without making it: enough to check
// the tagged values that hold it as Build's reading of them checks it.
struct Shape {
  Kind kind = Kind::None;
  bool hashable = true;
  bool frozen = false;
  std::int64_t int_value = 0;  // an int's
  // A text's: whether it is pairs of lower-case hexadecimal digits (what
  // the tag "bytes" holds), and whether it is a sign and digits that the
  // tag "int" reads under the digit limit.
  bool hex = false;
  bool digit_text = false;
  // An array's: its items, and what they all are.
  std::size_t count = 0;
  bool numbers = true;         // ints of 64 bits or reals
  bool ints = true;            // ints of 64 bits
  bool items_hashable = true;
  bool pairs = true;           // lists of two whose first item is hashable
  bool first_hashable = false;
  bool first_hex = false;
  bool first_digits = false;
  // Whether it holds an int in the tagged form, which messages write plain.
  bool rewrite = false;
  // A mapping's: the entries of its mappings at any depth, as the server's
  // form holds them, whatever form the wire gives each (a plain object, or
  // the tagged form: its pairs, and the entries of the mappings among their
  // values); a list's entries are its own business (it is kept as its text).
  std::size_t entries = 0;
  // An array's: the entries of its second item, and the sum of its items'
  // (of the pairs of a tagged mapping, the entries of their values).
  std::size_t second_entries = 0;
  std::size_t pair_entries = 0;
};

// Checks a value without making it, as strictly as the Reader reads it
// (the same errors, at the same bytes): what it cannot decide quickly (a
// tagged value it does not follow, or one that seems malformed) it hands
// to a Reader, whose answer (or error) decides.
class Checker : public Lexer {
 public:
  // `building`: what a value that it reads whole counts into.
  Checker(std::string_view text, std::size_t at, Building* building = nullptr)
      : Lexer(text, at), text_(text), building_(building) {}

  // `capture`: where a text's content goes; `ints`: where the ints of an
  // array of ints go.
  Shape value(std::size_t open, std::string* capture = nullptr, std::vector<std::int64_t>* ints = nullptr) {
    if (p_ == end_) fail("unexpected end of the message");
    switch (*p_) {
      case '{': return object(open);
      case '[': return array(open, ints);
      case '"': return text_shape(capture);
      case 't': word("true"); return Shape{Kind::Bool};
      case 'f': word("false"); return Shape{Kind::Bool};
      case 'n': word("null"); return Shape{Kind::None};
      default:
        if (*p_ == '-' || digit(*p_)) return number();
        fail("unexpected character");
    }
  }

 private:
  Shape number() {
    const char* start = p_;
    const Number n = lex_number();
    if (!n.integer) {
      real_of(start);
      return Shape{Kind::Real};
    }
    Shape s{Kind::Int};
    if (std::from_chars(start, p_, s.int_value).ec == std::errc()) return s;
    base::check_int_text_digits(static_cast<std::size_t>(p_ - start) - (n.negative ? 1 : 0));
    s.kind = Kind::BigInt;
    return s;
  }

  Shape text_shape(std::string* capture) {
    scratch_.clear();
    text(scratch_);
    Shape s{Kind::Text};
    const std::string& t = scratch_;
    s.hex = t.size() % 2 == 0 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
    const std::size_t sign = !t.empty() && t.front() == '-' ? 1 : 0;
    const std::int64_t limit = base::int_max_str_digits();
    s.digit_text = t.size() > sign && t.find_first_not_of("0123456789", sign) == std::string::npos &&
                   (limit == 0 || t.size() - sign <= static_cast<std::size_t>(limit));
    if (capture) *capture = t;
    return s;
  }

  Shape array(std::size_t open, std::vector<std::int64_t>* ints) {
    ++p_;
    deeper(open);
    Shape s{Kind::List};
    s.hashable = false;
    skip();
    if (take(']')) return s;
    do {
      skip();
      const Shape e = value(open + 1);
      if (s.count == 0) {
        s.first_hashable = e.hashable;
        s.first_hex = e.kind == Kind::Text && e.hex;
        s.first_digits = e.kind == Kind::Text && e.digit_text;
      }
      if (s.count == 1) s.second_entries = e.entries;
      s.pair_entries += e.second_entries;
      ++s.count;
      s.numbers = s.numbers && (e.kind == Kind::Int || e.kind == Kind::Real);
      s.ints = s.ints && e.kind == Kind::Int;
      s.items_hashable = s.items_hashable && e.hashable;
      s.pairs = s.pairs && e.kind == Kind::List && e.count == 2 && e.first_hashable;
      s.rewrite = s.rewrite || e.rewrite;
      if (ints && e.kind == Kind::Int) ints->push_back(e.int_value);
      skip();
    } while (another(']'));
    return s;
  }

  Shape object(std::size_t open) {
    const std::size_t start = offset();
    ++p_;
    deeper(open);
    // The members a tag reads, the last of each name as the Reader keeps it.
    bool tagged = false, has_v = false, has_dtype = false, has_shape = false;
    std::string name, tag, dtype;
    std::vector<std::int64_t> shape;
    Shape tag_s, v_s, dtype_s, shape_s;
    bool rewrite = false;
    std::size_t entries = 0;
    skip();
    if (!take('}')) {
      do {
        member_name(name);
        ++entries;
        Shape m;
        if (name == kTag) {
          tagged = true;
          tag.clear();
          m = tag_s = value(open + 1, &tag);
        } else if (name == "v") {
          has_v = true;
          m = v_s = value(open + 1);
        } else if (name == "dtype") {
          has_dtype = true;
          dtype.clear();
          m = dtype_s = value(open + 1, &dtype);
        } else if (name == "shape") {
          has_shape = true;
          shape.clear();
          m = shape_s = value(open + 1, nullptr, &shape);
        } else {
          m = value(open + 1);
        }
        rewrite = rewrite || m.rewrite;
        entries += m.entries;
        skip();
      } while (another('}'));
    }
    Shape s = tagged ? tagged_shape(tag_s, tag, has_v, v_s, has_dtype, dtype_s, dtype, has_shape, shape_s, shape)
                     : Shape{Kind::Dict, false};
    if (s.kind == Kind::None) s = whole(start, open);
    s.rewrite = rewrite || (tagged && tag_s.kind == Kind::Text && tag == "int");
    if (!tagged) s.entries = entries;
    return s;
  }

  // What a tagged value is when the checker can tell that Build reads it
  // without an error (its kind None otherwise).
  static Shape tagged_shape(const Shape& tag_s, const std::string& tag, bool has_v, const Shape& v_s, bool has_dtype,
                            const Shape& dtype_s, const std::string& dtype, bool has_shape, const Shape& shape_s,
                            const std::vector<std::int64_t>& shape) {
    const bool list_v = has_v && v_s.kind == Kind::List;
    if (tag_s.kind == Kind::Text && list_v) {
      if (tag == "tuple") return Shape{Kind::Tuple, v_s.items_hashable};
      if ((tag == "set" || tag == "frozenset") && v_s.items_hashable) {
        return Shape{Kind::Set, tag == "frozenset", tag == "frozenset"};
      }
      if (tag == "dict" && v_s.pairs) {
        Shape d{Kind::Dict, false};
        d.entries = v_s.count + v_s.pair_entries;
        return d;
      }
      if (tag == "bytes" && v_s.count == 1 && v_s.first_hex) return Shape{Kind::Bytes};
      if (tag == "array" && has_dtype && dtype_s.kind == Kind::Text && has_shape && shape_s.kind == Kind::List &&
          shape_s.ints && array_fits(dtype, shape, v_s)) {
        return Shape{Kind::Array, false};
      }
    }
    return Shape{Kind::None};
  }

  // Whether an array's members are as Build reads them without an error.
  static bool array_fits(const std::string& dtype, const std::vector<std::int64_t>& shape, const Shape& v) {
    std::size_t n = 1, extent = 1;
    for (const std::int64_t d : shape) {
      if (d < 0) return false;
      const auto u = static_cast<std::size_t>(d);
      if (__builtin_mul_overflow(n, u, &n) || __builtin_mul_overflow(extent, std::max<std::size_t>(u, 1), &extent) ||
          extent > max_array_elements()) {
        return false;
      }
    }
    if (dtype == "real") return v.numbers && v.count == n;
    if (dtype == "int") return v.ints && v.count == n;
    if (dtype == "complex") return v.numbers && n <= v.count / 2 && v.count == 2 * n;
    return false;
  }

  // The object at `start` read whole by a Reader: its value, or its error.
  Shape whole(std::size_t start, std::size_t open) {
    Reader reader(text_, Mode::Build, start, building_);
    const Value v = reader.value(open);
    p_ = begin_ + reader.offset();
    Shape s{v.kind()};
    if (v.is_int()) s.int_value = v.as_int();
    if (v.is_dict()) s.entries = wire::entries(v);
    if (v.is_set()) s.frozen = v.as_set().frozen();
    try {
      (void)v.hash();
    } catch (const base::TypeError&) {
      s.hashable = false;
    }
    return s;
  }

  std::string_view text_;
  Building* building_;
  std::string scratch_;
};

Value Reader::stored(std::size_t open) {
  if (p_ == end_) fail("unexpected end of the message");
  switch (*p_) {
    case '{': return stored_object(open);
    case '[': return encoded_span(open);
    default: return scalar();
  }
}

// An array (or a tagged value), checked, kept as its text.
Value Reader::encoded_span(std::size_t open) {
  Checker checker(text_, offset(), building_);
  const Shape s = checker.value(open);
  return encoded_as(checker.offset(), s, open);
}

Value Reader::encoded_as(std::size_t end, const Shape& s, std::size_t open) {
  if (!s.rewrite) {
    const std::size_t start = offset();
    p_ = begin_ + end;
    built(end - start);
    return encoded(s.kind, std::string(text_.substr(start, end - start)), s.frozen);
  }
  // Ints in the tagged form: read whole, written as messages write them.
  Value v = value(open);
  if (v.is_int() || v.is_big_int()) return v;
  std::string text;
  encode_message(text, v);
  built(text.size());
  return encoded(s.kind, std::move(text), s.frozen);
}

// A tagged value: kept as its text, but for a mapping whose keys are all
// texts (the tagged form of one that holds the key "$t", or of any other),
// which is made a Dict as a plain object is. A mapping kept as its text (a
// key that is no text) keeps the count of its entries. Either counts its
// entries, those of the mappings among its values too, before it is built.
Value Reader::stored_tagged(std::size_t open) {
  const std::size_t start = offset();
  Checker checker(text_, start, building_);
  const Shape s = checker.value(open);
  const std::size_t end = checker.offset();
  const std::string_view span = text_.substr(start, end - start);
  if (s.kind != Kind::Dict) return encoded_as(end, s, open);
  entries_made(s.entries);
  Value whole = value(open);
  p_ = begin_ + end;
  for (const auto& [k, e] : whole.as_dict()) {
    if (!k.is_text()) return encoded(Kind::Dict, std::string(span), false, s.entries);
  }
  base::Dict d;
  d.reserve(whole.as_dict().size());
  for (auto& [k, e] : whole.as_dict()) d.set_text(k.as_text(), read_document(encode(e), Mode::Store));
  return Value(std::move(d));
}

base::List Reader::stored_array(std::size_t open, bool top) {
  ++p_;
  deeper(open);
  base::List items;
  skip();
  if (!take(']')) {
    do {
      skip();
      built(kItemCost);
      items.push_back(top ? argument(open + 1) : stored(open + 1));
      skip();
    } while (another(']'));
  }
  return items;
}

Value Reader::argument(std::size_t open) {
  if (building_ == nullptr || p_ == end_ || *p_ != '{') return stored(open);
  const char* start = p_;
  const std::size_t before = building_->built;
  std::size_t entries = 0;
  entries_ = &entries;
  try {
    Value v = stored(open);
    entries_ = nullptr;
    return v;
  } catch (const PastEntries&) {
    entries_ = nullptr;
  } catch (...) {
    entries_ = nullptr;
    throw;
  }
  // What was built of it is freed by now: it is kept as its text, its
  // entries counted.
  building_->built = before;
  p_ = start;
  Checker checker(text_, offset(), building_);
  const Shape s = checker.value(open);
  const std::size_t end = checker.offset();
  built(end - offset());
  std::string text(text_.substr(offset(), end - offset()));
  p_ = begin_ + end;
  return encoded(s.kind, std::move(text), s.frozen, s.kind == Kind::Dict ? s.entries : 0);
}

Value Reader::stored_arguments(Value message) {
  if (!message.is_dict()) return message;
  // (Each is written out and read again: a value that a write keeps is of
  // the same form whatever form its message took, so that it reads back the
  // same after a restart.)
  const auto stored_form = [&](Value& v) {
    const std::string text = encode(v);
    Reader again(text, Mode::Store, 0, building_);
    v = again.argument(2);
    again.end_of_document();
  };
  base::Dict& m = message.as_dict();
  if (Value* args = m.find_text("args"); args && args->is_list()) {
    for (Value& v : args->as_list()) stored_form(v);
  }
  if (Value* kwargs = m.find_text("kwargs"); kwargs && kwargs->is_dict()) {
    for (auto& [k, v] : kwargs->as_dict()) stored_form(v);
  }
  return message;
}

Value Reader::request() {
  bom();
  skip();
  if (p_ == end_ || *p_ != '{') {
    Value v = stored(0);
    end_of_document();
    return v;
  }
  Value message = members(
      0,
      [&](const std::string& k) {
        if (k == "id") return value(1);
        if (k == "args" && p_ < end_ && *p_ == '[') return Value(stored_array(1, true));
        if (k == "kwargs" && p_ < end_ && *p_ == '{') {
          return members(1, [&](const std::string&) { return argument(2); }, [&] { return stored_tagged(1); });
        }
        return stored(1);
      },
      // A tagged message is read whole, as it always was, and then its
      // arguments as a plain message's are.
      [&] { return stored_arguments(value(0)); });
  end_of_document();
  return message;
}

Value Reader::stored_answer() {
  bom();
  skip();
  if (p_ == end_ || *p_ != '{') {
    Value v = value(0);
    end_of_document();
    return v;
  }
  Value message = members(
      0, [&](const std::string& k) { return k == "result" ? stored(1) : value(1); }, [&] { return value(0); });
  end_of_document();
  return message;
}

base::List Reader::stored_pairs() {
  skip();
  if (p_ == end_ || *p_ != '[') fail("expected an array");
  ++p_;
  deeper(0);
  base::List items;
  skip();
  if (!take(']')) {
    do {
      skip();
      items.push_back(p_ < end_ && *p_ == '[' ? Value(stored_array(1, true)) : argument(1));
      skip();
    } while (another(']'));
  }
  end_of_document();
  return items;
}

base::List Reader::stored_items() {
  skip();
  if (p_ == end_ || *p_ != '[') fail("expected an array");
  base::List items = stored_array(0, true);
  end_of_document();
  return items;
}

}  // namespace

Value read_document(std::string_view text, Mode mode) { return Reader(text, mode).document(); }

BuildingScope::BuildingScope(Building& b) : outer_(std::exchange(building_here, &b)) {}
BuildingScope::~BuildingScope() { building_here = outer_; }

Value read_request(std::string_view text) { return Reader(text, Mode::Build, 0, building_here).request(); }

Value read_stored_answer(std::string_view text) { return Reader(text, Mode::Build).stored_answer(); }

Value read_stored_counted(std::string_view text) { return Reader(text, Mode::Store, 0, building_here).document(); }

base::List read_stored_items(std::string_view text) {
  return Reader(text, Mode::Store, 0, building_here).stored_items();
}

base::List read_stored_pairs(std::string_view text) {
  return Reader(text, Mode::Store, 0, building_here).stored_pairs();
}

}  // namespace platform::razud::wire::detail
