/*
 * Converts circuits between their in-memory form (directives, and statements made of an
 * instruction, an optional with clause and a target) and the nested list and tuple Value form, in
 * both directions. Writing goes through the `append_to` methods, which build each tuple in place
 * inside its parent's vector through `new_tuple`; each `to_value` appends into a one-slot vector
 * and moves the single item out. Reading starts at `Circuit::from_value`, which tells a directive
 * from a statement by a leading "!" text and hands statements to `statement_from_value`, which
 * hands a trailing with clause to `WithClause::from_value`. An error raised while reading an item
 * is rethrown with that item's position in front.
 */
#include "korvendal/task/utils/circuits/circuit.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace korvendal::circuits {

using base::Value;

namespace {

// The prefix of every override name in the tuple form; `WithClause::params` holds the names with
// it stripped.
constexpr std::string_view kParam = "param:";

// Checks only the head, so a malformed trailing ("with", ...) is still taken as a clause and
// refused by `WithClause::from_value` instead of becoming an argument: ("Measure", 0, ("with",))
// fails with "holds no override".
bool is_with_clause(const Value& v) {
  return v.is_sequence() && !v.items().empty() && v.items().front().is_text() && v.items().front().as_text() == "with";
}

// Zero-based, so the first item of a circuit is "circuit item 0".
std::string position(std::size_t i) { return "circuit item " + std::to_string(i); }

}  // namespace

Directive path_directive() { return Directive{"!path", {std::string(kPluginDir)}}; }
Directive arch_directive(std::string reference) { return Directive{"!arch", {std::move(reference)}}; }
Directive import_directive() { return Directive{"!import", {"utils.libs.u3", "lib"}}; }

// Reserving one slot lets `append_to` add its tuple without reallocating, so `front()` is the
// tuple it built.
Value WithClause::to_value() const {
  std::vector<Value> one;
  one.reserve(1);
  append_to(one);
  return std::move(one.front());
}

namespace {

// A tuple appended to `out`, made in its place there, with room for `n` items.
base::Tuple& new_tuple(std::vector<Value>& out, std::size_t n) {
  // The returned reference points into `out` and is valid only while `out` does not grow again;
  // callers fill it before appending a sibling.
  auto& t = std::get<base::Tuple>(out.emplace_back(base::Tuple()).storage());
  t.reserve(n);
  return t;
}

}  // namespace

void WithClause::append_to(std::vector<Value>& out) const {
  // Room for the "with" head plus one pair per override.
  base::Tuple& t = new_tuple(out, params.size() + 1);
  t.emplace_back("with");
  for (const auto& [name, value] : params) {
    base::Tuple& pair = new_tuple(t, 2);
    // Builds "param:" + name in its slot: the name "amp" becomes "param:amp".
    auto& key = std::get<std::string>(pair.emplace_back(std::string()).storage());
    key.reserve(kParam.size() + name.size());
    key.append(kParam);
    key.append(name);
    pair.push_back(value);
  }
}

WithClause WithClause::from_value(const Value& v, std::string_view what) {
  const std::string w(what);
  if (!v.is_sequence())
    throw base::TypeError(w + " must be a tuple (\"with\", (\"param:name\", value), ...), not " + v.type_name() +
                          " " + v.repr());
  const auto& items = v.items();
  if (items.empty() || !items[0].is_text() || items[0].as_text() != "with")
    throw base::ValueError(w + " must begin with \"with\": " + v.repr());
  // A lone ("with",) is refused, so a parsed clause always holds at least one override.
  if (items.size() < 2) throw base::ValueError(w + " holds no override: " + v.repr());
  WithClause clause;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const auto& p = items[i];
    // Also refuses a key that is exactly "param:", which would give an empty name.
    if (!p.is_sequence() || p.items().size() != 2 || !p.items()[0].is_text() ||
        !p.items()[0].as_text().starts_with(kParam) || p.items()[0].as_text().size() == kParam.size())
      throw base::ValueError(w + " has an override that is not a pair (\"param:name\", value): " + p.repr());
    // The prefix is stripped, and the value is copied unchanged.
    clause.params.emplace_back(p.items()[0].as_text().substr(kParam.size()), p.items()[1]);
  }
  return clause;
}

Instruction Instruction::name(std::string gate) {
  Instruction i;
  i.gate = std::move(gate);
  i.bare = true;
  return i;
}

// `bare` stays false, so a call with no arguments still prints as the tuple ("X",), unlike
// `name("X")`, which prints as "X".
Instruction Instruction::call(std::string gate, std::vector<Value> args, std::optional<WithClause> with) {
  Instruction i;
  i.gate = std::move(gate);
  i.args = Args(std::move(args));
  i.with = std::move(with);
  return i;
}

Value Instruction::to_value() const {
  // `bare` alone is not enough: a bare instruction that has since gained arguments or a with
  // clause prints as a tuple.
  if (bare && args.empty() && !with) return Value(gate);
  std::vector<Value> one;
  one.reserve(1);
  append_to(one);
  return std::move(one.front());
}

void Instruction::append_to(std::vector<Value>& out) const {
  // The same rule as `to_value`, so both paths give the same form.
  if (bare && args.empty() && !with) {
    out.emplace_back(gate);
    return;
  }
  base::Tuple& t = new_tuple(out, args.size() + 1 + (with ? 1 : 0));
  t.emplace_back(gate);
  // Arguments are appended flat after the gate, not nested in a tuple of their own.
  args.append_to(t);
  if (with) with->append_to(t);
}

Value Statement::to_value() const {
  std::vector<Value> one;
  one.reserve(1);
  append_to(one);
  return std::move(one.front());
}

void Statement::append_to(std::vector<Value>& out) const {
  // Built in place: each part made where it stays.
  base::Tuple& t = new_tuple(out, 2);
  instruction.append_to(t);
  // The target goes second, as `statement_from_value` reads it back.
  t.push_back(target.to_value());
}

void Circuit::extend(const Circuit& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }

// Into an empty circuit the other's whole vector is taken in one move; otherwise its items are
// moved one by one onto the end.
void Circuit::extend(Circuit&& other) {
  if (items_.empty()) {
    items_ = std::move(other.items_);
    return;
  }
  items_.insert(items_.end(), std::make_move_iterator(other.items_.begin()),
                std::make_move_iterator(other.items_.end()));
}

// Directives become flat tuples (name, args...); statements are written in place into the list.
Value Circuit::to_value() const {
  base::List out;
  out.reserve(items_.size());
  for (const auto& item : items_) {
    if (const auto* d = std::get_if<Directive>(&item)) {
      base::Tuple t;
      t.reserve(d->args.size() + 1);
      t.emplace_back(d->name);
      for (const auto& a : d->args) t.emplace_back(a);
      out.emplace_back(std::move(t));
    } else {
      std::get<Statement>(item).append_to(out);
    }
  }
  return Value(std::move(out));
}

std::string Circuit::repr() const { return base::repr(to_value()); }

Statement statement_from_value(const Value& v) {
  if (!v.is_sequence() || v.items().size() != 2)
    throw base::ValueError("a statement must be a pair (instruction, target), not " + v.repr());
  const auto& ins = v.items()[0];
  const auto& tgt = v.items()[1];

  Instruction instruction;
  if (ins.is_text()) {
    instruction = Instruction::name(ins.as_text());
  } else if (ins.is_sequence() && !ins.items().empty() && ins.items()[0].is_text()) {
    const auto& parts = ins.items();
    std::size_t end = parts.size();
    std::optional<WithClause> with;
    // A with clause is looked for only in the last place and only after at least one item past the
    // gate: ("Measure", 0, ("with", ("param:amp", 0.1))) gives gate "Measure", args [0] and amp =
    // 0.1.
    if (end > 1 && is_with_clause(parts[end - 1])) {
      with = WithClause::from_value(parts[end - 1], "the with clause of " + parts[0].repr());
      --end;
    }
    // The arguments are the items between the gate and `end`, copied; a with clause found above is
    // left out.
    instruction = Instruction::call(parts[0].as_text(), std::vector<Value>(parts.begin() + 1, parts.begin() + end),
                                    std::move(with));
  } else {
    throw base::ValueError("an instruction must be a gate name or a tuple beginning with one, not " + ins.repr());
  }

  if (tgt.is_text()) return Statement{std::move(instruction), Target(tgt.as_text())};
  if (tgt.is_int()) return Statement{std::move(instruction), Target::index(tgt.as_int())};
  // A sequence whose first item is an int must hold only ints: (0, "Q1") is a TypeError.
  if (tgt.is_sequence() && !tgt.items().empty() && tgt.items()[0].is_int()) {
    std::vector<std::int64_t> qs;
    for (const auto& q : tgt.items()) {
      if (!q.is_int()) throw base::TypeError("a target of qubit indices must hold only indices, not " + q.repr());
      qs.push_back(q.as_int());
    }
    return Statement{std::move(instruction), Target::indices(std::move(qs))};
  }
  // Every other sequence must hold only texts; an empty sequence gives an empty list of names.
  if (tgt.is_sequence()) {
    Names names;
    for (const auto& n : tgt.items()) {
      if (!n.is_text()) throw base::TypeError("a target must name elements by text, not " + n.repr());
      names.push_back(n.as_text());
    }
    return Statement{std::move(instruction), Target(std::move(names))};
  }
  throw base::TypeError("a target must be an element name, a qubit index or a tuple of either, not " + tgt.repr());
}

Circuit Circuit::from_value(const Value& v) {
  // Any sequence is accepted, a tuple as well as a list.
  if (!v.is_sequence()) throw base::TypeError("a circuit must be a list, not " + v.type_name());
  Circuit c;
  c.reserve(v.items().size());
  std::size_t i = 0;
  for (const auto& item : v.items()) {
    try {
      // A non-empty sequence whose head is a text starting with "!" is read as a directive;
      // everything else goes to `statement_from_value`.
      if (item.is_sequence() && !item.items().empty() && item.items()[0].is_text() &&
          item.items()[0].as_text().starts_with("!")) {
        Directive d{item.items()[0].as_text(), {}};
        for (std::size_t k = 1; k < item.items().size(); ++k) {
          const auto& a = item.items()[k];
          if (!a.is_text()) throw base::TypeError("a directive's items must be texts, not " + a.repr());
          d.args.push_back(a.as_text());
        }
        c.add(std::move(d));
      } else {
        c.add(statement_from_value(item));
      }
    } catch (const base::TypeError& e) {
      throw base::TypeError(position(i) + ": " + e.message());
    } catch (const base::ValueError& e) {
      throw base::ValueError(position(i) + ": " + e.message());
    }
    ++i;
  }
  return c;
}

}  // namespace korvendal::circuits
