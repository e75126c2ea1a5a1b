/*
 * Turns an expression text into a waveform node by recursive descent: expr reads shifts, sum reads
 * + and -, product reads * and /, unary reads signs, and atom reads parentheses, numbers, names
 * and calls. Each level hands back an Operand that is either a number or a waveform node. Numbers
 * are folded at once with base::numeric. Waveforms are wrapped in nodes made by the detail make_*
 * functions or the public shape functions. Two counts bound the stack: nesting_ counts open
 * parentheses and calls in the text through the Nesting guard, and each Operand's depth counts
 * node levels in the waveform being built. wave_eval checks the length, then memoises parses of
 * texts of at most 4096 characters.
 */
#include "platform/waveforms/waveform_parser.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <charconv>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "base/lru_memo.hpp"
#include "base/numeric.hpp"
#include "platform/waveforms/waveform_detail.hpp"

namespace platform::waveforms {

namespace {

using base::Value;
using detail::NodeList;
using detail::NodePtr;

// A value met while parsing: a number (or None), or a waveform.
struct Operand {
  // Index 0 holds a Value and index 1 holds a node; is_wave, number and wave rely on that order.
  std::variant<Value, NodePtr> v;
  // Levels of operators and calls in a waveform (0 for a number).
  std::size_t depth = 0;
  bool is_wave() const { return v.index() == 1; }
  const Value& number() const { return std::get<0>(v); }
  const NodePtr& wave() const { return std::get<1>(v); }
  // Gives the operand's kind for error messages: "Waveform" for a node, otherwise the Value's own
  // type name.
  std::string type_name() const { return is_wave() ? "Waveform" : number().type_name(); }
};

// A parameter with no fallback is required; call() reports it missing when no argument fills it.
struct Param {
  const char* name;
  std::optional<Value> fallback;  // absent: required
};

// The order of params is the positional order, and build() reads its values by these positions.
struct Function {
  const char* name;
  std::vector<Param> params;
};

// Searched by name in call(). Each entry's parameter order must match the a[k] indices in build():
// for example, coshPulse's width, plateau and eps arrive there as a[0], a[1] and a[2].
const std::vector<Function>& functions() {
  static const std::vector<Function> table = {
      {"square", {{"width", {}}, {"edge", Value(0)}}},
      {"cosPulse", {{"width", {}}, {"plateau", Value(0.0)}}},
      {"coshPulse", {{"width", {}}, {"plateau", Value(0.0)}, {"eps", Value(1.0)}}},
      {"gaussian", {{"width", {}}, {"plateau", Value(0.0)}}},
      {"step", {{"edge", Value(0)}}},
      {"zero", {}},
      {"cos", {{"w", {}}, {"phi", Value(0)}}},
      {"sin", {{"w", {}}, {"phi", Value(0)}}},
      {"drag",
       {{"freq", {}}, {"width", {}}, {"plateau", {}}, {"delta", {}}, {"block_freq", {}}, {"phase", {}}, {"start", {}}}},
      {"clip", {{"w", {}}, {"start", {}}, {"stop", {}}}},
      {"diff", {{"w", {}}}},
  };
  return table;
}

// Holds only a view of the text, so the text must outlive the parser. pos_ is never reset, so a
// Parser reads its text once.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Everything after the expression except whitespace is an error. A text that is only a number is
  // rejected, and that error points at column 1.
  NodePtr parse() {
    Operand r = expr();
    skip();
    if (pos_ < s_.size()) fail("unexpected '" + std::string(1, s_[pos_]) + "'");
    if (!r.is_wave()) fail_at("the expression is a number, not a waveform", 0);
    return r.wave();
  }

 private:
  // Turns the 0-based position into a 1-based column, so at = 0 is reported as "column 1".
  [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
    throw base::ValueError("wave_eval: " + what + " at column " + std::to_string(at + 1));
  }
  [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }
  // Raises a TypeError, not a ValueError, and names both operands' kinds in the message.
  [[noreturn]] void type_error(const char* op, const Operand& a, const Operand& b, std::size_t at) const {
    throw base::TypeError("wave_eval: unsupported operand type(s) for " + std::string(op) + ": '" + a.type_name() +
                          "' and '" + b.type_name() + "' at column " + std::to_string(at + 1));
  }

  // Only space, tab, newline and carriage return are skipped; any other character stops the scan
  // and is met by the grammar.
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Skips whitespace first, so every token may follow spaces. substr clamps at the end of the
  // text, so near the end a longer op simply fails to match.
  bool peek(std::string_view op) {
    skip();
    return s_.substr(pos_, op.size()) == op;
  }
  bool take(std::string_view op) {
    if (!peek(op)) return false;
    pos_ += op.size();
    return true;
  }
  void expect(char c) {
    skip();
    if (pos_ >= s_.size()) fail(std::string("expected '") + c + "', found the end");
    if (s_[pos_] != c) fail(std::string("expected '") + c + "', found '" + s_[pos_] + "'");
    ++pos_;
  }

  // Used both for text nesting (Nesting) and for waveform depth (made, sum, call).
  [[noreturn]] void too_deep(std::size_t at) const {
    fail_at("expression nested deeper than " + std::to_string(kMaxDepth) + " levels", at);
  }

  // One level of parentheses or of a call's arguments: the parser's own
  // recursion, bounded so that no text can exhaust the stack.
  struct Nesting {
    // Counts up before checking, so with kMaxDepth = 200 the 201st open level is the one that
    // fails.
    Nesting(Parser& p, std::size_t at) : p_(p) {
      if (++p_.nesting_ > kMaxDepth) p_.too_deep(at);
    }
    // Brings the count back down when the parenthesis or call is left, including when an exception
    // is thrown.
    ~Nesting() { --p_.nesting_; }
    Parser& p_;
  };

  // A waveform made by an operator or a call over `children`: one level
  // deeper than the deepest of them. Chains of operators are parsed in
  // loops, but the waveform they build nests one node per operator, and
  // evaluating, printing and freeing it recurse through that nesting; so
  // each level counts against the same limit as parentheses.
  Operand made(NodePtr node, std::initializer_list<const Operand*> children, std::size_t at) const {
    // Example: children of depth 3 and 5 give a node of depth 6; a child already at kMaxDepth
    // makes the new node fail.
    std::size_t depth = 0;
    for (const Operand* c : children) depth = std::max(depth, c->depth);
    if (depth + 1 > kMaxDepth) too_deep(at);
    return Operand{std::move(node), depth + 1};
  }

  // Shifts bind loosest and chain to the left: "a >> 1 >> 2" becomes (a >> 1) >> 2, one shift node
  // per operator.
  Operand expr() {
    Operand left = sum();
    for (;;) {
      // Skips whitespace before recording, so the error column points at the operator itself and
      // not at the blanks before it.
      const std::size_t at = (skip(), pos_);
      bool later;
      if (take(">>")) {
        later = true;
      } else if (take("<<")) {
        later = false;
      } else {
        return left;
      }
      Operand right = sum();
      // Only a waveform can be shifted, and only by a real-like number. None, a waveform on the
      // right or a number on the left is a TypeError.
      if (!left.is_wave() || right.is_wave() || !right.number().is_real_like())
        type_error(later ? ">>" : "<<", left, right, at);
      left = made(detail::make_shifted(left.wave(), right.number(), later), {&left}, at);
    }
  }

  // Collects every term of a + / - chain first, then folds numbers or builds one flat sum node, so
  // a long chain adds only one level.
  Operand sum() {
    struct Part {
      Operand op;
      bool minus;
      std::size_t at;
    };
    std::vector<Part> parts;
    parts.push_back({product(), false, 0});
    for (;;) {
      const std::size_t at = (skip(), pos_);
      if (peek(">>") || peek("<<")) break;
      bool minus;
      if (take("+")) {
        minus = false;
      } else if (take("-")) {
        minus = true;
      } else {
        break;
      }
      parts.push_back({product(), minus, at});
    }
    // A lone term passes through unchanged, with no sum node and no added depth.
    if (parts.size() == 1) return std::move(parts.front().op);
    // Left to right, as Python would: numbers fold; waveforms gather into
    // one flat sum; a mixture is a TypeError at the first offending sign.
    bool wave = parts.front().op.is_wave();
    for (std::size_t k = 1; k < parts.size(); ++k) {
      // Every term must be the same kind as the first. For example, "1 + square(2)" fails at the
      // '+' with 'int' and 'Waveform'.
      if (parts[k].op.is_wave() != wave) type_error(parts[k].minus ? "-" : "+", parts[k - 1].op, parts[k].op, parts[k].at);
    }
    if (!wave) {
      Value acc = parts.front().op.number();
      for (std::size_t k = 1; k < parts.size(); ++k) {
        const Value& x = parts[k].op.number();
        // None can't be added. The error names the previous term and this one, at this term's
        // sign.
        if (acc.is_none() || x.is_none()) type_error(parts[k].minus ? "-" : "+", parts[k - 1].op, parts[k].op, parts[k].at);
        // Folds left to right: "1 - 2.5 + 3" is add(sub(1, 2.5), 3).
        acc = parts[k].minus ? base::numeric::sub(acc, x) : base::numeric::add(acc, x);
      }
      return Operand{acc};
    }
    NodeList terms;
    terms.reserve(parts.size());
    std::size_t depth = 0;
    for (auto& p : parts) {
      // A subtracted term is one level deeper (its negation).
      depth = std::max(depth, p.op.depth + (p.minus ? 1 : 0));
      if (depth + 1 > kMaxDepth) too_deep(p.at);
      terms.push_back(p.minus ? detail::make_neg(p.op.wave()) : p.op.wave());
    }
    return Operand{detail::make_sum(std::move(terms)), depth + 1};
  }

  // * and / bind tighter than + and -, and chain to the left; each step either folds two numbers
  // or wraps the waveform(s) in one new node.
  Operand product() {
    Operand left = unary();
    for (;;) {
      const std::size_t at = (skip(), pos_);
      // Checked before take("*"), so "a ** 2" gets its own message instead of being read as a
      // single '*' followed by a bad operand.
      if (peek("**")) fail("'**' is not supported");
      char op;
      if (take("*")) {
        op = '*';
      } else if (take("/")) {
        op = '/';
      } else {
        return left;
      }
      Operand right = unary();
      // The operator as a C string, for type_error.
      const char name[2] = {op, 0};
      const bool lw = left.is_wave(), rw = right.is_wave();
      // None or any other non-real number is rejected on either side before the cases below.
      if ((!lw && !left.number().is_real_like()) || (!rw && !right.number().is_real_like()))
        type_error(name, left, right, at);
      if (op == '*') {
        if (lw && rw) {
          // Waveform times waveform is a product node, one level deeper than the deeper of the
          // two.
          left = made(detail::make_product(left.wave(), right.wave()), {&left, &right}, at);
        } else if (lw) {
          left = made(detail::make_scaled(right.number(), left.wave()), {&left}, at);
        } else if (rw) {
          left = made(detail::make_scaled(left.number(), right.wave()), {&right}, at);
        } else {
          left.v = base::numeric::mul(left.number(), right.number());
        }
      } else {
        // Dividing by a waveform is a TypeError. Dividing a waveform by a number makes a divided
        // node, and two numbers fold with true division.
        if (rw) type_error(name, left, right, at);
        if (lw) {
          left = made(detail::make_divided(left.wave(), right.number()), {&left}, at);
        } else {
          left.v = base::numeric::truediv(left.number(), right.number());
        }
      }
    }
  }

  // Signs are gathered in a loop and applied from the innermost out, so a
  // long run of them needs no recursion.
  Operand unary() {
    // Each sign is stored with its column, so an error names the sign that failed.
    std::vector<std::pair<bool, std::size_t>> signs;  // (minus, column)
    for (;;) {
      skip();
      const std::size_t at = pos_;
      if (take("-")) {
        signs.emplace_back(true, at);
      } else if (take("+")) {
        signs.emplace_back(false, at);
      } else {
        break;
      }
    }
    Operand x = atom();
    // Applied from the sign nearest the atom outward. Each minus on a waveform adds a negation
    // node and a level ("--a" is two levels); on a number it folds. A plus only checks the kind
    // and leaves the operand and its depth unchanged.
    for (auto it = signs.rbegin(); it != signs.rend(); ++it) {
      const auto [minus, at] = *it;
      if (minus) {
        if (x.is_wave()) {
          x = made(detail::make_neg(x.wave()), {&x}, at);
          continue;
        }
        if (!x.number().is_real_like()) fail_at("bad operand type for unary -: '" + x.type_name() + "'", at);
        x.v = base::numeric::neg(x.number());
      } else if (!x.is_wave() && !x.number().is_real_like()) {
        fail_at("bad operand type for unary +: '" + x.type_name() + "'", at);
      }
    }
    return x;
  }

  // Parentheses add a text level but no node: the inner operand is returned with its own depth.
  Operand atom() {
    skip();
    if (pos_ >= s_.size()) fail("unexpected end of expression");
    const char c = s_[pos_];
    if (c == '(') {
      // The guard's lifetime covers only the parenthesised expression, so nesting_ drops again
      // after the ')'.
      Nesting n(*this, pos_);
      ++pos_;
      Operand x = expr();
      expect(')');
      return x;
    }
    // A leading '.' starts a number, so ".5" is read as 0.5.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Operand{number()};
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t at = pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
      const std::string name(s_.substr(at, pos_ - at));
      // A name followed by '(' is always a call, so "pi(1)" fails as an unknown function.
      if (peek("(")) return call(name, at);
      if (name == "pi") return Operand{Value(pi)};
      // None is a number-kind Operand holding an empty Value; later steps reject it with type
      // errors.
      if (name == "None") return Operand{Value()};
      fail_at("unknown name '" + name + "'", at);
    }
    fail("unexpected '" + std::string(1, c) + "'");
  }

  // Scans digits, an optional fraction and an optional exponent. The number is real when it has a
  // '.' or an exponent, as in Python: "1e5" is real and "15" is an integer.
  Value number() {
    const std::size_t at = pos_;
    bool real = false;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      // An exponent needs at least one digit: "1e" and "1e+" both fail, quoting the characters
      // read so far.
      if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
        real = true;
        pos_ = p;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else {
        fail_at("malformed number '" + std::string(s_.substr(at, p - at)) + "'", at);
      }
    }
    const std::string_view text = s_.substr(at, pos_ - at);
    if (text == ".") fail_at("malformed number '.'", at);
    // A number glued to a name fails and quotes one extra character: "2x" reports '2x', and
    // "12abc" reports '12a'.
    if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
      fail_at("malformed number '" + std::string(s_.substr(at, pos_ - at + 1)) + "'", at);
    if (real) {
      double d = 0.0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec == std::errc::result_out_of_range) {
        d = std::strtod(std::string(text).c_str(), nullptr);  // overflow to inf, underflow to 0 as Python does
      } else if (ec != std::errc() || p != text.data() + text.size()) {
        fail_at("malformed number '" + std::string(text) + "'", at);
      }
      return Value(d);
    }
    // Rejects "007" but allows "0" and "000", as Python does.
    if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string_view::npos)
      fail_at("leading zeros in an integer are not allowed", at);
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    // The text holds only digits here, so only overflow of std::int64_t can fail.
    if (ec != std::errc() || p != text.data() + text.size()) fail_at("integer '" + std::string(text) + "' is too large", at);
    return Value(i);
  }

  // Looks the name up in the table, then reads positional and keyword arguments into slots by
  // parameter position. It then fills gaps from fallbacks, checks each argument's kind and builds
  // the node. The Nesting guard covers the whole argument list.
  Operand call(const std::string& name, std::size_t at) {
    const Function* fn = nullptr;
    for (const auto& f : functions())
      if (name == f.name) fn = &f;
    if (!fn) fail_at("unknown function '" + name + "'", at);
    Nesting n(*this, at);
    expect('(');
    std::vector<std::optional<Operand>> args(fn->params.size());
    std::size_t positional = 0;
    bool keywords = false;
    skip();
    if (!take(")")) {
      for (;;) {
        skip();
        const std::size_t arg_at = pos_;
        // keyword argument: NAME '=' (but not '==')
        std::size_t p = pos_;
        while (p < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '_')) ++p;
        std::size_t q = p;
        while (q < s_.size() && s_[q] == ' ') ++q;
        // A keyword is a name not starting with a digit, then spaces only, then '=' but not "==".
        // So "width = 2" is a keyword, while "width\t= 2" and "width == 2" are read as positional
        // expressions.
        if (p > pos_ && !std::isdigit(static_cast<unsigned char>(s_[pos_])) && q < s_.size() && s_[q] == '=' &&
            !(q + 1 < s_.size() && s_[q + 1] == '=')) {
          const std::string key(s_.substr(pos_, p - pos_));
          pos_ = q + 1;
          std::size_t k = 0;
          while (k < fn->params.size() && key != fn->params[k].name) ++k;
          if (k == fn->params.size())
            fail_at(name + "() got an unexpected keyword argument '" + key + "'", arg_at);
          // Catches a keyword given twice and a keyword repeating a positional argument. Both take
          // the same slot in args.
          if (args[k]) fail_at(name + "() got multiple values for argument '" + key + "'", arg_at);
          args[k] = expr();
          keywords = true;
        } else {
          if (keywords) fail_at("positional argument follows keyword argument", arg_at);
          if (positional >= fn->params.size())
            fail_at(name + "() takes " + std::to_string(fn->params.size()) + " arguments at most", arg_at);
          args[positional++] = expr();
        }
        skip();
        // Allows a trailing comma, as in "square(2,)".
        if (take(",")) {
          skip();
          if (take(")")) break;
          continue;
        }
        expect(')');
        break;
      }
    }
    std::vector<Value> values;
    NodeList waves;
    std::size_t depth = 0;
    for (std::size_t k = 0; k < fn->params.size(); ++k) {
      const Param& param = fn->params[k];
      if (!args[k]) {
        // A missing required argument is reported at the column of the function's name.
        if (!param.fallback) fail_at(name + "() missing required argument '" + param.name + "'", at);
        values.push_back(*param.fallback);
        continue;
      }
      // Only the first parameter of clip and diff takes a waveform; every other argument must be a
      // number.
      const bool wants_wave = (name == "clip" || name == "diff") && k == 0;
      if (args[k]->is_wave() != wants_wave)
        fail_at(name + "() argument '" + param.name + "' must be " + (wants_wave ? "a waveform" : "a number") +
                    ", not " + args[k]->type_name(),
                at);
      if (wants_wave) {
        depth = std::max(depth, args[k]->depth);
        waves.push_back(args[k]->wave());
        // An empty Value keeps values aligned with parameter positions, so build() can read clip's
        // start and stop as a[1] and a[2].
        values.push_back(Value());
      } else {
        values.push_back(args[k]->number());
      }
    }
    // A call with no waveform argument has depth 1. Otherwise its depth is one more than its
    // deepest waveform argument.
    if (depth + 1 > kMaxDepth) too_deep(at);
    return Operand{build(name, values, waves), depth + 1};
  }

  // Dispatches on the name once the arguments are in table order. Any name not listed falls
  // through to diff, which call() only reaches with names from the table.
  NodePtr build(const std::string& name, const std::vector<Value>& a, const NodeList& w) const {
    if (name == "square") return square(a[0], a[1])->node();
    if (name == "cosPulse") return cosPulse(a[0], a[1])->node();
    if (name == "coshPulse") return coshPulse(a[0], a[1], a[2])->node();
    if (name == "gaussian") return gaussian(a[0], a[1])->node();
    if (name == "step") return step(a[0])->node();
    if (name == "zero") return detail::make_zero();
    if (name == "cos") return cos(a[0], a[1])->node();
    if (name == "sin") return sin(a[0], a[1])->node();
    if (name == "drag") return detail::make_drag(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    if (name == "clip") return detail::make_clip(w[0], a[1], a[2]);
    return detail::make_diff(w[0]);  // "diff"
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
};

}  // namespace

// The length is checked before anything else, so an over-long text fails before any parse or memo
// lookup. Texts over 4096 characters are parsed on every call. Shorter ones go through a
// 1024-entry memo keyed by a copy of the text.
Wave wave_eval(std::string_view text) {
  if (text.size() > kMaxLength)
    throw base::ValueError("wave_eval: expression longer than " + std::to_string(kMaxLength) + " characters");
  if (text.size() > 4096) return Wave(Parser(text).parse());
  static base::LruMemo<std::string, NodePtr> memo(1024);
  return Wave(memo.get_or_compute(std::string(text), [&] { return Parser(text).parse(); }));
}

}  // namespace platform::waveforms
