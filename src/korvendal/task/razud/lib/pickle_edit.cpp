// Editing the parameter file's mapping at the level of its bytes: the entries
// that stay are checked (as strictly as decoding them would) and copied, and
// only the entries that change are encoded.
#include <algorithm>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle {

namespace detail {

namespace {

// Thrown when the pickle uses a form this editor does not handle. `edit_mapping` then returns
// false, leaving the work to full decoding.
struct NotSimple {};

enum class Kind : std::uint8_t { Scalar, Text, List, Tuple, Dict };

// One entry of the top-level mapping: where its key and value lie.
struct RootItem {
  std::string_view key;
  std::size_t key_start, value_start, value_end;
};

// Follows the opcodes like the decoder, keeping only what checking needs:
// each stack item's kind, hashability, depth and first byte.
class Scanner {
 public:
  // The current opcode's offset becomes the start of any item pushed next.
  void opcode(std::size_t at) { at_ = at; }
  // `copy_span` binary-searches this list, so it relies on offsets being added in increasing
  // order.
  void frame(std::size_t at) { frames_.push_back(at); }
  // The mark's offset becomes the start of the container later collected from it.
  void mark() { marks_.push({stack_.size(), at_}); }
  void pop() {
    if (stack_.size() > floor()) {
      truncate(stack_.size() - 1);
    } else {
      pop_mark();
    }
  }
  void pop_mark() { truncate(take_mark().size); }
  void dup() { throw NotSimple{}; }
  // Scalars are hashable and have depth 0. Only their start offset matters for copying.
  void none() { push({at_, Kind::Scalar, true, 0, {}}); }
  void boolean(bool) { none(); }
  void integer(std::int64_t) { none(); }
  void real(double) { none(); }
  // Keeps a view of the text so that a root key can be compared without decoding it again.
  void text(std::string_view s) { push({at_, Kind::Text, true, 0, s}); }
  // The older forms of texts, sets, complex numbers and what Values cannot
  // hold: decoded and encoded whole instead.
  void owned_text(const std::string&) { throw NotSimple{}; }
  void unsupported(const char*) { throw NotSimple{}; }
  void plain(const base::Value&, std::size_t) { none(); }
  void frozenset() { throw NotSimple{}; }
  void additems() { throw NotSimple{}; }
  void callable(Callable) { throw NotSimple{}; }
  void stack_global(std::size_t) { throw NotSimple{}; }
  void reduce() { throw NotSimple{}; }
  void empty(Container c) {
    if (c == Container::Set) throw NotSimple{};
    // Only a dict created on an empty stack becomes the top-level mapping, and it must stay at
    // index 0.
    if (c == Container::Dict && stack_.empty()) root_ = true;
    push({at_, kind_of(c), c == Container::Tuple, 1, {}});
  }
  void collect(Container c) {
    const Mark m = take_mark();
    gather(c, m.size, m.at);
  }
  void tuple_n(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    const std::size_t from = stack_.size() - n;
    // A tuple built by TUPLE1, TUPLE2 or TUPLE3 starts at its first item, because there is no mark
    // to start from.
    gather(Container::Tuple, from, stack_[from].start);
  }
  void append() {
    const std::size_t list = top_index(2);
    into(list, Kind::List, list + 1);
  }
  void appends() {
    const std::size_t m = take_mark().size;
    if (m <= floor()) underflow();
    into(m - 1, Kind::List, m);
  }
  void setitem() {
    const std::size_t d = top_index(3);
    into(d, Kind::Dict, d + 1);
  }
  void setitems() {
    const std::size_t m = take_mark().size;
    if (m <= floor()) underflow();
    into(m - 1, Kind::Dict, m);
  }
  void put(std::uint64_t) { throw NotSimple{}; }
  void memoize() { throw NotSimple{}; }
  void get(std::uint64_t) { throw NotSimple{}; }
  bool finish() {
    // This succeeds only when exactly one item, the root dict, remains and no mark is open.
    if (!root_ || stack_.size() != 1 || !marks_.empty()) throw NotSimple{};
    return true;
  }

  const std::vector<RootItem>& items() const { return items_; }
  const std::vector<std::size_t>& frames() const { return frames_; }

 private:
  struct Item {
    std::size_t start;
    Kind kind;
    bool hashable;
    std::uint32_t depth;
    std::string_view text;
  };
  struct Mark {
    std::size_t size;
    std::size_t at;
  };

  static Kind kind_of(Container c) {
    return c == Container::List ? Kind::List : c == Container::Tuple ? Kind::Tuple : Kind::Dict;
  }
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back().size; }
  Mark take_mark() { return marks_.take(); }
  std::size_t top_index(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    return stack_.size() - n;
  }
  void push(Item item) { stack_.push_back(item); }
  // The top-level mapping must stay at the bottom of the stack.
  void truncate(std::size_t size) {
    // Dropping everything after the root exists would remove the mapping that the recorded entries
    // point into.
    if (size == 0 && root_) throw NotSimple{};
    stack_.resize(size);
  }
  static void check_depth(std::uint32_t d) {
    if (d > static_cast<std::uint32_t>(kMaxDepth)) {
      fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  }
  void gather(Container c, std::size_t from, std::size_t start) {
    // Only a tuple can be hashable, and only when all of its items are. Lists and dicts never are.
    Item made{start, kind_of(c), c == Container::Tuple, 1, {}};
    if (c == Container::Dict) check_pairs(from);
    for (std::size_t i = from; i < stack_.size(); ++i) {
      made.depth = std::max(made.depth, stack_[i].depth + 1);
      made.hashable = made.hashable && stack_[i].hashable;
    }
    check_depth(made.depth);
    truncate(from);
    push(made);
  }
  void check_pairs(std::size_t from) {
    // This matches the decoder's refusals (odd count, unhashable key) so that copied bytes would
    // decode the same way.
    if ((stack_.size() - from) % 2) fail("odd number of dict items");
    for (std::size_t i = from; i < stack_.size(); i += 2) {
      if (!stack_[i].hashable) fail("unhashable dict key");
    }
  }
  // Items from `from` to the top go into the container at `target`.
  void into(std::size_t target, Kind want, std::size_t from) {
    Item& t = stack_[target];
    if (t.kind != want) fail("an item added to a value of another kind");
    if (want == Kind::Dict) check_pairs(from);
    // Only additions to the root mapping are recorded as entries to edit.
    if (target == 0 && root_) record(from);
    for (std::size_t i = from; i < stack_.size(); ++i) t.depth = std::max(t.depth, stack_[i].depth + 1);
    check_depth(t.depth);
    stack_.resize(from);
  }
  void record(std::size_t from) {
    for (std::size_t i = from; i < stack_.size(); i += 2) {
      if (stack_[i].kind != Kind::Text) throw NotSimple{};
      // A value ends where the next key starts, or at the current SETITEM or SETITEMS opcode for
      // the last pair. For example, with keys at items i and i+2, the first value ends at the
      // second key's start.
      const std::size_t end = i + 2 < stack_.size() ? stack_[i + 2].start : at_;
      items_.push_back({stack_[i].text, stack_[i].start, stack_[i + 1].start, end});
    }
  }

  std::size_t at_ = 0;
  bool root_ = false;
  std::vector<Item> stack_;
  Marks<Mark> marks_;
  std::vector<RootItem> items_;
  std::vector<std::size_t> frames_;
};

// Copies data[a, b) without the FRAME opcodes (9 bytes each) inside it.
void copy_span(Writer& w, std::string_view data, const std::vector<std::size_t>& frames,
               std::size_t a, std::size_t b) {
  // For example, with a=10, b=40 and a frame at 20, this writes bytes [10,20) and then [29,40).
  auto f = std::lower_bound(frames.begin(), frames.end(), a);
  for (; f != frames.end() && *f < b; ++f) {
    w.raw(data.substr(a, *f - a));
    a = *f + 9;
  }
  if (a < b) w.raw(data.substr(a, b - a));
}

}  // namespace

}  // namespace detail

bool edit_mapping(std::string_view data, const base::Dict& updates,
                  const std::optional<std::string>& remove, std::string& out) {
  using namespace detail;
  for (const auto& [k, v] : updates) {
    // Non-text keys are refused because stored keys are matched only as texts.
    if (!k.is_text()) return false;
  }
  Scanner scan;
  try {
    Input in(data);
    parse(in, scan);
  } catch (const NotSimple&) {
    return false;
  } catch (const DecodeError&) {
    return false;
  } catch (const std::bad_alloc&) {
    // Any of these failures returns false. `out` is untouched until scanning succeeds.
    return false;  // decoding whole reports it
  }

  // Which update (if any) each stored key takes.
  std::unordered_map<std::string_view, std::size_t> wanted;
  // `fresh` holds one entry per distinct key in first-seen order, and `wanted` maps each key to
  // its slot.
  std::vector<const base::Dict::Entry*> fresh;
  for (const auto& e : updates) {
    auto [it, added] = wanted.emplace(e.first.as_text(), fresh.size());
    if (added) {
      fresh.push_back(&e);
    } else {
      fresh[it->second] = &e;  // a later equal key wins, as in a mapping
    }
  }
  // Updates whose key was never stored stay unmarked here and are appended after the stored
  // entries.
  std::vector<bool> present(fresh.size(), false);

  struct Out {
    const RootItem* stored;
    const base::Dict::Entry* changed;
  };
  std::vector<Out> entries;
  entries.reserve(scan.items().size() + fresh.size());
  for (const RootItem& item : scan.items()) {
    // A removed key is skipped before lookup, so an update with the same key stays unmarked and is
    // written again at the end.
    if (remove && item.key == *remove) continue;
    auto it = wanted.empty() ? wanted.end() : wanted.find(item.key);
    if (it == wanted.end()) {
      entries.push_back({&item, nullptr});
    } else {
      present[it->second] = true;
      entries.push_back({&item, fresh[it->second]});
    }
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!present[i]) entries.push_back({nullptr, fresh[i]});
  }

  out.clear();
  Writer w(out);
  // The result is an empty dict followed by the entries, which `batched` groups with the pickle
  // SETITEM ('s') and SETITEMS ('u') opcodes.
  w.begin();
  w.op('}');
  batched(w, entries.begin(), entries.end(), 's', 'u', [&](const Out& e) {
    if (e.stored && !e.changed) {
      // An unchanged entry is copied byte for byte without its frames, so it needs no re-encoding.
      copy_span(w, data, scan.frames(), e.stored->key_start, e.stored->value_end);
    } else {
      if (e.stored) {
        // A changed stored entry keeps its original key bytes, and only the new value is encoded.
        copy_span(w, data, scan.frames(), e.stored->key_start, e.stored->value_start);
      } else {
        w.save(e.changed->first);
      }
      w.save(e.changed->second);
    }
    w.boundary();
  });
  w.end();
  return true;
}

}  // namespace korvendal::pickle
