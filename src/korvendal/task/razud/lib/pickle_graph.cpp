// The reader for pickles whose containers are shared through the memo: a
// graph of nodes first, converted to Values at the end (a shared container
// becomes equal copies; one that contains itself is refused).
#include <limits>
#include <utility>
#include <vector>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle::detail {

namespace {

enum class NodeKind : std::uint8_t { None, Bool, Int, Real, Text, List, Tuple, Dict };

struct Node {
  NodeKind kind = NodeKind::None;
  bool converting = false;  // set while the node is being converted (cycle check)
  std::uint32_t kids = 0;   // index into GraphBuilder::kids_ for containers
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;
};

class GraphBuilder {
 public:
  void mark() { marks_.push(stack_.size()); }
  void pop() {
    if (stack_.size() > floor()) {
      stack_.pop_back();
    } else {
      pop_mark();
    }
  }
  void pop_mark() { stack_.resize(take_mark()); }
  void dup() { stack_.push_back(top()); }

  void none() { stack_.push_back(add(NodeKind::None)); }
  void boolean(bool b) { stack_.push_back(add(NodeKind::Bool)), nodes_.back().i = b; }
  void integer(std::int64_t i) { stack_.push_back(add(NodeKind::Int)), nodes_.back().i = i; }
  void real(double d) { stack_.push_back(add(NodeKind::Real)), nodes_.back().d = d; }
  void text(std::string_view s) { stack_.push_back(add(NodeKind::Text)), nodes_.back().text = s; }
  void empty(Container c) { stack_.push_back(add_container(c)); }
  void collect(Container c) { gather(c, take_mark()); }
  void tuple_n(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    gather(Container::Tuple, stack_.size() - n);
  }
  void append() {
    std::uint32_t item = top();
    stack_.pop_back();
    kids_of(top(), NodeKind::List, "APPEND").push_back(item);
  }
  void appends() { extend(NodeKind::List, "APPENDS"); }
  void setitem() {
    std::uint32_t value = top();
    stack_.pop_back();
    std::uint32_t key = top();
    stack_.pop_back();
    auto& kids = kids_of(top(), NodeKind::Dict, "SETITEM");
    kids.push_back(key);
    kids.push_back(value);
  }
  void setitems() { extend(NodeKind::Dict, "SETITEMS"); }
  void put(std::uint64_t idx) { memo_.put(idx, top()); }
  void memoize() { memo_.put(memo_.count(), top()); }
  void get(std::uint64_t idx) {
    const std::uint32_t* n = memo_.find(idx);
    if (!n) fail("memo entry " + std::to_string(idx) + " is missing");
    stack_.push_back(*n);
  }
  std::uint32_t finish() { return top(); }

  base::Value convert(std::uint32_t root) {
    budget_ = 10'000'000 + 16 * nodes_.size();
    return convert(root, 0);
  }

 private:
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  std::size_t take_mark() { return marks_.take(); }
  std::uint32_t top() {
    if (stack_.size() <= floor()) underflow();
    return stack_.back();
  }
  std::uint32_t add(NodeKind k) {
    nodes_.emplace_back();
    nodes_.back().kind = k;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  std::uint32_t add_container(Container c) {
    static constexpr NodeKind kinds[] = {NodeKind::List, NodeKind::Tuple, NodeKind::Dict};
    std::uint32_t n = add(kinds[static_cast<int>(c)]);
    nodes_[n].kids = static_cast<std::uint32_t>(kids_.size());
    kids_.emplace_back();
    return n;
  }
  std::vector<std::uint32_t>& kids_of(std::uint32_t node, NodeKind want, const char* op) {
    if (nodes_[node].kind != want) fail(std::string(op) + " on a value of another kind");
    return kids_[nodes_[node].kids];
  }
  void gather(Container c, std::size_t from) {
    if (c == Container::Dict && (stack_.size() - from) % 2) fail("odd number of dict items");
    std::uint32_t n = add_container(c);
    kids_[nodes_[n].kids].assign(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    stack_.resize(from);
    stack_.push_back(n);
  }
  void extend(NodeKind want, const char* op) {
    std::size_t m = take_mark();
    if (m <= floor()) underflow();
    if (want == NodeKind::Dict && (stack_.size() - m) % 2) fail("odd number of dict items");
    auto& kids = kids_of(stack_[m - 1], want, op);
    kids.insert(kids.end(), stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
  }

  base::Value convert(std::uint32_t id, int depth) {
    if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (budget_-- == 0) fail("shared references expand beyond the size limit");
    const Node& n = nodes_[id];
    switch (n.kind) {
      case NodeKind::None: return base::Value();
      case NodeKind::Bool: return base::Value(n.i != 0);
      case NodeKind::Int: return base::Value(n.i);
      case NodeKind::Real: return base::Value(n.d);
      case NodeKind::Text: return base::Value(std::string(n.text));
      default: break;
    }
    if (n.converting) fail("a structure that contains itself is not supported");
    nodes_[id].converting = true;
    const NodeKind kind = n.kind;
    const std::vector<std::uint32_t>& kids = kids_[n.kids];
    base::Value out;
    if (kind == NodeKind::Dict) {
      base::Dict d;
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
    nodes_[id].converting = false;
    return out;
  }

  std::vector<Node> nodes_;
  std::vector<std::vector<std::uint32_t>> kids_;
  std::vector<std::uint32_t> stack_;
  Marks<> marks_;
  Memo<std::uint32_t> memo_;
  std::uint64_t budget_ = 0;
};

}  // namespace

base::Value load_graph(std::string_view data) {
  Input in(data);
  GraphBuilder b;
  std::uint32_t root = parse(in, b);
  return b.convert(root);
}

}  // namespace korvendal::pickle::detail
