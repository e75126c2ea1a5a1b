// The fast reader: builds Values as the opcodes come.
#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle::detail {

namespace {

class DirectBuilder {
  using Value = base::Value;

 public:
  void mark() { marks_.push(stack_.size()); }
  void pop() {
    if (stack_.size() > floor()) {
      drop(stack_.size() - 1);
    } else {
      pop_mark();
    }
  }
  void pop_mark() { drop(take_mark()); }
  void dup() {
    const std::size_t at = top_index(1);
    if (stack_[at].is_list() || stack_[at].is_dict()) throw SharedContainer{};
    const bool same_text = at == last_text_pos_;
    Value copy = stack_[at];
    push(std::move(copy), depth_[at]);
    if (same_text) last_text_pos_ = stack_.size() - 1;
  }

  void none() { push(Value(), 0); }
  void boolean(bool b) { push(Value(b), 0); }
  void integer(std::int64_t i) { push(Value(i), 0); }
  void real(double d) { push(Value(d), 0); }
  void text(std::string_view s) {
    push(Value(std::string(s)), 0);
    last_text_ = s;
    last_text_pos_ = stack_.size() - 1;
  }
  void empty(Container c) {
    switch (c) {
      case Container::List: return push(Value(base::List()), 1);
      case Container::Tuple: return push(Value(base::Tuple()), 1);
      case Container::Dict: return push(Value(base::Dict()), 1);
    }
  }
  void collect(Container c) { build(c, take_mark()); }
  void tuple_n(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    build(Container::Tuple, stack_.size() - n);
  }
  void append() {
    const std::size_t list = top_index(2);
    const std::size_t item = list + 1;
    list_at(list, "APPEND").push_back(std::move(stack_[item]));
    nest(list, depth_[item]);
    drop(item);
  }
  void appends() {
    const std::size_t m = take_mark();
    if (m <= floor()) underflow();
    base::List& list = list_at(m - 1, "APPENDS");
    list.reserve(list.size() + (stack_.size() - m));
    for (std::size_t i = m; i < stack_.size(); ++i) {
      list.push_back(std::move(stack_[i]));
      nest(m - 1, depth_[i]);
    }
    drop(m);
  }
  void setitem() {
    const std::size_t dict = top_index(3);
    set_items(dict, dict + 1, "SETITEM");
  }
  void setitems() {
    const std::size_t m = take_mark();
    if (m <= floor()) underflow();
    set_items(m - 1, m, "SETITEMS");
  }
  void put(std::uint64_t idx) { memo_.put(idx, entry_for_top()); }
  void memoize() { memo_.put(memo_.count(), entry_for_top()); }
  void get(std::uint64_t idx) {
    Entry* e = memo_.find(idx);
    if (!e) fail("memo entry " + std::to_string(idx) + " is missing");
    switch (e->kind) {
      case Entry::Text:
        push(Value(std::string(e->text)), 0);
        last_text_ = e->text;
        last_text_pos_ = stack_.size() - 1;
        return;
      case Entry::Copy:
        return push(Value(copies_[e->index].first), copies_[e->index].second);
      case Entry::Container:
        throw SharedContainer{};
    }
  }
  Value finish() {
    top();
    return std::move(stack_.back());
  }

 private:
  struct Entry {
    enum Kind : std::uint8_t { Text, Copy, Container } kind = Copy;
    std::uint32_t index = 0;
    std::string_view text;
  };

  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  std::size_t take_mark() { return marks_.take(); }
  // Index of the n-th item from the top (1 = the top), within the current mark.
  std::size_t top_index(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    return stack_.size() - n;
  }
  const Value& top() { return stack_[top_index(1)]; }
  // Every push forgets which input bytes the top text came from; the pushes
  // of texts say it again.
  void push(Value v, std::uint32_t depth) {
    stack_.push_back(std::move(v));
    depth_.push_back(depth);
    last_text_pos_ = kNowhere;
  }
  void drop(std::size_t from) {
    stack_.resize(from);
    depth_.resize(from);
    if (last_text_pos_ != kNowhere && last_text_pos_ >= from) last_text_pos_ = kNowhere;
  }
  // The container at `at` now holds an item of depth `d`.
  void nest(std::size_t at, std::uint32_t d) {
    if (d + 1 > depth_[at]) {
      if (d + 1 > static_cast<std::uint32_t>(kMaxDepth)) {
        fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      }
      depth_[at] = d + 1;
    }
  }
  base::List& list_at(std::size_t at, const char* op) {
    if (!stack_[at].is_list()) fail(std::string(op) + " on a value that is not a list");
    return stack_[at].as_list();
  }
  void set_items(std::size_t at, std::size_t from, const char* op) {
    if ((stack_.size() - from) % 2) fail("odd number of dict items");
    if (!stack_[at].is_dict()) fail(std::string(op) + " on a value that is not a dict");
    base::Dict& d = stack_[at].as_dict();
    try {
      for (std::size_t i = from; i < stack_.size(); i += 2) {
        nest(at, std::max(depth_[i], depth_[i + 1]));
        d.set(std::move(stack_[i]), std::move(stack_[i + 1]));
      }
    } catch (const base::TypeError& e) {
      fail(e.message());
    }
    drop(from);
  }
  void build(Container c, std::size_t from) {
    std::uint32_t d = 1;
    for (std::size_t i = from; i < stack_.size(); ++i) d = std::max(d, depth_[i] + 1);
    if (d > static_cast<std::uint32_t>(kMaxDepth)) {
      fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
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
    } else if (c == Container::List) {
      v = Value(base::List(first, last));
    } else {
      v = Value(base::Tuple(std::vector<Value>(first, last)));
    }
    drop(from);
    push(std::move(v), d);
  }
  Entry entry_for_top() {
    const std::size_t at = top_index(1);
    const Value& v = stack_[at];
    if (v.is_list() || v.is_dict()) return Entry{Entry::Container, 0, {}};
    if (v.is_text() && at == last_text_pos_) return Entry{Entry::Text, 0, last_text_};
    copies_.emplace_back(v, depth_[at]);
    return Entry{Entry::Copy, static_cast<std::uint32_t>(copies_.size() - 1), {}};
  }

  std::vector<Value> stack_;
  std::vector<std::uint32_t> depth_;  // nesting depth of each stack item
  Marks<> marks_;
  Memo<Entry> memo_;
  std::vector<std::pair<Value, std::uint32_t>> copies_;  // memo entries kept by value
  std::string_view last_text_;                           // the input bytes of the last text pushed
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  std::size_t last_text_pos_ = kNowhere;
};

}  // namespace

base::Value load_direct(std::string_view data) {
  Input in(data);
  DirectBuilder b;
  return parse(in, b);
}

}  // namespace korvendal::pickle::detail
