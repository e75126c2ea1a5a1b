// The reader for pickles whose containers are shared through the memo: a
// graph of nodes first, converted to Values at the end (a shared container
// becomes equal copies, each counted against the budget; one that contains
// itself is refused).
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "korvendal/task/razud/lib/pickle_detail.hpp"

namespace korvendal::pickle::detail {

namespace {

// List, Tuple, Dict, Set and FrozenSet nodes keep their children in GraphBuilder::kids_. Every
// other kind keeps its value in the Node itself.
enum class NodeKind : std::uint8_t {
  None, Bool, Int, Real, Complex, Text, List, Tuple, Dict, Set, FrozenSet, Unsupported, Callable,
  Plain,  // a scalar decoded whole (bytes, a big int, Ellipsis): GraphBuilder::plains_[i]
};

// Fields are shared between kinds: i holds a Bool or Int, or for Plain the index into plains_. d
// holds a Real, or for Plain the size charged to the budget later.
struct Node {
  NodeKind kind = NodeKind::None;
  bool converting = false;  // set while the node is being converted (cycle check)
  Callable callable = Callable::Set;
  std::uint32_t kids = 0;   // index into GraphBuilder::kids_ for containers
  std::int64_t i = 0;
  double d = 0;
  double d2 = 0;            // imaginary part
  std::string_view text;    // a text, or the kind of an unsupported value
};

// Parse reports each opcode's action as a call, and the builder keeps a stack of node indices, not
// values, with marks kept as positions in that stack. Memo entries store node indices, so a GET
// pushes the very node a PUT saw; convert later copies that sharing out.
class GraphBuilder {
 public:
  explicit GraphBuilder(Budget& budget) : budget_(budget) {}

  // A mark is the stack size at that moment. floor() is the latest mark, and top() refuses to read
  // at or below it.
  void mark() { marks_.push(stack_.size()); }
  // With nothing above the latest mark, POP removes that mark instead of an item.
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
  // owned_ is a deque, so adding a string never moves the earlier ones, and each Text node's
  // string_view keeps pointing at its characters.
  void owned_text(std::string s) { text(owned_.emplace_back(std::move(s))); }
  void unsupported(const char* kind) {
    ++budget_.unsupported;
    stack_.push_back(add(NodeKind::Unsupported));
    nodes_.back().text = kind;
  }
  // The node records its index in i and the size n in d, which are charged as text at conversion.
  // For example, 5 encoded bytes cost Budget::text(5) on top of kValue.
  void plain(base::Value v, std::size_t n) {
    stack_.push_back(add(NodeKind::Plain));
    nodes_.back().i = static_cast<std::int64_t>(plains_.size());
    nodes_.back().d = static_cast<double>(n);
    plains_.push_back(std::move(v));
  }
  void empty(Container c) { stack_.push_back(add_container(c)); }
  void collect(Container c) { gather(c, take_mark()); }
  // Built as a Set node and then relabelled, so it reuses gather's handling of the items between
  // the mark and the top.
  void frozenset() {
    const std::size_t from = take_mark();
    gather(Container::Set, from);
    nodes_[stack_.back()].kind = NodeKind::FrozenSet;
  }
  // Needs n items above the latest mark. For example, n = 2 with one item above the mark
  // underflows instead of reaching into the enclosing level.
  void tuple_n(std::size_t n) {
    if (stack_.size() < floor() + n) underflow();
    gather(Container::Tuple, stack_.size() - n);
  }
  // The item is popped first, and the node then on top must be a List. Both may be the same memo
  // node, which makes a list that contains itself.
  void append() {
    std::uint32_t item = top();
    stack_.pop_back();
    kids_of(top(), NodeKind::List, "APPEND").push_back(item);
  }
  void appends() { extend(NodeKind::List, "APPENDS"); }
  // Value and key are popped in reverse of their pushing. A Dict's children alternate key, value,
  // and convert reads them in pairs.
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
  void additems() { extend(NodeKind::Set, "ADDITEMS"); }
  void callable(Callable c) {
    ++budget_.unsupported;
    stack_.push_back(add(NodeKind::Callable));
    nodes_.back().callable = c;
    nodes_.back().text = callable_kind(c);
  }
  // The name was pushed after the module, so it is popped first. The ellipsis global becomes a
  // Plain node with nothing extra charged. Any other pair is looked up among the known callables
  // and otherwise handed to refuse_stack_global.
  void stack_global(std::size_t at) {
    const std::uint32_t name = top();
    stack_.pop_back();
    const std::uint32_t module = top();
    stack_.pop_back();
    if (nodes_[module].kind != NodeKind::Text || nodes_[name].kind != NodeKind::Text) {
      fail("STACK_GLOBAL needs a module name and a name (texts)");
    }
    if (is_ellipsis_global(nodes_[module].text, nodes_[name].text)) return plain(base::Value(base::kEllipsis), 0);
    const Callable* c = find_callable(nodes_[module].text, nodes_[name].text);
    if (!c) refuse_stack_global(at, nodes_[module].text, nodes_[name].text);
    callable(*c);
  }
  void reduce() {
    const std::uint32_t args = top();
    stack_.pop_back();
    const std::uint32_t fn = top();
    stack_.pop_back();
    if (nodes_[fn].kind != NodeKind::Callable) {
      fail("REDUCE on a value that is not one of the known callables");
    }
    if (nodes_[args].kind != NodeKind::Tuple) fail("REDUCE needs its arguments as a tuple");
    const Callable c = nodes_[fn].callable;
    // This is a copy of the argument list. The cases below append to nodes_ and kids_, which can
    // move their storage and would leave a reference into kids_ dangling.
    const std::vector<std::uint32_t> given = kids_[nodes_[args].kids];
    switch (c) {
      case Callable::Set:
      case Callable::FrozenSet: {
        if (given.size() > 1) fail(std::string(callable_name(c)) + "() takes at most one argument");
        std::vector<std::uint32_t> items;
        if (!given.empty()) {
          const Node& from = nodes_[given[0]];
          if (from.kind != NodeKind::List && from.kind != NodeKind::Tuple &&
              from.kind != NodeKind::Set && from.kind != NodeKind::FrozenSet) {
            fail(std::string(callable_name(c)) + "() of a value that is not a list");
          }
          // Copied before add_container runs, since from refers into nodes_. Later APPENDs to the
          // source list do not reach the set.
          items = kids_[from.kids];  // the items as they are now
        }
        const std::uint32_t n =
            add_container(Container::Set, c == Callable::FrozenSet ? NodeKind::FrozenSet : NodeKind::Set);
        kids_[nodes_[n].kids] = std::move(items);
        stack_.push_back(n);
        return;
      }
      case Callable::Complex: {
        if (given.size() > 2) fail("complex() takes at most two arguments");
        double parts[2] = {0, 0};
        // Missing parts stay 0, and ints or bools become doubles. For example, complex(1, 2.5)
        // gives d = 1.0 and d2 = 2.5.
        for (std::size_t k = 0; k < given.size(); ++k) {
          const Node& part = nodes_[given[k]];
          if (part.kind == NodeKind::Int || part.kind == NodeKind::Bool) {
            parts[k] = static_cast<double>(part.i);
          } else if (part.kind == NodeKind::Real) {
            parts[k] = part.d;
          } else {
            fail("complex() of a value that is not a number");
          }
        }
        stack_.push_back(add(NodeKind::Complex));
        nodes_.back().d = parts[0];
        nodes_.back().d2 = parts[1];
        return;
      }
      case Callable::Bytes:
        if (!given.empty()) fail("bytes() is read only without arguments");
        return plain(base::Value(base::Bytes{}), 0);
      case Callable::Encode: {
        if (given.size() != 2) fail("_codecs.encode() takes two arguments here");
        const Node& text = nodes_[given[0]];
        const Node& encoding = nodes_[given[1]];
        if (text.kind != NodeKind::Text || encoding.kind != NodeKind::Text) {
          fail("_codecs.encode() is read only for a text and 'latin1'");
        }
        // The byte count n is what the Plain node charges when it is converted.
        std::string b = latin1_bytes(base::Value(std::string(text.text)), base::Value(std::string(encoding.text)));
        const std::size_t n = b.size();
        return plain(base::Value(base::Bytes{std::move(b)}), n);
      }
      case Callable::ByteArray:
        return unsupported(kByteArray);
    }
  }
  // Both store the node index, not a value. MEMOIZE takes the memo's current count as its index.
  void put(std::uint64_t idx) { memo_.put(idx, top()); }
  void memoize() { memo_.put(memo_.count(), top()); }
  void get(std::uint64_t idx) {
    const std::uint32_t* n = memo_.find(idx);
    if (!n) fail("memo entry " + std::to_string(idx) + " is missing");
    stack_.push_back(*n);
  }
  std::uint32_t finish() { return top(); }

  base::Value convert(std::uint32_t root) { return convert(root, 0); }

 private:
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  std::size_t take_mark() { return marks_.take(); }
  std::uint32_t top() {
    if (stack_.size() <= floor()) underflow();
    return stack_.back();
  }
  // Node indices are positions in nodes_. The vector only grows, so an index stays valid while a
  // reference into it may not.
  std::uint32_t add(NodeKind k) {
    nodes_.emplace_back();
    nodes_.back().kind = k;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  // Each container gets its own empty child list in kids_, addressed by index so that it stays
  // reachable as kids_ grows.
  std::uint32_t add_container(Container c, NodeKind kind) {
    std::uint32_t n = add(kind);
    nodes_[n].kids = static_cast<std::uint32_t>(kids_.size());
    kids_.emplace_back();
    (void)c;
    return n;
  }
  std::uint32_t add_container(Container c) {
    // Entry k is the node kind for the Container whose value is k.
    static constexpr NodeKind kinds[] = {NodeKind::List, NodeKind::Tuple, NodeKind::Dict,
                                         NodeKind::Set};
    return add_container(c, kinds[static_cast<int>(c)]);
  }
  std::vector<std::uint32_t>& kids_of(std::uint32_t node, NodeKind want, const char* op) {
    if (nodes_[node].kind != want) fail(std::string(op) + " on a value of another kind");
    return kids_[nodes_[node].kids];
  }
  // Moves every stack entry from position from upwards into the new container, in order, and
  // leaves the container in their place. For example, with from = 2 and stack [a b c d], a dict
  // gets children [c d] (so c maps to d) and the stack becomes [a b dict].
  void gather(Container c, std::size_t from) {
    if (c == Container::Dict && (stack_.size() - from) % 2) fail("odd number of dict items");
    std::uint32_t n = add_container(c);
    kids_[nodes_[n].kids].assign(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    stack_.resize(from);
    stack_.push_back(n);
  }
  // After the mark is taken, the target container must sit just below it at stack_[m - 1], above
  // the enclosing mark. All entries above the mark are appended to its children and dropped from
  // the stack.
  void extend(NodeKind want, const char* op) {
    std::size_t m = take_mark();
    if (m <= floor()) underflow();
    if (want == NodeKind::Dict && (stack_.size() - m) % 2) fail("odd number of dict items");
    auto& kids = kids_of(stack_[m - 1], want, op);
    kids.insert(kids.end(), stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
  }

  // Builds nested Values depth-first. A container reached by two paths is built twice and charged
  // twice. One reached again while it is still being built has converting set and is refused.
  base::Value convert(std::uint32_t id, int depth) {
    if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    const Node& n = nodes_[id];
    // Texts are charged by their length instead of the flat kValue that every other node pays.
    if (n.kind == NodeKind::Text) {
      budget_.spend(Budget::text(n.text.size()));
      return base::Value(std::string(n.text));
    }
    budget_.spend(Budget::kValue);
    switch (n.kind) {
      case NodeKind::None: return base::Value();
      case NodeKind::Bool: return base::Value(n.i != 0);
      case NodeKind::Int: return base::Value(n.i);
      case NodeKind::Real: return base::Value(n.d);
      case NodeKind::Complex: return base::Value(std::complex<double>(n.d, n.d2));
      case NodeKind::Unsupported:
      case NodeKind::Callable:
        return base::Value(std::make_shared<Unsupported>(n.text.data()));
      case NodeKind::Plain:
        budget_.spend(Budget::text(static_cast<std::size_t>(n.d)));
        return plains_[static_cast<std::size_t>(n.i)];
      default: break;
    }
    // Only containers get here. The flag stays set while the children are converted and is cleared
    // after, so only a path leading back to a node still being built fails.
    if (n.converting) fail("a structure that contains itself is not supported");
    nodes_[id].converting = true;
    const NodeKind kind = n.kind;
    const std::vector<std::uint32_t>& kids = kids_[n.kids];
    base::Value out;
    try {
      if (kind == NodeKind::Dict) {
        base::Dict d;
        // setitem adds two children, and gather and extend refuse an odd count, so a Dict's
        // children always pair up.
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
          base::Value key = convert(kids[i], depth + 1);
          d.set(std::move(key), convert(kids[i + 1], depth + 1));
        }
        out = base::Value(std::move(d));
      } else if (kind == NodeKind::Set || kind == NodeKind::FrozenSet) {
        base::Set s;
        for (std::uint32_t k : kids) s.add(convert(k, depth + 1));
        if (kind == NodeKind::FrozenSet) s.freeze();
        out = base::Value(std::move(s));
      } else {
        std::vector<base::Value> items;
        items.reserve(kids.size());
        for (std::uint32_t k : kids) items.push_back(convert(k, depth + 1));
        out = kind == NodeKind::List ? base::Value(base::List(std::move(items)))
                                     : base::Value(base::Tuple(std::move(items)));
      }
    } catch (const base::TypeError& e) {
      // A TypeError raised while inserting into the Dict or Set becomes a load failure with the
      // same message.
      fail(e.message());
    }
    nodes_[id].converting = false;
    return out;
  }

  Budget& budget_;
  std::vector<Node> nodes_;
  std::vector<std::vector<std::uint32_t>> kids_;
  std::vector<std::uint32_t> stack_;
  std::deque<std::string> owned_;  // decoded texts of the older opcodes
  std::vector<base::Value> plains_;  // the values of Plain nodes
  Marks<> marks_;
  Memo<std::uint32_t> memo_;
};

}  // namespace

// parse drives the builder through the whole stream and returns the root. The graph is converted
// only afterwards, so the budget counts each copy of a shared container.
base::Value load_graph(std::string_view data, Budget& budget) {
  Input in(data);
  GraphBuilder b(budget);
  std::uint32_t root = parse(in, b);
  return b.convert(root);
}

}  // namespace korvendal::pickle::detail
