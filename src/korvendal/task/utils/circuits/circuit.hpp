// The circuit: the ordered list of compiler directives and gate statements
// that the measurement system hands to the circuit compiler for one point of
// an experiment's sweep.
//
// Forms (printed as Python values; `to_value` / `from_value` convert):
//   directive    ("!path", "~/workflows"), ("!arch", "utils.arch:veyra"),
//                ("!import", "utils.libs.u3", "lib")
//   statement    (instruction, target)
//   instruction  "Barrier"                            a gate name alone
//                ("Delay", 1e-06)                     gate name and arguments
//                ("Measure", 0, ("with", ("param:amp", 0.1)))   ... and a with clause
//   target       "Q0"  or  ("Q0", "Q1")
// Arguments are Values and keep their kind: an integer stays an integer, and
// a statement has exactly the arguments it was given (a three-item setBias is
// never padded with an edge).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/circuits/args.hpp"
#include "korvendal/task/utils/circuits/target.hpp"

namespace korvendal::circuits {

struct Directive {
  std::string name;  // begins with "!"
  std::vector<std::string> args;
  friend bool operator==(const Directive&, const Directive&) = default;
};

inline constexpr std::string_view kPluginDir = "~/workflows";
inline constexpr std::string_view kDefaultArch = "utils.arch:veyra";
inline constexpr std::string_view kS13aArch = "utils.arch:s13a";

// ("!path", "~/workflows"), ("!arch", reference), ("!import", "utils.libs.u3", "lib").
Directive path_directive();
Directive arch_directive(std::string reference);
Directive import_directive();

// ("with", ("param:name", value), ...): per-statement overrides of the
// calibrated parameters of the statement's gate.
struct WithClause {
  std::vector<std::pair<std::string, base::Value>> params;  // names without "param:"

  base::Value to_value() const;
  // Appends the tuple form to `out`, made in its place there.
  void append_to(std::vector<base::Value>& out) const;
  // Reads the tuple form. `what` names the clause in errors. ValueError for a
  // tuple that does not begin with "with", has no override, or has an
  // override that is not a pair ("param:" + name, value); TypeError for a
  // value that is not a tuple or list.
  static WithClause from_value(const base::Value& v, std::string_view what = "with clause");
  friend bool operator==(const WithClause&, const WithClause&) = default;
};

// An optional with clause held on the heap: statements seldom have one, and
// then it costs a pointer. Reads as std::optional does.
class OptionalWith {
 public:
  OptionalWith() noexcept = default;
  OptionalWith(std::nullopt_t) noexcept {}
  OptionalWith(WithClause w) : p_(std::make_unique<WithClause>(std::move(w))) {}
  OptionalWith(std::optional<WithClause> w) {
    if (w) p_ = std::make_unique<WithClause>(std::move(*w));
  }
  OptionalWith(const OptionalWith& other) : p_(other.p_ ? std::make_unique<WithClause>(*other.p_) : nullptr) {}
  OptionalWith(OptionalWith&&) noexcept = default;
  OptionalWith& operator=(const OptionalWith& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<WithClause>(*other.p_) : nullptr;
    return *this;
  }
  OptionalWith& operator=(OptionalWith&&) noexcept = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const WithClause& operator*() const { return *p_; }
  WithClause& operator*() { return *p_; }
  const WithClause* operator->() const { return p_.get(); }
  WithClause* operator->() { return p_.get(); }
  void reset() noexcept { p_.reset(); }

  friend bool operator==(const OptionalWith& a, const OptionalWith& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<WithClause> p_;
};

struct Instruction {
  std::string gate;
  Args args;
  OptionalWith with;
  bool bare = false;  // printed as the gate name alone

  // "Barrier": the gate name alone.
  static Instruction name(std::string gate);
  // ("Delay", t), ("Measure", k, with clause) ...
  static Instruction call(std::string gate, std::vector<base::Value> args = {},
                          std::optional<WithClause> with = std::nullopt);

  // The same as `call` without a with clause, each argument moved (or
  // copied) straight into place: the builders' hot path.
  template <class... A>
  static Instruction of(std::string gate, A&&... args) {
    Instruction i;
    i.gate = std::move(gate);
    i.args.reserve(sizeof...(A));
    (i.args.emplace_back(std::forward<A>(args)), ...);
    return i;
  }

  base::Value to_value() const;
  void append_to(std::vector<base::Value>& out) const;
  friend bool operator==(const Instruction&, const Instruction&) = default;
};

struct Statement {
  Instruction instruction;
  Target target;

  Statement(Instruction i, Target t) : instruction(std::move(i)), target(std::move(t)) {}
  // The statement of `gate` with no arguments yet, its target made in place
  // from `target` (a Target or anything a Target is made from).
  template <class T>
  Statement(std::in_place_t, std::string_view gate, T&& target)
      : instruction{std::string(gate)}, target(std::forward<T>(target)) {}

  base::Value to_value() const;
  void append_to(std::vector<base::Value>& out) const;
  friend bool operator==(const Statement&, const Statement&) = default;
};

using Item = std::variant<Directive, Statement>;

// A circuit, or a block of statements that a caller appends to one.
class Circuit {
 public:
  Circuit() = default;

  void add(Directive d) { items_.emplace_back(std::move(d)); }
  void add(Statement s) { items_.emplace_back(std::move(s)); }
  // Appends a statement (gate, args..., target) in place.
  void add(Instruction i, Target t) { items_.emplace_back(Statement{std::move(i), std::move(t)}); }
  // Appends the statement ((gate, args...), target) without a with clause,
  // each argument moved (or copied) straight into its place in the circuit:
  // the builders' hot path.
  // `target` is a Target or anything a Target is made from, made in place.
  template <class T, class... A>
  void add_call(std::string_view gate, T&& target, A&&... args) {
    auto& item = items_.emplace_back(std::in_place_type<Statement>, std::in_place, gate, std::forward<T>(target));
    try {
      Instruction& i = std::get<Statement>(item).instruction;
      (i.args.emplace_back(std::forward<A>(args)), ...);
    } catch (...) {
      items_.pop_back();
      throw;
    }
  }
  void extend(const Circuit& other);
  void extend(Circuit&& other);
  void reserve(std::size_t n) { items_.reserve(n); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Item& operator[](std::size_t i) const { return items_[i]; }
  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // The Python form: a list of tuples.
  base::Value to_value() const;
  std::string repr() const;
  // Reads the Python form back (a list or tuple of items). Errors name the
  // position of the offending item: TypeError for an item of the wrong kind,
  // ValueError for a malformed one.
  static Circuit from_value(const base::Value& v);

  friend bool operator==(const Circuit&, const Circuit&) = default;

 private:
  std::vector<Item> items_;
};

// A statement read from its Python form (the compiler's reading of one item).
Statement statement_from_value(const base::Value& v);

}  // namespace korvendal::circuits
