// Gate libraries of the compiler: named decompositions and opaques, the
// compiler-wide virtual-Z rules, and the table of importable libraries.
//
// A decomposition turns a statement's target and arguments into further
// statements (Python forms `((gate, args...), target)`); an opaque gets the
// compile context, the statement's qubits and its arguments and calls
// `ctx.emit(command, target)` for each device command.
//
// Errors: registering a name twice is a ValueError naming it; importing an
// unknown module is a ModuleNotFoundError ("No module named 'x'"), an
// unknown attribute an AttributeError.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/text_index.hpp"

namespace platform::vuzave {

class Ctx;

// The qubits of a statement, in the order the target names them.
using Qubits = std::vector<std::string>;
// Arguments of an instruction after the gate name, declared defaults
// written out.
using Args = std::span<const base::Value>;

using Decomposition = std::function<std::vector<base::Value>(const base::Value& target, Args args)>;
using Opaque = std::function<void(Ctx& ctx, const Qubits& qubits, Args args)>;

// One declared argument: its name and, when optional, its default.
struct Param {
  std::string name;
  std::optional<base::Value> fallback;
};

struct Entry {
  enum class Kind { Decomposition, Opaque };
  std::string name;
  Kind kind = Kind::Opaque;
  std::size_t qubits = 1;  // qubits of a decomposition as registered
  std::vector<Param> params;
  Decomposition decomposition;
  Opaque opaque;

  // The arguments with the declared defaults written out. TypeError in
  // Python's words when too many are given or a required one is missing.
  std::vector<base::Value> complete(Args given) const;
};

// The arguments of a statement with the declared defaults written out, kept
// in place for the few that most entries declare.
class Completed {
 public:
  Completed() = default;
  Completed(const Completed&) = delete;
  Completed& operator=(const Completed&) = delete;
  ~Completed() { std::destroy_n(in_place(), made_); }

  // `given` itself when nothing is left to a default; errors as
  // Entry::complete.
  Args of(const Entry& entry, Args given);

 private:
  static constexpr std::size_t kInPlace = 6;
  base::Value* in_place() { return std::launder(reinterpret_cast<base::Value*>(storage_)); }
  alignas(base::Value) unsigned char storage_[kInPlace * sizeof(base::Value)];
  std::size_t made_ = 0;  // values made in storage_
  std::vector<base::Value> more_;
};

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // A decomposition on `qubits` qubits (1 or 2).
  void gate(std::string name, Decomposition fn, std::vector<Param> params = {}, std::size_t qubits = 1);
  void opaque(std::string name, Opaque fn, std::vector<Param> params = {});

  // The entry of exactly this name, or nullptr.
  const Entry* find(std::string_view name) const;
  // Every entry in registration order.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  void add(Entry e);
  std::vector<Entry> entries_;
  TextIndex index_;  // names, numbered as entries_
};

// ---- virtual-Z rules, held by the compiler, one per gate name

struct RuleResult {
  std::vector<base::Value> statements;  // compiled in place of the statement
  base::List phases;                    // the phase list carried on
};
// The statement and phase list are handed over; a rule that lets a statement
// pass gives the same value back.
using VZRule = std::function<RuleResult(base::Value statement, base::List phases)>;

// What a rule promises the compiler.
enum class VZRuleKind {
  Rewrites,  // may change the statement: the compiler calls it
  Passes,    // hands every statement back as given: the compiler compiles it
             // without the call
  Turns,     // gives back the statement with its first argument a turned to
             // (a - p) % (2 pi), p the phase of the target's first element,
             // every other part and the phase list as given: the compiler
             // compiles that statement without the call (and calls the rule
             // where there is no argument or no element)
};

// Registers (or replaces) the rule of a gate name.
void add_VZ_rule(std::string name, VZRule rule, VZRuleKind kind = VZRuleKind::Rewrites);
// The rule of a gate name, or nullptr.
std::shared_ptr<const VZRule> find_VZ_rule(std::string_view name);
// The kind the rule of a gate name was registered with (Rewrites when the
// name has no rule).
VZRuleKind VZ_rule_kind(std::string_view name);
// The gate names that have a rule, in registration order.
std::vector<std::string> VZ_rule_names();

// ---- importable libraries ("!import", module, attribute)

// Makes `library` importable as `module`'s attribute `attribute`, in the
// compiler's module table (platform/vuzave/modules.hpp), which the system
// fills in one place when it starts. The library must outlive every
// compilation. Importing an attribute that is no library is a TypeError.
void register_library(std::string module, std::string attribute, const Library& library);
const Library& import_library(std::string_view module, std::string_view attribute);

}  // namespace platform::vuzave
