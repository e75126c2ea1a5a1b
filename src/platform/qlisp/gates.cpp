#include "platform/qlisp/gates.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/qlisp/matrix_detail.hpp"

namespace platform::qlisp {

using base::Value;
using detail::Complex;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr Complex kI{0.0, 1.0};
const double kR = 1.0 / std::numbers::sqrt2;

// A gate's matrix: 2 x 2 or 4 x 4 row-major, from its arguments.
using Gate1 = std::array<Complex, 4>;
using Gate2 = std::array<Complex, 16>;

Gate1 u3(double t, double p, double l) {
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  return {c, -std::polar(1.0, l) * s, std::polar(1.0, p) * s, std::polar(1.0, p + l) * c};
}

enum class Shape : std::uint8_t { One, Two, Identity1, IdentityAny };

struct Row {
  std::string_view name;
  int nargs;
  Shape shape;
  Gate1 (*one)(const double* a) = nullptr;
  Gate2 (*two)(const double* a) = nullptr;
};

Gate2 cz(const double*) {
  Gate2 g{};
  g[0] = g[5] = g[10] = 1.0;
  g[15] = -1.0;
  return g;
}

Gate2 fsim(const double* a) {
  Gate2 g{};
  const double c = std::cos(a[0]), s = std::sin(a[0]);
  g[0] = 1.0;
  g[5] = c;
  g[6] = -kI * s;
  g[9] = -kI * s;
  g[10] = c;
  g[15] = std::polar(1.0, -a[1]);
  return g;
}

// One table row per gate name.
const Row kGates[] = {
    {"U", 3, Shape::One, [](const double* a) { return u3(a[0], a[1], a[2]); }},
    {"u3", 3, Shape::One, [](const double* a) { return u3(a[0], a[1], a[2]); }},
    {"u2", 2, Shape::One, [](const double* a) { return u3(kPi / 2, a[0], a[1]); }},
    {"u1", 1, Shape::One, [](const double* a) { return Gate1{1.0, 0.0, 0.0, std::polar(1.0, a[0])}; }},
    {"Rz", 1, Shape::One,
     [](const double* a) { return Gate1{std::polar(1.0, -a[0] / 2), 0.0, 0.0, std::polar(1.0, a[0] / 2)}; }},
    {"Rx", 1, Shape::One,
     [](const double* a) {
       const double c = std::cos(a[0] / 2), s = std::sin(a[0] / 2);
       return Gate1{c, -kI * s, -kI * s, c};
     }},
    {"Ry", 1, Shape::One,
     [](const double* a) {
       const double c = std::cos(a[0] / 2), s = std::sin(a[0] / 2);
       return Gate1{c, -s, s, c};
     }},
    {"I", 0, Shape::One, [](const double*) { return Gate1{1.0, 0.0, 0.0, 1.0}; }},
    {"X", 0, Shape::One, [](const double*) { return Gate1{0.0, 1.0, 1.0, 0.0}; }},
    {"Y", 0, Shape::One, [](const double*) { return Gate1{0.0, -kI, kI, 0.0}; }},
    {"Z", 0, Shape::One, [](const double*) { return Gate1{1.0, 0.0, 0.0, -1.0}; }},
    {"H", 0, Shape::One, [](const double*) { return Gate1{kR, kR, kR, -kR}; }},
    {"S", 0, Shape::One, [](const double*) { return Gate1{1.0, 0.0, 0.0, kI}; }},
    {"-S", 0, Shape::One, [](const double*) { return Gate1{1.0, 0.0, 0.0, -kI}; }},
    {"T", 0, Shape::One, [](const double*) { return Gate1{1.0, 0.0, 0.0, std::polar(1.0, kPi / 4)}; }},
    {"-T", 0, Shape::One, [](const double*) { return Gate1{1.0, 0.0, 0.0, std::polar(1.0, -kPi / 4)}; }},
    {"X/2", 0, Shape::One, [](const double*) { return Gate1{kR, -kI * kR, -kI * kR, kR}; }},
    {"-X/2", 0, Shape::One, [](const double*) { return Gate1{kR, kI * kR, kI * kR, kR}; }},
    {"Y/2", 0, Shape::One, [](const double*) { return Gate1{kR, -kR, kR, kR}; }},
    {"-Y/2", 0, Shape::One, [](const double*) { return Gate1{kR, kR, -kR, kR}; }},
    {"CZ", 0, Shape::Two, nullptr, cz},
    {"fSim", 2, Shape::Two, nullptr, fsim},
    {"Delay", 1, Shape::Identity1},
    {"Barrier", 0, Shape::IdentityAny},
};

const Row* find_gate(std::string_view name) {
  // A linear scan of short names, the most frequent ("U", "Delay") first.
  static const auto order = [] {
    std::vector<const Row*> rows;
    for (const char* first : {"U", "Delay"})
      for (const Row& r : kGates)
        if (r.name == first) rows.push_back(&r);
    for (const Row& r : kGates)
      if (r.name != "U" && r.name != "Delay") rows.push_back(&r);
    return rows;
  }();
  for (const Row* r : order)
    if (r->name == name) return r;
  return nullptr;
}

struct Op {
  const Row* row;
  double args[3];
  int q[2];
};

[[noreturn]] void bad(std::size_t i, const std::string& what) {
  throw base::ValueError("seq2mat: statement " + std::to_string(i) + " " + what);
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Collects a statement's targets: in range, each once.
class Targets {
 public:
  // `target_text()` names the whole target in an error.
  template <class Text>
  void add(std::int64_t q, std::size_t i, const Text& target_text) {
    if (q < 0 || q >= kMaxQubits)
      bad(i, "targets qubit " + std::to_string(q) + "; indices run from 0 to " + std::to_string(kMaxQubits - 1));
    if (seen_ & (1u << q)) bad(i, "names a qubit twice in its target " + target_text());
    seen_ |= 1u << q;
    q_[count_++] = static_cast<int>(q);
  }
  std::size_t count() const { return count_; }
  int operator[](std::size_t k) const { return q_[k]; }
  int highest() const {
    int h = 0;
    for (std::size_t k = 0; k < count_; ++k) h = std::max(h, q_[k]);
    return h;
  }

 private:
  unsigned seen_ = 0;
  int q_[kMaxQubits] = {};
  std::size_t count_ = 0;
};

// The op of a statement whose parts are read; `row` is find_gate(name).
Op make_op(const Row* row, std::string_view name, const double* args, std::size_t argc, const Targets& targets,
           std::size_t i, int& nqubits) {
  Op op{row, {0, 0, 0}, {0, 0}};
  if (op.row == nullptr) bad(i, "names the unknown gate " + base::repr_text(name));
  if (argc != static_cast<std::size_t>(op.row->nargs))
    bad(i, "gives gate " + base::repr_text(name) + " " + std::to_string(argc) + " arguments; it takes " +
               std::to_string(op.row->nargs));
  for (std::size_t k = 0; k < argc; ++k) op.args[k] = args[k];
  const std::size_t want = op.row->shape == Shape::Two ? 2 : op.row->shape == Shape::IdentityAny ? 0 : 1;
  if (want != 0 && targets.count() != want)
    bad(i, "gives gate " + base::repr_text(name) + " " + plural(targets.count(), "target") + "; it acts on " +
               plural(want, "qubit"));
  if (targets.count() == 0) bad(i, "gives gate " + base::repr_text(name) + " no target");
  nqubits = std::max(nqubits, targets.highest() + 1);
  if (want >= 1) op.q[0] = targets[0];
  if (want == 2) op.q[1] = targets[1];
  return op;
}

std::int64_t read_index(const Value& v, std::size_t i) {
  if (!v.is_int())
    throw base::TypeError("seq2mat: statement " + std::to_string(i) + " targets " + v.repr() +
                          "; a target must be a qubit index or a tuple of indices");
  return v.as_int();
}

Op parse(const Value& st, std::size_t i, int& nqubits) {
  if (!st.is_sequence() || st.items().size() != 2)
    bad(i, "must be a pair (instruction, target), not " + st.repr());
  const Value& ins = st.items()[0];
  const Value& tgt = st.items()[1];
  std::string_view name;
  const Value* args = nullptr;
  std::size_t nargs = 0;
  if (ins.is_text()) {
    name = ins.as_text();
  } else if (ins.is_sequence() && !ins.items().empty() && ins.items()[0].is_text()) {
    name = ins.items()[0].as_text();
    args = ins.items().data() + 1;
    nargs = ins.items().size() - 1;
  } else {
    bad(i, "has no gate name: " + ins.repr());
  }
  double values[3] = {0, 0, 0};
  for (std::size_t k = 0; k < nargs && k < 3; ++k) {
    if (!args[k].is_real_like())
      throw base::TypeError("seq2mat: argument " + std::to_string(k + 1) + " of gate " + base::repr_text(name) +
                            " in statement " + std::to_string(i) + " must be a number, not " +
                            args[k].type_name() + " " + args[k].repr());
    values[k] = args[k].to_real();
  }
  Targets targets;
  if (tgt.is_sequence()) {
    for (const Value& v : tgt.items()) targets.add(read_index(v, i), i, [&] { return tgt.repr(); });
  } else {
    targets.add(read_index(tgt, i), i, [&] { return tgt.repr(); });
  }
  return make_op(find_gate(name), name, values, nargs, targets, i, nqubits);
}

std::string targets_text(std::span<const std::int64_t> t) {
  if (t.size() == 1) return std::to_string(t[0]);
  base::Tuple tuple(t.begin(), t.end());
  return Value(std::move(tuple)).repr();
}

// m <- g m, g acting on qubit q of n (m is d x d row-major).
void apply1(std::vector<Complex>& m, std::size_t d, int n, int q, const Gate1& g) {
  const std::size_t stride = std::size_t{1} << (n - 1 - q);
  for (std::size_t i = 0; i < d; ++i) {
    if (i & stride) continue;
    Complex* r0 = m.data() + i * d;
    Complex* r1 = m.data() + (i | stride) * d;
    for (std::size_t c = 0; c < d; ++c) {
      const Complex a = r0[c], b = r1[c];
      r0[c] = g[0] * a + g[1] * b;
      r1[c] = g[2] * a + g[3] * b;
    }
  }
}

// m <- g m, g acting on qubits (q0, q1) with q0 its leading factor.
void apply2(std::vector<Complex>& m, std::size_t d, int n, int q0, int q1, const Gate2& g) {
  const std::size_t b0 = std::size_t{1} << (n - 1 - q0);
  const std::size_t b1 = std::size_t{1} << (n - 1 - q1);
  for (std::size_t i = 0; i < d; ++i) {
    if (i & (b0 | b1)) continue;
    Complex* rows[4] = {m.data() + i * d, m.data() + (i | b1) * d, m.data() + (i | b0) * d,
                        m.data() + (i | b0 | b1) * d};
    for (std::size_t c = 0; c < d; ++c) {
      const Complex v[4] = {rows[0][c], rows[1][c], rows[2][c], rows[3][c]};
      for (int t = 0; t < 4; ++t)
        rows[t][c] = g[4 * t] * v[0] + g[4 * t + 1] * v[1] + g[4 * t + 2] * v[2] + g[4 * t + 3] * v[3];
    }
  }
}

}  // namespace

namespace {

// Two doubles side by side: a complex number (re, im), or one factor of
// a complex product held the way evaluate_one_qubit multiplies.
using Pair = double __attribute__((vector_size(16)));

// A gate's matrix as evaluate_one_qubit multiplies by it: entry k as
// (re, re) and (-im, im), so that g[k] z = re (zr, zi) + (-im, im) (zi, zr)
// = (re zr - im zi, re zi + im zr), the complex product to the bit.
struct Split {
  Pair re[4];
  Pair im[4];
};

Split split(const Gate1& g) {
  Split s;
  for (int k = 0; k < 4; ++k) {
    s.re[k] = Pair{g[k].real(), g[k].real()};
    s.im[k] = Pair{-g[k].imag(), g[k].imag()};
  }
  return s;
}

// Single-qubit matrices of one list, kept by gate and arguments: a long
// sequence repeats few distinct gates (the 24 Cliffords of a benchmark), and
// their sines and cosines cost more than the products. Open addressing over
// 64 slots; a list of more distinct gates than half of them computes the
// rest directly.
class OneQubitMatrices {
 public:
  const Gate1& get(const Op& op) { return entry(op).m; }
  const Gate1& get(const Op& op, const Split*& s) {
    const Entry& e = entry(op);
    s = &e.s;
    return e.m;
  }

 private:
  struct Entry {
    Gate1 m;
    Split s;
  };
  const Entry& entry(const Op& op) {
    std::uint64_t bits[3];
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(op.row);
    for (int k = 0; k < 3; ++k) {
      bits[k] = std::bit_cast<std::uint64_t>(op.args[k]);
      h = (h ^ bits[k]) * 0x9E3779B97F4A7C15ull;
    }
    for (std::size_t s = h >> 58;; s = (s + 1) & (kSlots - 1)) {
      Key& key = keys_[s];
      if (key.row == op.row && key.bits[0] == bits[0] && key.bits[1] == bits[1] && key.bits[2] == bits[2])
        return entries_[s];
      if (key.row != nullptr) continue;
      if (used_ * 2 >= kSlots) break;
      ++used_;
      key = Key{op.row, {bits[0], bits[1], bits[2]}};
      return fill(entries_[s], op);
    }
    return fill(spare_, op);
  }
  static const Entry& fill(Entry& e, const Op& op) {
    e.m = op.row->one(op.args);
    e.s = split(e.m);
    return e;
  }

  static constexpr std::size_t kSlots = 64;
  // The keys apart from the entries, so that a probe reads one line.
  struct Key {
    const Row* row = nullptr;
    std::uint64_t bits[3] = {0, 0, 0};
  };
  Key keys_[kSlots];
  Entry entries_[kSlots];  // written with their key
  std::size_t used_ = 0;
  Entry spare_;
};

// m <- g m for the 2 x 2 matrix m: apply1 on one qubit, the same products.
void apply1_one_qubit(Gate1& m, const Gate1& g) {
  for (std::size_t c = 0; c < 2; ++c) {
    const Complex a = m[c], b = m[2 + c];
    m[c] = g[0] * a + g[1] * b;
    m[2 + c] = g[2] * a + g[3] * b;
  }
}

// The product of a one-qubit list's matrices, m <- g m from the identity,
// with the same values to the bit as apply1_one_qubit: a complex product is
// (ac - bd, ad + bc) unless that gives no number, when the library's slower
// rule for infinities takes over. Done in pairs (see Split), each step keeps
// its four entries in registers; a step whose result holds a NaN anywhere
// (the only way the slower rule could have been taken) is done again
// through the complex products. `next(k)` gives the k-th of `count` gates as
// its matrix and its split form.
template <class Next>
base::Array one_qubit_product(std::size_t count, Next&& next) {
  Pair m0{1, 0}, m1{0, 0}, m2{0, 0}, m3{1, 0};
  const auto swap = [](Pair z) { return Pair{z[1], z[0]}; };
  for (std::size_t k = 0; k < count; ++k) {
    const auto [g, s] = next(k);
    const Pair w0 = swap(m0), w1 = swap(m1), w2 = swap(m2), w3 = swap(m3);
    // Column c: a = m[c], b = m[2 + c].
    const Pair n0 = (s->re[0] * m0 + s->im[0] * w0) + (s->re[1] * m2 + s->im[1] * w2);
    const Pair n2 = (s->re[2] * m0 + s->im[2] * w0) + (s->re[3] * m2 + s->im[3] * w2);
    const Pair n1 = (s->re[0] * m1 + s->im[0] * w1) + (s->re[1] * m3 + s->im[1] * w3);
    const Pair n3 = (s->re[2] * m1 + s->im[2] * w1) + (s->re[3] * m3 + s->im[3] * w3);
    const Pair all = (n0 + n1) + (n2 + n3);
    if (std::isnan(all[0] + all[1])) [[unlikely]] {
      Gate1 m{Complex(m0[0], m0[1]), Complex(m1[0], m1[1]), Complex(m2[0], m2[1]), Complex(m3[0], m3[1])};
      apply1_one_qubit(m, *g);
      m0 = Pair{m[0].real(), m[0].imag()}, m1 = Pair{m[1].real(), m[1].imag()};
      m2 = Pair{m[2].real(), m[2].imag()}, m3 = Pair{m[3].real(), m[3].imag()};
      continue;
    }
    m0 = n0, m1 = n1, m2 = n2, m3 = n3;
  }
  return base::Array::complex(
      {Complex(m0[0], m0[1]), Complex(m1[0], m1[1]), Complex(m2[0], m2[1]), Complex(m3[0], m3[1])}, {2, 2});
}

base::Array evaluate_one_qubit(const std::vector<Op>& ops) {
  struct Step {
    const Gate1* g;
    const Split* s;
  };
  if (ops.size() > 32) {
    const auto cache = std::make_unique<OneQubitMatrices>();
    return one_qubit_product(ops.size(), [&](std::size_t k) {
      Step step;
      step.g = &cache->get(ops[k], step.s);
      return step;
    });
  }
  Gate1 own;
  Split own_split;
  return one_qubit_product(ops.size(), [&](std::size_t k) {
    own = ops[k].row->one(ops[k].args);
    own_split = split(own);
    return Step{&own, &own_split};
  });
}

// `ops` holds only gates that act (no Delay or Barrier).
base::Array evaluate(const std::vector<Op>& ops, int n) {
  if (n == 1) return evaluate_one_qubit(ops);
  const std::size_t d = std::size_t{1} << n;
  std::vector<Complex> m(d * d);
  for (std::size_t i = 0; i < d; ++i) m[i * d + i] = 1.0;
  // Short lists (the fits' models) compute their few matrices directly.
  const auto cache = ops.size() > 32 ? std::make_unique<OneQubitMatrices>() : nullptr;
  for (const Op& op : ops) {
    switch (op.row->shape) {
      case Shape::One:
        apply1(m, d, n, op.q[0], cache ? cache->get(op) : op.row->one(op.args));
        break;
      case Shape::Two:
        apply2(m, d, n, op.q[0], op.q[1], op.row->two(op.args));
        break;
      case Shape::Identity1:
      case Shape::IdentityAny:
        break;
    }
  }
  return base::Array::complex(std::move(m), {d, d});
}

// Reads a viewed statement that is plainly well formed (a known gate with
// its number of arguments, on one or two distinct qubits in range, as many
// as it acts on) into `op`; Unplain for any other statement, which make_op
// then reads and names the fault of.
enum class Read : std::uint8_t { Unplain, Identity, Acts };
Read plain_op(const Row* row, const GateRef& g, Op& op, int& nqubits) {
  if (row == nullptr || g.argc != static_cast<std::size_t>(row->nargs)) return Read::Unplain;
  const std::size_t count = g.targets.size();
  if (count == 0 || count > 2) return Read::Unplain;
  const std::size_t want = row->shape == Shape::Two ? 2 : row->shape == Shape::IdentityAny ? count : 1;
  if (count != want) return Read::Unplain;
  const std::int64_t q0 = g.targets[0], q1 = g.targets[count - 1];
  if (q0 < 0 || q0 >= kMaxQubits || q1 < 0 || q1 >= kMaxQubits || (count == 2 && q0 == q1)) return Read::Unplain;
  nqubits = std::max(nqubits, static_cast<int>(std::max(q0, q1)) + 1);
  if (row->shape == Shape::Identity1 || row->shape == Shape::IdentityAny) return Read::Identity;
  op.row = row;
  for (std::size_t k = 0; k < 3; ++k) op.args[k] = k < g.argc ? g.args[k] : 0.0;
  op.q[0] = static_cast<int>(q0);
  op.q[1] = row->shape == Shape::Two ? static_cast<int>(q1) : 0;
  return Read::Acts;
}

bool acts(const Op& op) { return op.row->shape == Shape::One || op.row->shape == Shape::Two; }

// Reads viewed statement i (of gate row `row`) into `op`: false for one that
// acts as the identity. The errors of make_op.
bool read_view(const Row* row, const GateRef& g, std::size_t i, Op& op, int& nqubits) {
  switch (plain_op(row, g, op, nqubits)) {
    case Read::Acts:
      return true;
    case Read::Identity:
      return false;
    case Read::Unplain:
      break;
  }
  Targets targets;
  for (std::int64_t q : g.targets) targets.add(q, i, [&] { return targets_text(g.targets); });
  op = make_op(row, g.name, g.args.data(), g.argc, targets, i, nqubits);
  return acts(op);
}

}  // namespace

base::Array seq2mat(const Value& seq) {
  if (!seq.is_sequence())
    throw base::TypeError("seq2mat: a statement list must be a list, not " + seq.type_name());
  const auto& items = seq.items();
  std::vector<Op> ops;
  ops.reserve(items.size());
  int n = 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Op op = parse(items[i], i, n);
    if (acts(op)) ops.push_back(op);
  }
  return evaluate(ops, n);
}

base::Array seq2mat(std::span<const GateRef> seq) {
  std::vector<Op> ops;
  ops.reserve(seq.size());
  int n = 1;
  // A list names few gates, mostly by the same views again (a gate and a
  // delay in turn): the rows of the last two names looked up serve while
  // the view is the same.
  struct Seen {
    const char* data = nullptr;
    std::size_t size = 0;
    const Row* row = nullptr;
  } seen[2];
  Op op;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const GateRef& g = seq[i];
    const Row* row;
    if (seen[0].row && seen[0].data == g.name.data() && seen[0].size == g.name.size()) {
      row = seen[0].row;
    } else if (seen[1].row && seen[1].data == g.name.data() && seen[1].size == g.name.size()) {
      row = seen[1].row;
    } else {
      row = find_gate(g.name);
      seen[1] = seen[0];
      seen[0] = {g.name.data(), g.name.size(), row};
    }
    if (read_view(row, g, i, op, n)) ops.push_back(op);
  }
  return evaluate(ops, n);
}

base::Array seq2mat(std::span<const GateRef> gates, std::span<const std::uint32_t> order) {
  // Each distinct statement is read once, where the list first names it (so
  // that an error names the same position as in the list written out), and a
  // one-qubit gate's matrix is made then.
  enum : std::uint8_t { kUnread, kIdentity, kActs };
  struct Entry {
    Gate1 m;
    Split s;
  };
  std::vector<std::uint8_t> state(gates.size(), kUnread);
  std::vector<Op> ops(gates.size());
  std::vector<Entry> matrices(gates.size());
  // The views of the gates that act, in list order.
  std::vector<std::uint32_t> acting(order.size());
  std::size_t count = 0;
  int n = 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t k = order[i];
    if (k >= gates.size())
      throw base::IndexError("seq2mat: statement " + std::to_string(i) + " is view " + std::to_string(k) + " of " +
                             std::to_string(gates.size()));
    if (state[k] == kUnread) [[unlikely]] {
      state[k] = read_view(find_gate(gates[k].name), gates[k], i, ops[k], n) ? kActs : kIdentity;
      if (state[k] == kActs && ops[k].row->shape == Shape::One) {
        matrices[k].m = ops[k].row->one(ops[k].args);
        matrices[k].s = split(matrices[k].m);
      }
    }
    acting[count] = k;
    count += state[k] == kActs;
  }
  if (n > 1) {
    std::vector<Op> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) list.push_back(ops[acting[i]]);
    return evaluate(list, n);
  }
  struct Step {
    const Gate1* g;
    const Split* s;
  };
  return one_qubit_product(count, [&](std::size_t i) {
    const Entry& e = matrices[acting[i]];
    return Step{&e.m, &e.s};
  });
}

base::Array u3_matrix(double theta, double phi, double lambda) {
  const Gate1 g = u3(theta, phi, lambda);
  return base::Array::complex({g.begin(), g.end()}, {2, 2});
}

std::array<double, 4> Unitary2Angles(const base::Array& U) {
  const detail::Matrix m = detail::to_square(U, "Unitary2Angles: the unitary");
  if (m.rows() != 2)
    throw base::ValueError("Unitary2Angles: the unitary must be 2 x 2, not " + detail::shape_text(U));
  const Complex u00 = m(0, 0), u01 = m(0, 1), u10 = m(1, 0), u11 = m(1, 1);
  // c and s from the columns' magnitudes: robust for a unitary of any scale.
  const double c = (std::abs(u00) + std::abs(u11)) / 2, s = (std::abs(u10) + std::abs(u01)) / 2;
  const double theta = 2 * std::atan2(s, c);
  const double tiny = 1e-12 * std::max(c, s);
  double delta, phi, lambda;
  if (s <= tiny) {  // diagonal: only phi + lambda is defined
    delta = std::arg(u00);
    phi = 0;
    lambda = std::arg(u11) - delta;
  } else if (c <= tiny) {  // anti-diagonal: only phi - lambda is defined
    lambda = 0;
    delta = std::arg(-u01);
    phi = std::arg(u10) - delta;
  } else {
    delta = std::arg(u00);
    phi = std::arg(u10) - delta;
    lambda = std::arg(-u01) - delta;
  }
  auto wrap = [](double a) { return std::remainder(a, 2 * kPi); };
  return {theta, wrap(phi), wrap(lambda), wrap(delta)};
}

}  // namespace platform::qlisp
