// The fast reader: builds Values as the opcodes come.
#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle::detail {

namespace {

// A callable on the stack, waiting for its arguments (REDUCE). One that
// ends up inside the data is reported like any other unsupported value.
class CallableMark : public Unsupported {
 public:
  // The mark is built from `callable_kind(c)`, so a callable left in the result is counted and
  // described like any other Unsupported value, while `callable` keeps it identifiable for REDUCE.
  explicit CallableMark(Callable c) : Unsupported(callable_kind(c)), callable(c) {}
  Callable callable;
};

// Keeps three parallel vectors, `stack_`, `depth_` and `size_`, that every push and drop changes
// together, so that an index into one is valid in all three. Every value it creates is charged to
// the shared Budget first.
class DirectBuilder {
  using Value = base::Value;

 public:
  explicit DirectBuilder(Budget& budget) : budget_(budget) {}

  // A mark is the stack size at the time, and it becomes the floor that later operations may not
  // reach below until the mark is taken.
  void mark() { marks_.push(stack_.size()); }
  // Above the floor this removes the top item; with nothing above the latest mark, it removes that
  // mark and everything above it.
  void pop() {
    if (stack_.size() > floor()) {
      drop(stack_.size() - 1);
    } else {
      pop_mark();
    }
  }
  void pop_mark() { drop(take_mark()); }
  // Lists, dicts and unfrozen sets are refused because a second copy would no longer share changes
  // with the first. A text keeps its link to the input bytes, so a following PUT can still store a
  // view.
  void dup() {
    const std::size_t at = top_index(1);
    if (mutable_container(stack_[at])) throw SharedContainer{};
    const bool same_text = at == last_text_pos_;
    Value copy = stack_[at];
    // The copy is charged at the full size of the original, because it is a second independent
    // value.
    budget_.spend(size_[at]);
    push(std::move(copy), depth_[at], size_[at]);
    if (same_text) last_text_pos_ = stack_.size() - 1;
  }

  void none() { scalar(Value()); }
  void boolean(bool b) { scalar(Value(b)); }
  void integer(std::int64_t i) { scalar(Value(i)); }
  void real(double d) { scalar(Value(d)); }
  // `last_text_` views the caller's input, so a PUT or MEMOIZE right after this can store the view
  // instead of a copy. Any later push clears `last_text_pos_`.
  void text(std::string_view s) {
    const std::size_t cost = Budget::text(s.size());
    budget_.spend(cost);
    push(Value(std::string(s)), 0, cost);
    last_text_ = s;
    last_text_pos_ = stack_.size() - 1;
  }
  // The string is built from the input rather than being a view of it, so `last_text_pos_` is left
  // cleared by `push`.
  void owned_text(std::string s) {
    const std::size_t cost = Budget::text(s.size());
    budget_.spend(cost);
    push(Value(std::move(s)), 0, cost);
  }
  void unsupported(const char* kind) {
    ++budget_.unsupported;
    scalar(Value(std::make_shared<Unsupported>(kind)));
  }
  // A scalar decoded whole (bytes, a big int, Ellipsis) from n input bytes.
  void plain(Value v, std::size_t n) {
    // The cost follows the n input bytes, not the decoded value. For example, Ellipsis from
    // STACK_GLOBAL passes 0.
    const std::size_t cost = Budget::text(n);
    budget_.spend(cost);
    push(std::move(v), 0, cost);
  }
  // An empty container has depth 1 and is charged one `kValue`.
  void empty(Container c) {
    budget_.spend(Budget::kValue);
    switch (c) {
      case Container::List: return push(Value(base::List()), 1, Budget::kValue);
      case Container::Tuple: return push(Value(base::Tuple()), 1, Budget::kValue);
      case Container::Dict: return push(Value(base::Dict()), 1, Budget::kValue);
      case Container::Set: return push(Value(base::Set()), 1, Budget::kValue);
    }
  }
  void collect(Container c) { build(c, take_mark()); }
  void frozenset() { build(Container::Set, take_mark(), /*frozen=*/true); }
  // For example, with the floor at 2 and a stack of size 3, TUPLE2 needs 4 items and underflows.
  void tuple_n(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    build(Container::Tuple, stack_.size() - n);
  }
  // The list sits second from the top and the item is on the top. Both must lie above the floor.
  void append() {
    const std::size_t list = top_index(2);
    const std::size_t item = list + 1;
    list_at(list, "APPEND").push_back(std::move(stack_[item]));
    // `nest` reads only `size_` and `depth_`, which the move leaves intact. The item's cost and
    // depth fold into the list before the item slot is dropped.
    nest(list, item);
    drop(item);
  }
  void appends() {
    const std::size_t m = take_mark();
    // The mark has already been taken, so the target must lie at or above the outer floor, one
    // slot below the first item.
    if (m <= floor()) underflow();
    base::List& list = list_at(m - 1, "APPENDS");
    list.reserve(list.size() + (stack_.size() - m));
    for (std::size_t i = m; i < stack_.size(); ++i) {
      list.push_back(std::move(stack_[i]));
      nest(m - 1, i);
    }
    drop(m);
  }
  void setitem() {
    // The dict is third from the top, followed by the key and then the value.
    const std::size_t dict = top_index(3);
    set_items(dict, dict + 1, "SETITEM");
  }
  void setitems() {
    const std::size_t m = take_mark();
    if (m <= floor()) underflow();
    set_items(m - 1, m, "SETITEMS");
  }
  void additems() {
    const std::size_t m = take_mark();
    if (m <= floor()) underflow();
    Value& target = stack_[m - 1];
    // Frozen sets are rejected, so only a set built by EMPTY_SET or an earlier ADDITEMS can grow.
    if (!target.is_set() || target.as_set().frozen()) fail("ADDITEMS on a value that is not a set");
    base::Set& set = std::get<base::Set>(target.storage());
    for (std::size_t i = m; i < stack_.size(); ++i) {
      add_to_set(set, std::move(stack_[i]));
      nest(m - 1, i);
    }
    drop(m);
  }
  void callable(Callable c) {
    ++budget_.unsupported;
    scalar(Value(std::make_shared<CallableMark>(c)));
  }
  void stack_global(std::size_t at) {
    // The module name is second from the top and the name is on the top. `name` is the index of
    // the top item.
    const std::size_t name = top_index(2) + 1;
    const Value& m = stack_[name - 1];
    const Value& n = stack_[name];
    if (!m.is_text() || !n.is_text()) fail("STACK_GLOBAL needs a module name and a name (texts)");
    if (is_ellipsis_global(m.as_text(), n.as_text())) {
      drop(name - 1);
      return plain(Value(base::kEllipsis), 0);
    }
    const Callable* c = find_callable(m.as_text(), n.as_text());
    // When no callable is found, `refuse_stack_global` is reached before `*c` is used.
    if (!c) refuse_stack_global(at, m.as_text(), n.as_text());
    drop(name - 1);
    callable(*c);
  }
  void reduce() {
    const std::size_t fn = top_index(2);
    // The callable is second from the top and its argument tuple is on the top.
    const auto mark = stack_[fn].as<CallableMark>();
    if (!mark) fail("REDUCE on a value that is not one of the known callables");
    if (!stack_[fn + 1].is_tuple()) fail("REDUCE needs its arguments as a tuple");
    base::Tuple args = std::move(stack_[fn + 1].as_tuple());
    // The set result keeps the depth and size of the tuple it came from. Other results are sized
    // by their own rules.
    const std::uint32_t depth = depth_[fn + 1];
    const std::size_t size = size_[fn + 1];
    // This removes both the callable and its arguments before the result is pushed.
    drop(fn);
    switch (mark->callable) {
      case Callable::Set:
      case Callable::FrozenSet: {
        base::Set set = set_of(std::move(args), mark->callable);
        if (mark->callable == Callable::FrozenSet) set.freeze();
        return push(Value(std::move(set)), depth, size);
      }
      case Callable::Complex:
        return push(Value(complex_of(args)), 0, Budget::kValue);
      case Callable::Bytes:
        if (!args.empty()) fail("bytes() is read only without arguments");
        return plain(Value(base::Bytes{}), 0);
      case Callable::Encode: {
        if (args.size() != 2) fail("_codecs.encode() takes two arguments here");
        // The result is charged by its byte length, just as bytes read directly would be.
        std::string b = latin1_bytes(args[0], args[1]);
        const std::size_t n = b.size();
        return plain(Value(base::Bytes{std::move(b)}), n);
      }
      case Callable::ByteArray:
        return unsupported(kByteArray);
    }
  }
  // MEMOIZE uses the number of entries stored so far as its index, so repeated MEMOIZEs fill 0, 1,
  // 2 and so on.
  void put(std::uint64_t idx) { memo_.put(idx, entry_for_top()); }
  void memoize() { memo_.put(memo_.count(), entry_for_top()); }
  // A text entry is rebuilt from its input view, and a copy entry is charged again at its kept
  // size. Mutable containers cannot be fetched, so sharing never has to be tracked.
  void get(std::uint64_t idx) {
    Entry* e = memo_.find(idx);
    if (!e) fail("memo entry " + std::to_string(idx) + " is missing");
    switch (e->kind) {
      case Entry::Text: {
        const std::size_t cost = Budget::text(e->text.size());
        budget_.spend(cost);
        push(Value(std::string(e->text)), 0, cost);
        last_text_ = e->text;
        last_text_pos_ = stack_.size() - 1;
        return;
      }
      case Entry::Copy: {
        const Kept& kept = copies_[e->index];
        budget_.spend(kept.size);
        return push(Value(kept.value), kept.depth, kept.size);
      }
      case Entry::Container:
        throw SharedContainer{};
    }
  }
  Value finish() {
    // `top` throws on an empty stack (or one with nothing above the latest mark) before `back()`
    // is reached.
    top();
    return std::move(stack_.back());
  }

 private:
  // `kind` decides which field is meaningful: `index` into `copies_` for Copy, `text` for Text,
  // and neither for Container.
  struct Entry {
    enum Kind : std::uint8_t { Text, Copy, Container } kind = Copy;
    std::uint32_t index = 0;
    std::string_view text;
  };
  // A memo entry kept by value.
  struct Kept {
    Value value;
    std::uint32_t depth;
    std::size_t size;
  };

  static bool mutable_container(const Value& v) {
    return v.is_list() || v.is_dict() || (v.is_set() && !v.as_set().frozen());
  }
  // Taking a mark lowers the floor back to the previous mark, or to 0 when no marks are left.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  std::size_t take_mark() { return marks_.take(); }
  // Index of the n-th item from the top (1 = the top), within the current mark.
  std::size_t top_index(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    return stack_.size() - n;
  }
  const Value& top() { return stack_[top_index(1)]; }
  void scalar(Value v) {
    budget_.spend(Budget::kValue);
    push(std::move(v), 0, Budget::kValue);
  }
  // Every push forgets which input bytes the top text came from; the pushes
  // of texts say it again.
  void push(Value v, std::uint32_t depth, std::size_t size) {
    stack_.push_back(std::move(v));
    depth_.push_back(depth);
    size_.push_back(size);
    last_text_pos_ = kNowhere;
  }
  // If the recorded text position is dropped, it is cleared so that a later PUT cannot pair
  // `last_text_` with a different item.
  void drop(std::size_t from) {
    stack_.resize(from);
    depth_.resize(from);
    size_.resize(from);
    if (last_text_pos_ != kNowhere && last_text_pos_ >= from) last_text_pos_ = kNowhere;
  }
  static void check_depth(std::uint32_t d) {
    if (d > static_cast<std::uint32_t>(kMaxDepth)) {
      fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  }
  // The container at `at` now holds the item that was at `item`.
  void nest(std::size_t at, std::size_t item) {
    size_[at] += size_[item];
    if (depth_[item] + 1 > depth_[at]) {
      check_depth(depth_[item] + 1);
      depth_[at] = depth_[item] + 1;
    }
  }
  base::List& list_at(std::size_t at, const char* op) {
    if (!stack_[at].is_list()) fail(std::string(op) + " on a value that is not a list");
    return stack_[at].as_list();
  }
  static void add_to_set(base::Set& set, Value v) {
    try {
      set.add(std::move(v));
    } catch (const base::TypeError& e) {
      // Set errors such as an unhashable item are turned into the decoder's own failure.
      fail(e.message());
    }
  }
  // Keys and values alternate from `from` to the top, so an odd count is refused before any item
  // moves. Each key's and value's cost and depth go into the dict before the pair is moved.
  void set_items(std::size_t at, std::size_t from, const char* op) {
    if ((stack_.size() - from) % 2) fail("odd number of dict items");
    if (!stack_[at].is_dict()) fail(std::string(op) + " on a value that is not a dict");
    base::Dict& d = stack_[at].as_dict();
    try {
      for (std::size_t i = from; i < stack_.size(); i += 2) {
        nest(at, i);
        nest(at, i + 1);
        d.set(std::move(stack_[i]), std::move(stack_[i + 1]));
      }
    } catch (const base::TypeError& e) {
      fail(e.message());
    }
    drop(from);
  }
  base::Set set_of(base::Tuple args, Callable c) {
    base::Set set;
    if (args.empty()) return set;
    if (args.size() != 1) fail(std::string(callable_name(c)) + "() takes at most one argument");
    Value& items = args[0];
    if (items.is_sequence()) {
      // List and tuple items are moved out of the argument, while set items are copied because
      // they are only iterated as const.
      for (auto& item : items.is_list() ? items.as_list() : items.as_tuple()) {
        add_to_set(set, std::move(item));
      }
    } else if (items.is_set()) {
      for (const auto& item : items.as_set()) add_to_set(set, item);
    } else {
      fail(std::string(callable_name(c)) + "() of a " + items.type_name());
    }
    return set;
  }
  // Missing parts stay 0, so `complex(2)` gives (2, 0) and `complex()` gives (0, 0).
  static std::complex<double> complex_of(const base::Tuple& args) {
    if (args.size() > 2) fail("complex() takes at most two arguments");
    double parts[2] = {0, 0};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_real_like()) fail("complex() of a " + args[i].type_name());
      parts[i] = args[i].to_real();
    }
    return {parts[0], parts[1]};
  }
  // The depth is one more than the deepest item, and the size is one `kValue` plus the items'
  // sizes. For example, two texts costing 5 each give a tuple of depth 1 and size kValue+10.
  void build(Container c, std::size_t from, bool frozen = false) {
    std::uint32_t d = 1;
    std::size_t size = Budget::kValue;
    for (std::size_t i = from; i < stack_.size(); ++i) {
      d = std::max(d, depth_[i] + 1);
      size += size_[i];
    }
    check_depth(d);
    budget_.spend(Budget::kValue);
    // The move iterators are used only for lists and tuples. Dicts and sets move their items one
    // by one so that errors can be turned into `fail`.
    auto first = std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(from));
    auto last = std::make_move_iterator(stack_.end());
    Value v;
    if (c == Container::Dict) {
      if ((stack_.size() - from) % 2) fail("odd number of dict items");
      base::Dict dict;
      try {
        for (std::size_t i = from; i < stack_.size(); i += 2) {
          dict.set(std::move(stack_[i]), std::move(stack_[i + 1]));
        }
      } catch (const base::TypeError& e) {
        fail(e.message());
      }
      v = Value(std::move(dict));
    } else if (c == Container::Set) {
      base::Set set;
      for (std::size_t i = from; i < stack_.size(); ++i) add_to_set(set, std::move(stack_[i]));
      if (frozen) set.freeze();
      v = Value(std::move(set));
    } else if (c == Container::List) {
      v = Value(base::List(first, last));
    } else {
      v = Value(base::Tuple(std::vector<Value>(first, last)));
    }
    drop(from);
    push(std::move(v), d, size);
  }
  // A mutable container becomes a Container entry, which GET refuses. A text still linked to its
  // input bytes becomes a view. Anything else is copied and charged again.
  Entry entry_for_top() {
    const std::size_t at = top_index(1);
    const Value& v = stack_[at];
    if (mutable_container(v)) return Entry{Entry::Container, 0, {}};
    if (v.is_text() && at == last_text_pos_) return Entry{Entry::Text, 0, last_text_};
    budget_.spend(size_[at]);
    copies_.push_back(Kept{v, depth_[at], size_[at]});
    return Entry{Entry::Copy, static_cast<std::uint32_t>(copies_.size() - 1), {}};
  }

  Budget& budget_;
  std::vector<Value> stack_;
  std::vector<std::uint32_t> depth_;  // nesting depth of each stack item
  std::vector<std::size_t> size_;     // bytes each stack item stands for
  Marks<> marks_;
  Memo<Entry> memo_;
  std::vector<Kept> copies_;    // memo entries kept by value
  std::string_view last_text_;  // the input bytes of the last text pushed
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  std::size_t last_text_pos_ = kNowhere;
};

}  // namespace

// `parse` reads opcodes from `in` and calls the builder's methods, and the builder's `finish`
// supplies the result.
base::Value load_direct(std::string_view data, Budget& budget) {
  Input in(data);
  DirectBuilder b(budget);
  return parse(in, b);
}

}  // namespace korvendal::pickle::detail
