/*
 * Holds values kept in their wire text (Encoded: a kind, the text, whether the set is frozen, an
 * entry count) and works with them without decoding. encoded, answer_text and kept wrap text or
 * long texts as Encoded. opened, opened_pairs, opened_mapping, opened_small and materialize turn
 * them back into values, whole or one level at a time. nesting, entries, encoded_size and
 * encoded_size_at_most measure trees that mix plain and Encoded parts, taking an Encoded's cached
 * count or its text's length as it stands.
 */
#include "platform/razud/stored.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

#include "base/int_text.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "platform/razud/wire.hpp"
#include "platform/razud/wire_read.hpp"

namespace platform::razud::wire {

using base::Kind;
using base::Value;

namespace {

// An Encoded whose text passes 1 MiB shows as "<dict of N bytes>" rather than being decoded for
// its repr.
constexpr std::size_t kLongRepr = std::size_t{1} << 20;

// The head of a tagged form, {"$t":"TAG",
std::size_t tag_size(std::string_view tag) { return 9 + tag.size(); }

// Brackets plus one comma between each pair of items: for [1,2], 2 + 1 + 1 + 1 = 5.
std::size_t items_size(const std::vector<Value>& items) {
  std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
  for (const auto& e : items) n += encoded_size(e);
  return n;
}

// Decodes the whole text, with the integer-digit scope set to 0 for the call, so stored integers
// of any length read back.
Value read_whole(const std::string& text) {
  const base::IntMaxStrDigitsScope unbounded(0);
  return detail::read_document(text, detail::Mode::Build);
}

}  // namespace

// A frozen set is named "frozenset"; every other kind takes its base name.
std::string Encoded::type_name() const {
  if (kind_ == Kind::Set && frozen_) return "frozenset";
  return base::kind_name(kind_);
}

std::string Encoded::repr() const {
  if (text_.size() > kLongRepr) {
    std::string out(1, '<');
    out += type_name();
    out += " of " + std::to_string(text_.size()) + " bytes>";
    return out;
  }
  return read_whole(text_).repr();
}

// Equal only to another Encoded of the same kind with byte-identical text, so equal values spelled
// differently compare unequal; hash() hashes the same text, so the two agree.
bool Encoded::equals(const base::Object& other) const {
  const auto* o = dynamic_cast<const Encoded*>(&other);
  return o && o->kind_ == kind_ && o->text_ == text_;
}

std::size_t Encoded::hash() const { return std::hash<std::string>{}(text_); }

// Decodes the whole text on each call; nothing is cached.
bool Encoded::truthy() const { return read_whole(text_).truthy(); }

// Computed on first use and cached with relaxed atomics; two threads may both compute it, but they
// store the same number.
std::size_t Encoded::nesting() const {
  std::size_t n = nesting_.load(std::memory_order_relaxed);
  if (n == kUnknown) {
    n = detail::nesting(text_);
    nesting_.store(n, std::memory_order_relaxed);
  }
  return n;
}

// Cached as 0 (not yet known), 1 (no tagged ints) or 2 (some).
bool Encoded::tagged_ints() const {
  unsigned char t = tagged_ints_.load(std::memory_order_relaxed);
  if (t == 0) {
    t = detail::holds_tagged_int(text_) ? 2 : 1;
    tagged_ints_.store(t, std::memory_order_relaxed);
  }
  return t == 2;
}

Value encoded(Kind kind, std::string text, bool frozen, std::size_t entries) {
  return Value(std::make_shared<Encoded>(kind, std::move(text), frozen, false, entries));
}

// Encodes `v` as a message into a buffer that reserves kAnswerRoom beyond the expected `bytes`,
// and keeps the kind that stored_kind reports for `v`.
Value answer_text(const Value& v, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + kAnswerRoom);
  detail::encode_message(text, v);
  const bool frozen = v.is_set() && v.as_set().frozen();
  auto e = std::make_shared<Encoded>(stored_kind(v), std::move(text), frozen, true);
  return Value(std::move(e));
}

Value answer_text(Kind kind, std::string text) {
  text.reserve(text.size() + kAnswerRoom);
  return Value(std::make_shared<Encoded>(kind, std::move(text), false, true));
}

// A text of at least kKeptTextFrom characters becomes an Encoded of its quoted form (hence the 2
// extra bytes reserved). A dict is walked in place through its text and dict values; any other
// value is returned unchanged.
Value kept(Value v) {
  if (v.is_text() && v.as_text().size() >= kKeptTextFrom) {
    std::string text;
    text.reserve(v.as_text().size() + 2);
    encode_to(text, v);
    return encoded(Kind::Text, std::move(text));
  }
  if (v.is_dict()) {
    for (auto& [k, e] : v.as_dict()) {
      if (e.is_text() || e.is_dict()) e = kept(std::move(e));
    }
  }
  return v;
}

const Encoded* encoded_of(const Value& v) {
  // Only an object whose exact type is Encoded matches.
  if (!v.is_handle()) return nullptr;
  // (Encoded is final: its type is looked at, not searched for.)
  const base::Object* o = v.as_handle().get();
  return o != nullptr && typeid(*o) == typeid(Encoded) ? static_cast<const Encoded*>(o) : nullptr;
}

Kind stored_kind(const Value& v) {
  const Encoded* e = encoded_of(v);
  return e ? e->kind() : v.kind();
}

Value decode_stored(std::string_view text) {
  const base::IntMaxStrDigitsScope unbounded(0);
  return detail::read_document(text, detail::Mode::Store);
}

Value opened(Value v) {
  const Encoded* e = encoded_of(v);
  if (!e) return v;
  const base::IntMaxStrDigitsScope unbounded(0);
  // A list or a tuple is opened one level into its items; any other kind, an Encoded dict, text or
  // set included, comes back as it was.
  if (e->kind() == Kind::List) return Value(detail::read_stored_items(e->text()));
  if (e->kind() == Kind::Tuple) {
    if (const auto items = base::json_member_text(e->text(), "v")) {
      return Value(base::Tuple(detail::read_stored_items(*items)));
    }
    // Its member "v" spelled with escapes, which the look by name does not
    // find: read whole, its items written out as a list.
    const Value whole = read_whole(e->text());
    // The whole tuple is decoded, its items are written out as a list, and that list is read as
    // stored items.
    return Value(base::Tuple(detail::read_stored_items(encode(Value(base::List(whole.as_tuple()))))));
  }
  return v;
}

Value opened_pairs(Value v) {
  const Encoded* e = encoded_of(v);
  // Pairs are read only from an Encoded list; anything else goes to opened.
  if (!e || e->kind() != Kind::List) return opened(std::move(v));
  const base::IntMaxStrDigitsScope unbounded(0);
  return Value(detail::read_stored_pairs(e->text()));
}

Value opened_mapping(Value v) {
  const Encoded* e = encoded_of(v);
  // Only an Encoded dict is opened, into a mapping read from its text; any other value is returned
  // as it is.
  if (!e || e->kind() != Kind::Dict) return v;
  const base::IntMaxStrDigitsScope unbounded(0);
  return detail::read_stored_counted(e->text());
}

namespace {

// Replaces every Encoded inside dicts, lists and tuples with its decoded value; sets and other
// kinds are not entered.
void materialize_in_place(Value& v) {
  if (const Encoded* e = encoded_of(v)) {
    v = read_whole(e->text());
    return;
  }
  switch (v.kind()) {
    case Kind::Dict:
      for (auto& [k, e] : v.as_dict()) materialize_in_place(e);
      return;
    case Kind::List:
    case Kind::Tuple:
      // The cast picks the list's vector so that one loop serves both lists and tuples.
      for (auto& e : v.is_list() ? static_cast<std::vector<Value>&>(v.as_list()) : v.as_tuple()) {
        materialize_in_place(e);
      }
      return;
    default: return;
  }
}

}  // namespace

Value materialize(Value&& v) {
  materialize_in_place(v);
  return std::move(v);
}

// Builds a decoded copy and leaves `v`, which may share Encoded parts with it, untouched.
Value materialize(const Value& v) {
  if (const Encoded* e = encoded_of(v)) return read_whole(e->text());
  switch (v.kind()) {
    case Kind::Dict: {
      base::Dict out;
      out.reserve(v.as_dict().size());
      for (const auto& [k, e] : v.as_dict()) out.set(k, materialize(e));
      return Value(std::move(out));
    }
    case Kind::List: {
      base::List out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) out.push_back(materialize(e));
      return Value(std::move(out));
    }
    case Kind::Tuple: {
      base::Tuple out;
      out.reserve(v.as_tuple().size());
      for (const auto& e : v.as_tuple()) out.push_back(materialize(e));
      return Value(std::move(out));
    }
    default: return v;
  }
}

namespace {

// The Encoded values of at most `each` bytes in the mappings of `d`, with
// their lengths.
void small_encoded(base::Dict& d, std::size_t each, std::vector<std::pair<std::size_t, Value*>>& out) {
  // Descends only into nested dicts, so an Encoded inside a list is not collected.
  for (auto& [k, e] : d) {
    if (e.is_dict()) {
      small_encoded(e.as_dict(), each, out);
    } else if (const Encoded* text = encoded_of(e); text && text->text().size() <= each) {
      out.emplace_back(text->text().size(), &e);
    }
  }
}

}  // namespace

// Decodes the smallest Encoded leaves of `tree`'s dicts, each of at most `each` bytes, until `all`
// bytes are spent. With sizes 10, 30 and 50 and all = 70, the 10 and the 30 are decoded (40
// spent), and the 50 stops the loop, so no larger one is tried. The pointers stay valid because no
// entry is added or removed.
Value opened_small(Value tree, std::size_t each, std::size_t all) {
  if (!tree.is_dict()) return tree;
  std::vector<std::pair<std::size_t, Value*>> small;
  small_encoded(tree.as_dict(), each, small);
  // Smallest first; of the same length, in the tree's order.
  std::stable_sort(small.begin(), small.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t spent = 0;
  for (const auto& [bytes, slot] : small) {
    // Written as `all - spent`, which cannot wrap because spent never exceeds all.
    if (bytes > all - spent) break;
    spent += bytes;
    *slot = read_whole(encoded_of(*slot)->text());
  }
  return tree;
}

namespace {

std::size_t items_nesting(const std::vector<Value>& items) {
  std::size_t n = 0;
  for (const auto& e : items) n = std::max(n, nesting(e));
  return n;
}

}  // namespace

// A dict with only text keys and no "$t" key is written plain and adds 1 level. Any other dict
// takes the tagged form, which adds 3 (object, list of pairs, pair). {"a":[1]} gives 1 + 1 = 2.
std::size_t nesting(const base::Dict& d) {
  bool plain = true;
  std::size_t inner = 0;
  for (const auto& [k, e] : d) {
    plain = plain && k.is_text() && k.as_text() != "$t";
    inner = std::max({inner, nesting(k), nesting(e)});
  }
  // {"k":v}, or {"$t":"dict","v":[[k,v],...]}
  return (plain ? 1 : 3) + inner;
}

std::size_t nesting(const Value& v) {
  switch (v.kind()) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Real:
    case Kind::Text: return 0;
    case Kind::List: return 1 + items_nesting(v.as_list());
    // A tuple or set is a tagged object holding a list, so it adds 2 to the levels of its items.
    case Kind::Tuple: return 2 + items_nesting(v.as_tuple());
    case Kind::Set: return 2 + items_nesting(v.as_set().items());
    case Kind::Dict: return nesting(v.as_dict());
    case Kind::Handle:
      if (const Encoded* e = encoded_of(v)) return e->nesting();
      break;
    case Kind::BigInt:
    case Kind::Complex:
    case Kind::Bytes:
    case Kind::Ellipsis:
    case Kind::Array: return 2;  // {"$t": ..., "v": [...]}, of plain parts
    default: break;
  }
  // Kinds not handled above are measured on their encoded text.
  return detail::nesting(encode(v));
}

// Counts the entries of `d`, of its nested dicts and those held by Encoded values; values of other
// kinds add nothing. {"a":{"b":1,"c":2}} gives 1 + 2 = 3.
std::size_t entries(const base::Dict& d) {
  std::size_t n = d.size();
  for (const auto& [k, e] : d) {
    if (e.is_dict()) {
      n += entries(e.as_dict());
    } else if (const Encoded* t = encoded_of(e)) {
      n += t->entries();
    }
  }
  return n;
}

std::size_t entries(const Value& v) {
  if (v.is_dict()) return entries(v.as_dict());
  const Encoded* t = encoded_of(v);
  return t ? t->entries() : 0;
}

std::size_t encoded_text_size(std::string_view s) {
  std::size_t n = 2 + s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    i += detail::plain_run(s.data() + i, s.size() - i, false);
    if (i == s.size()) break;
    const auto u = static_cast<unsigned char>(s[i++]);
    switch (u) {
      case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f': n += 1; break;
      default: n += 5;  // \u00XX
    }
  }
  return n;
}

// An upper bound, not the exact size. A tuple is bounded with the longer "frozenset" tag, and a
// dict with the 20-byte tagged head and 5 separator bytes per entry, whichever form it takes.
std::size_t encoded_size_at_most(const Value& v) {
  // The longest int and real that a document writes, and a text whose every
  // character is escaped as \u00XX.
  constexpr std::size_t kInt = 20, kReal = 24, kEscaped = 6;
  const auto items = [](const std::vector<Value>& all) {
    std::size_t n = 2 + all.size();
    for (const auto& e : all) n += encoded_size_at_most(e);
    return n;
  };
  switch (v.kind()) {
    // 5 covers the longest of these, "false".
    case Kind::None: case Kind::Bool: return 5;
    case Kind::Int: return kInt;
    case Kind::Real: return kReal;
    case Kind::Complex: return tag_size("complex") + 7 + 2 * kReal;
    case Kind::Text: return 2 + kEscaped * v.as_text().size();
    case Kind::List: return items(v.as_list());
    case Kind::Tuple: return tag_size("frozenset") + 5 + items(v.as_tuple());
    case Kind::Set: return tag_size("frozenset") + 5 + items(v.as_set().items());
    case Kind::Dict: {
      std::size_t n = 20 + v.as_dict().size();
      for (const auto& [k, e] : v.as_dict()) n += encoded_size_at_most(k) + encoded_size_at_most(e) + 5;
      return n;
    }
    case Kind::Handle:
      if (const Encoded* e = encoded_of(v)) return e->text().size();
      break;
    default: break;
  }
  return encoded_size(v);
}

// Exact size. {"a":1} gives 2 + 0 + (3 + 1 + 1) = 7. The tagged head and tail, {"$t":"dict","v":[
// and ]}, take 20 bytes, and each pair [k,v] adds brackets and a comma.
std::size_t encoded_size(const base::Dict& d) {
  bool plain = true;
  for (const auto& [k, e] : d) plain = plain && k.is_text() && k.as_text() != "$t";
  // {"k":v,...}, or {"$t":"dict","v":[["k",v],...]}
  std::size_t n = (plain ? 2 : 20) + (d.empty() ? 0 : d.size() - 1);
  for (const auto& [k, e] : d) n += encoded_size(k) + encoded_size(e) + (plain ? 1 : 3);
  return n;
}

std::size_t encoded_size(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return 4;
    case Kind::Bool: return v.as_bool() ? 4 : 5;
    case Kind::Int: {
      char digits[24];
      // The length of the decimal digits, sign included, that to_chars writes into the local
      // buffer.
      return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr - digits);
    }
    case Kind::Real: {
      // One buffer per thread, reused across calls, so measuring a real allocates only when it
      // outgrows it.
      thread_local std::string text;
      text.clear();
      base::repr_real_to(text, v.as_real());
      return text.size();
    }
    case Kind::Text: return encoded_text_size(v.as_text());
    case Kind::List: return items_size(v.as_list());
    // The tagged head, "v": (4 bytes), the item list and the closing brace.
    case Kind::Tuple: return tag_size("tuple") + 4 + items_size(v.as_tuple()) + 1;
    case Kind::Set: {
      const std::string_view tag = v.as_set().frozen() ? "frozenset" : "set";
      return tag_size(tag) + 4 + items_size(v.as_set().items()) + 1;
    }
    case Kind::Dict: return encoded_size(v.as_dict());
    case Kind::Handle:
      if (const Encoded* e = encoded_of(v)) return e->text().size();
      break;
    default: break;
  }
  return encode(v).size();
}

}  // namespace platform::razud::wire
