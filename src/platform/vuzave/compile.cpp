#include "platform/vuzave/compile.hpp"

#include <algorithm>
#include <array>
#include <numbers>
#include <optional>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "platform/vuzave/statement.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::vuzave {

namespace {

using base::Value;
namespace wf = platform::waveforms;
using Overrides = std::vector<std::pair<std::string, Value>>;

// Tuples of statements that were compiled and dropped, kept for the
// statements written out next: a gate with a rewriting rule is written out
// once per statement, and its rewrite dropped once compiled, so after the
// first few statements the written forms cost no allocation.
class TuplePool {
 public:
  // An empty tuple with room for `n` items.
  base::Tuple take(std::size_t n) {
    // The last few given back are tried: a statement's tuples come back in
    // about the order they are taken again.
    const std::size_t tried = std::min<std::size_t>(spare_.size(), 8);
    for (std::size_t k = 0; k < tried; ++k) {
      auto& candidate = spare_[spare_.size() - 1 - k];
      if (candidate.capacity() < n) continue;
      base::Tuple t = std::move(candidate);
      candidate = std::move(spare_.back());
      spare_.pop_back();
      return t;
    }
    base::Tuple t;
    t.reserve(n);
    return t;
  }
  // A copy of `v` whose tuples come from the pool.
  Value copy(const Value& v) {
    const auto* tuple = std::get_if<base::Tuple>(&v.storage());
    if (!tuple) return v;
    base::Tuple t = take(tuple->size());
    for (const auto& item : *tuple) t.push_back(copy(item));
    return Value(std::move(t));
  }
  // Takes the tuples of a value that is done with.
  void give(Value&& v) {
    auto* tuple = std::get_if<base::Tuple>(&v.storage());
    if (!tuple) return;
    for (auto& item : *tuple) give(std::move(item));
    tuple->clear();
    if (spare_.size() < kKept && tuple->capacity() != 0) spare_.push_back(std::move(*tuple));
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::vector<base::Tuple> spare_;
};

// The with clause as a statement carries it: ("with", ("param:name", value)...).
Value with_clause(const Value& clause, TuplePool& pool) {
  const auto& pairs = clause.items();
  base::Tuple t = pool.take(pairs.size());
  t.emplace_back("with");
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    base::Tuple pair = pool.take(2);
    pair.push_back(pairs[k].items()[0]);
    pair.push_back(pairs[k].items()[1]);
    t.emplace_back(std::move(pair));
  }
  return Value(std::move(t));
}

Value written_out(const InstructionView& ins, Args args, const Value& target, TuplePool& pool) {
  base::Tuple instr = pool.take(args.size() + 2);
  instr.emplace_back(*ins.gate);
  instr.insert(instr.end(), args.begin(), args.end());
  if (ins.with) instr.push_back(with_clause(*ins.with, pool));
  base::Tuple statement = pool.take(2);
  statement.emplace_back(std::move(instr));
  statement.push_back(pool.copy(target));
  return Value(std::move(statement));
}

// The arguments of a statement with the first one replaced: held in place
// for a few, else on the heap.
class Turned {
 public:
  explicit Turned(Args given) : n_(given.size()) {
    if (n_ > kInPlace) {
      more_.assign(given.begin(), given.end());
      return;
    }
    for (std::size_t k = 1; k < n_; ++k) small_[k] = given[k];
  }
  Value& first() { return n_ > kInPlace ? more_[0] : small_[0]; }
  Args args() const { return n_ > kInPlace ? Args(more_) : Args(small_.data(), n_); }

 private:
  static constexpr std::size_t kInPlace = 4;
  std::size_t n_;
  std::array<Value, kInPlace> small_;
  std::vector<Value> more_;
};

// Equal and of the same kinds all the way down (0 and 0.0 differ here, unlike
// Python's ==).
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_sequence()) {
    const auto& x = a.items();
    const auto& y = b.items();
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (!identical(x[k], y[k])) return false;
    return true;
  }
  return a == b;
}

// Whether a statement that a rule gave back is the one it was given.
bool unchanged(const Value& s, const InstructionView& ins, Args args, const Value& target) {
  if (ins.with || !s.is_tuple() || s.items().size() != 2 || !identical(s.items()[1], target)) return false;
  const Value& instruction = s.items()[0];
  if (!instruction.is_tuple() || instruction.items().size() != args.size() + 1) return false;
  const auto& items = instruction.items();
  if (!items[0].is_text() || items[0].as_text() != *ins.gate) return false;
  for (std::size_t k = 0; k < args.size(); ++k)
    if (!identical(items[k + 1], args[k])) return false;
  return true;
}

class Compiler {
 public:
  Compiler(CompileConfig& cfg, const CompileOptions& options) : cfg_(cfg), options_(options), ctx_(cfg) {}

  Ctx& ctx() { return ctx_; }

  void run(const Value& circuit) {
    if (!circuit.is_sequence())
      throw base::TypeError("a circuit is a list of directives and statements, not " + circuit.type_name());
    const auto& items = circuit.items();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (!is_directive(items[k])) continue;
      try {
        directive(items[k]);
      } catch (const base::Error& e) {
        rethrow_prefixed(e, position(k, items[k]));
      }
    }
    lib_ = library_ ? library_ : options_.library;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (is_directive(items[k])) continue;
      try {
        if (!lib_)
          throw base::ValueError("no gate library: the circuit has no ('!import', module, name) and none was given");
        const auto [instruction, target] = statement_parts(items[k]);
        statement(*instruction, *target, no_overrides_, true);
      } catch (const base::Error& e) {
        rethrow_prefixed(e, position(k, items[k]));
      }
    }
  }

  VUzavEode output() {
    VUzavEode code;
    code.arch = arch_.value_or("");
    code.signal = options_.signal;
    code.shots = options_.shots;
    code.notes = ctx_.notes();
    std::vector<wf::Wave> stacks;  // per address, in the order of code.waveforms
    TextIndex index;               // the addresses, numbered as stacks
    auto address = [&](const std::string& name) {
      const auto [at, fresh] = index.insert(name);
      if (fresh) stacks.push_back(wf::stack());
      return at;
    };
    Qubits elements;
    std::vector<Ctx::Channel> channels = ctx_.take_channels();
    code.channels.reserve(channels.size());
    code.routes.reserve(channels.size());
    for (auto& ch : channels) {
      const auto& items = ch.target.items();
      elements.clear();
      for (std::size_t k = 1; k < items.size(); ++k) elements.push_back(items[k].as_text());
      Route route;
      try {
        // A channel of empty plays only is left out where it has no address.
        const auto record = ch.played ? cfg_._getAWGChannel(items.front().as_text(), elements)
                                      : cfg_._findAWGChannel(items.front().as_text(), elements);
        const AWGChannelInfo* info = record.get();
        if (!info) {
          // no address: left out, as below
        } else if (const auto* one = std::get_if<AWGChannel>(info)) {
          route.push_back(address(one->name));
          if (ch.played) stacks[route.back()]->add(ch.stack);
        } else {
          const auto& iq = std::get<MultAWGChannel>(*info);
          if (!iq.lo_freq.is_real_like())
            throw base::TypeError("lo_freq must be a number, not " + base::repr(iq.lo_freq));
          wf::Waveform* i = nullptr;
          wf::Waveform* q = nullptr;
          if (iq.I) {
            route.push_back(address(iq.I->name));
            i = stacks[route.back()].operator->();
          }
          if (iq.Q) {
            route.push_back(address(iq.Q->name));
            q = stacks[route.back()].operator->();
          }
          if (ch.played) wf::add_iq_relative(ch.stack, iq.lo_freq.to_real(), i, q);
        }
      } catch (const base::Error& e) {
        if (ch.played) rethrow_prefixed(e, "channel " + base::repr(ch.target) + ": ");
        route.clear();  // only empty plays there: left out
      }
      code.routes.push_back(route);
      code.channels.emplace_back(std::move(ch.target), std::move(ch.stack));
    }
    code.waveforms.reserve(stacks.size());
    for (std::size_t k = 0; k < stacks.size(); ++k) code.waveforms.set_text(index.text_of(k), std::move(stacks[k]).to_value());
    code.measures = std::move(ctx_.captures());
    code.time.reserve(ctx_.time.size());
    for (const auto& [name, t] : ctx_.time.items()) code.time.emplace_back(name, t);
    return code;
  }

 private:
  static std::string position(std::size_t k, const Value& item) {
    return "circuit[" + std::to_string(k) + "] " + base::repr(item) + ": ";
  }

  void directive(const Value& item) {
    const auto& d = item.items();
    const std::string& name = d.front().as_text();
    auto texts = [&](std::size_t n) {
      if (d.size() != n + 1)
        throw base::ValueError(base::repr_text(name) + " takes " + std::to_string(n) + " value" + (n == 1 ? "" : "s") +
                               ", not " + base::repr(item));
      for (std::size_t k = 1; k < d.size(); ++k)
        if (!d[k].is_text()) throw base::TypeError(base::repr_text(name) + " takes texts, not " + base::repr(item));
    };
    if (name == "!path") {
      texts(1);
    } else if (name == "!arch") {
      texts(1);
      if (arch_ && *arch_ != d[1].as_text())
        throw base::ValueError("conflicting directives: " + base::repr(item) + " after ('!arch', " +
                               base::repr_text(*arch_) + ")");
      arch_ = d[1].as_text();
    } else if (name == "!import") {
      texts(2);
      const Library& lib = import_library(d[1].as_text(), d[2].as_text());
      if (library_ && library_ != &lib)
        throw base::ValueError("conflicting directives: " + base::repr(item) + " after " + base::repr(*import_));
      library_ = &lib;
      import_ = item;
    } else {
      throw base::ValueError("unknown directive " + base::repr_text(name));
    }
  }

  void statement(const Value& instruction, const Value& target, const Overrides& inherited, bool rules) {
    const InstructionView ins = view_instruction(instruction);
    const Entry* entry = find(*ins.gate);
    if (!entry) throw base::KeyError("unknown gate " + base::repr_text(*ins.gate));
    Completed completed;
    const Args args = completed.of(*entry, ins.args);
    if (rules) {
      const Rule& rule = rule_of(*entry);
      if (rule.fn && rule.kind == VZRuleKind::Turns && !args.empty() &&
          !(target.is_sequence() && target.items().empty())) {
        // The statement the rule would give back, compiled without making
        // it: the phases handed to a rule are all 0.0. Without a with
        // clause, an argument that comes back identical (0.0 for -0.0 among
        // them) is the statement handed back as given (`unchanged`), which
        // runs as written.
        static const Value kPhase(0.0), kTurn(2 * std::numbers::pi);
        Turned turned(args);
        turned.first() = base::numeric::mod(base::numeric::sub(args[0], kPhase), kTurn);
        const bool as_given = !ins.with && identical(turned.first(), args[0]);
        run(ins, *entry, as_given ? args : turned.args(), target, inherited);
        return;
      }
      if (rule.fn && rule.kind != VZRuleKind::Passes) {
        base::List phases = std::move(phases_);
        phases.assign(target.is_sequence() ? target.items().size() : 1, Value(0.0));
        RuleResult r = (*rule.fn)(written_out(ins, args, target, pool_), std::move(phases));
        for (const auto& s : r.statements) {
          if (unchanged(s, ins, args, target)) {  // handed back as given: no need to read it again
            run(ins, *entry, args, target, inherited);
            continue;
          }
          const auto [i, t] = statement_parts(s);
          statement(*i, *t, inherited, false);
        }
        for (auto& s : r.statements) pool_.give(std::move(s));
        phases_ = std::move(r.phases);  // its memory serves the next statement
        return;
      }
      // A rule that passes statements through gives this one back as it is.
    }
    run(ins, *entry, args, target, inherited);
  }

  void run(const InstructionView& ins, const Entry& entry, Args args, const Value& target,
           const Overrides& inherited) {
    if (entry.kind == Entry::Kind::Decomposition) {
      // The overrides of a with clause, in memory that an earlier statement
      // handed back.
      struct Merged {
        std::vector<Overrides>& spare;
        Overrides list;
        ~Merged() {
          if (list.capacity() != 0 && spare.size() < 16) spare.push_back(std::move(list));
        }
      } merged{spare_overrides_, {}};
      const Overrides* overrides = &inherited;
      if (ins.with) {
        if (!spare_overrides_.empty()) {
          merged.list = std::move(spare_overrides_.back());
          spare_overrides_.pop_back();
        }
        merged.list = inherited;
        merge_with_clause(merged.list, *ins.with);
        overrides = &merged.list;
      }
      const std::vector<Value> statements = entry.decomposition(target, args);
      for (const auto& s : statements) {
        const auto [i, t] = statement_parts(s);
        statement(*i, *t, *overrides, true);
      }
      return;
    }
    // An opaque's overrides are merged where it reads them.
    if (&inherited != &ctx_.overrides) ctx_.overrides = inherited;
    if (ins.with) merge_with_clause(ctx_.overrides, *ins.with);
    ctx_.run_opaque(entry, ctx_.qubits_of(target), args, expanding_ ? written_out(ins, args, target, pool_) : Value());
  }

  // The entry of a gate name; statements come in runs of one gate, so the
  // last one found is tried first.
  const Entry* find(const std::string& gate) {
    if (last_ && same_text(last_->name, gate)) return last_;
    const Entry* entry = lib_->find(gate);
    if (entry) last_ = entry;
    return entry;
  }

  // The virtual-Z rule of an entry of the library, asked once per compile.
  struct Rule {
    bool known = false;
    std::shared_ptr<const VZRule> fn;
    VZRuleKind kind = VZRuleKind::Rewrites;
  };
  const Rule& rule_of(const Entry& entry) {
    if (rules_.empty()) rules_.resize(lib_->entries().size());
    Rule& rule = rules_[static_cast<std::size_t>(&entry - lib_->entries().data())];
    if (!rule.known) {
      rule.fn = find_VZ_rule(entry.name);
      rule.kind = rule.fn ? VZ_rule_kind(entry.name) : VZRuleKind::Rewrites;
      rule.known = true;
    }
    return rule;
  }

 public:
  bool expanding_ = false;

 private:
  CompileConfig& cfg_;
  const CompileOptions& options_;
  Ctx ctx_;
  const Library* library_ = nullptr;
  const Library* lib_ = nullptr;
  std::optional<std::string> arch_;
  std::optional<Value> import_;
  std::vector<Rule> rules_;  // per entry of lib_
  const Entry* last_ = nullptr;
  const Overrides no_overrides_;
  TuplePool pool_;                          // tuples of written-out statements
  base::List phases_;                       // memory of the rules' phase lists
  std::vector<Overrides> spare_overrides_;  // memory of merged overrides
};

}  // namespace

VUzavEode compile(const Value& circuit, CompileConfig& config, const CompileOptions& options) {
  const platform::waveforms::FreshPartsScope fresh(platform::waveforms::kFreshPartsOfACircuit);
  Compiler c(config, options);
  c.run(circuit);
  return c.output();
}

std::vector<Expanded> expand(const Value& circuit, CompileConfig& config, const CompileOptions& options) {
  Compiler c(config, options);
  c.expanding_ = true;
  c.ctx().record_expansion(true);
  c.run(circuit);
  return c.ctx().expanded();
}

void rethrow_prefixed(const base::Error& e, const std::string& prefix) {
  const std::string m = prefix + e.message();
  const std::string_view k = e.kind();
#define KV_KIND(K) \
  if (k == #K) throw base::K(m);
  KV_KIND(KeyError)
  KV_KIND(IndexError)
  KV_KIND(LookupError)
  KV_KIND(ValueError)
  KV_KIND(UnicodeError)
  KV_KIND(NotALiteralError)
  KV_KIND(TypeError)
  KV_KIND(AttributeError)
  KV_KIND(NotImplementedError)
  KV_KIND(RecursionError)
  KV_KIND(RuntimeError)
  KV_KIND(FileNotFoundError)
  KV_KIND(FileExistsError)
  KV_KIND(PermissionError)
  KV_KIND(IsADirectoryError)
  KV_KIND(ConnectionRefusedError)
  KV_KIND(ConnectionError)
  KV_KIND(TimeoutError)
  KV_KIND(OSError)
  KV_KIND(ZeroDivisionError)
  KV_KIND(OverflowError)
  KV_KIND(ArithmeticError)
  KV_KIND(IndentationError)
  KV_KIND(SyntaxError)
  KV_KIND(AssertionError)
  KV_KIND(ModuleNotFoundError)
  KV_KIND(ImportError)
  KV_KIND(UserWarning)
  KV_KIND(DeprecationWarning)
  KV_KIND(Warning)
#undef KV_KIND
  throw base::Error(m);
}

}  // namespace platform::vuzave
