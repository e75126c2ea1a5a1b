/*
 * Completes gate arguments against their declared parameters, registers and finds gate entries,
 * holds the process-wide virtual-Z rules, and imports libraries through the module table.
 * Entry::complete builds a fresh vector and raises Python-worded TypeErrors; Completed::of avoids
 * that allocation by building up to kInPlace values in its own storage, and falls back to complete
 * for errors and longer lists. Library keeps its entries in a vector and their names in a
 * TextIndex numbered in the same order. Rules live in a mutex-guarded static list searched by
 * name, and register_library stores a pointer to a library as a module attribute that
 * import_library casts back.
 */
#include "platform/vuzave/library.hpp"

#include <any>
#include <memory>
#include <mutex>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/vuzave/modules.hpp"

namespace platform::vuzave {

namespace {

// Gives the "but N were given" clause its verb: 1 gives "1 was", 3 gives "3 were".
std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " was" : " were"); }

}  // namespace

std::vector<base::Value> Entry::complete(Args given) const {
  std::size_t required = 0;
  for (const auto& p : params)
    if (!p.fallback) ++required;
  // Example: params (a, b=0) give required 1 of 2, so three arguments raise "g() takes from 1 to 2
  // positional arguments but 3 were given"; a single required param gives "takes 1 positional
  // argument".
  if (given.size() > params.size()) {
    const std::string takes = required == params.size()
                                  ? std::to_string(params.size())
                                  : "from " + std::to_string(required) + " to " + std::to_string(params.size());
    const bool one = required == params.size() && params.size() == 1;
    throw base::TypeError(name + "() takes " + takes + " positional argument" + (one ? "" : "s") +
                          " but " + count_text(given.size()) + " given");
  }
  std::vector<base::Value> out(given.begin(), given.end());
  std::vector<std::string> missing;
  // Given arguments are copied as they are and only trailing positions are filled, so a required
  // parameter after an optional one is still reported missing when it is not given.
  for (std::size_t k = given.size(); k < params.size(); ++k) {
    if (params[k].fallback) {
      out.push_back(*params[k].fallback);
    } else {
      missing.push_back(base::repr_text(params[k].name));
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      // Joins the names as Python does: one name alone, two as "'a' and 'b'", three as "'a', 'b'
      // and 'c'".
      if (k) names += k + 1 == missing.size() ? " and " : ", ";
      names += missing[k];
    }
    throw base::TypeError(name + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                          (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return out;
}

Args Completed::of(const Entry& entry, Args given) {
  const std::size_t n = entry.params.size();
  // No copy is made here: the returned span refers to the caller's values.
  if (given.size() == n) return given;
  bool defaults = given.size() < n;
  // defaults stays true only when every position from given.size() to n has a fallback; more
  // arguments than parameters make it false from the start.
  for (std::size_t k = given.size(); defaults && k < n; ++k) defaults = entry.params[k].fallback.has_value();
  // When defaults is false, complete always throws (too many arguments or a missing one);
  // otherwise more_ keeps the vector so the returned span lives as long as this object.
  if (!defaults || n > kInPlace) {  // an error, or more than fit here
    more_ = entry.complete(given);
    return more_;
  }
  base::Value* out = in_place();
  // made_ is raised after each value is built, so if a copy throws the destructor destroys only
  // the values already made.
  for (; made_ < given.size(); ++made_) new (out + made_) base::Value(given[made_]);
  for (; made_ < n; ++made_) new (out + made_) base::Value(*entry.params[made_].fallback);
  return Args(out, n);
}

void Library::add(Entry e) {
  // The duplicate check comes before any change, so a rejected entry leaves entries_ and index_ as
  // they were and still aligned.
  if (index_.find(e.name) != TextIndex::npos)
    throw base::ValueError("gate " + base::repr_text(e.name) + " is registered twice");
  entries_.push_back(std::move(e));
  // The name is inserted only after the push, so its number in the index is the new last position
  // of entries_.
  index_.insert(entries_.back().name);
}

void Library::gate(std::string name, Decomposition fn, std::vector<Param> params, std::size_t qubits) {
  Entry e;
  e.name = std::move(name);
  // Only decompositions record a qubit count; opaque entries keep the default of 1.
  e.kind = Entry::Kind::Decomposition;
  e.qubits = qubits;
  e.params = std::move(params);
  e.decomposition = std::move(fn);
  add(std::move(e));
}

void Library::opaque(std::string name, Opaque fn, std::vector<Param> params) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::Opaque;
  e.params = std::move(params);
  e.opaque = std::move(fn);
  add(std::move(e));
}

const Entry* Library::find(std::string_view name) const {
  const std::size_t at = index_.find(name);
  // The pointer refers into entries_, so a later registration that makes the vector reallocate
  // invalidates it.
  return at == TextIndex::npos ? nullptr : &entries_[at];
}

// ---- rules

namespace {

struct Rule {
  std::string name;
  std::shared_ptr<const VZRule> fn;
  VZRuleKind kind;
};

struct Rules {
  std::mutex mutex;
  std::vector<Rule> rules;
};

// A function-local static is built on first use, so rules registered from other static
// initializers find the table already constructed.
Rules& rules() {
  static Rules r;
  return r;
}

}  // namespace

void add_VZ_rule(std::string name, VZRule rule, VZRuleKind kind) {
  auto& r = rules();
  std::lock_guard lock(r.mutex);
  // Rules are held through shared_ptr, so a caller of find_VZ_rule keeps its rule alive after a
  // replacement and calls it without holding the lock.
  auto held = std::make_shared<const VZRule>(std::move(rule));
  // A replaced rule keeps its place in the list, so VZ_rule_names keeps its registration order.
  for (auto& held_rule : r.rules) {
    if (held_rule.name == name) {
      held_rule.fn = std::move(held);
      held_rule.kind = kind;
      return;
    }
  }
  r.rules.push_back(Rule{std::move(name), std::move(held), kind});
}

std::shared_ptr<const VZRule> find_VZ_rule(std::string_view name) {
  auto& r = rules();
  std::lock_guard lock(r.mutex);
  for (const auto& rule : r.rules)
    if (rule.name == name) return rule.fn;
  return nullptr;
}

VZRuleKind VZ_rule_kind(std::string_view name) {
  auto& r = rules();
  std::lock_guard lock(r.mutex);
  for (const auto& rule : r.rules)
    if (rule.name == name) return rule.kind;
  // An unknown name reports Rewrites, the kind under which the compiler calls the rule;
  // find_VZ_rule gives nullptr for such a name.
  return VZRuleKind::Rewrites;
}

std::vector<std::string> VZ_rule_names() {
  auto& r = rules();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& rule : r.rules) out.push_back(rule.name);
  return out;
}

void register_library(std::string module, std::string attribute, const Library& library) {
  // Only a pointer is stored: the table does not own the library.
  set_module_attribute(std::move(module), std::move(attribute), std::any(&library));
}

const Library& import_library(std::string_view module, std::string_view attribute) {
  const std::any value = module_attribute(module, attribute);
  // any_cast yields null when the attribute holds any type other than const Library*, and a stored
  // null pointer is refused too; both cases end in the TypeError.
  if (const auto* library = std::any_cast<const Library*>(&value); library && *library) return **library;
  throw base::TypeError("'!import' " + base::repr_text(module) + ", " + base::repr_text(attribute) +
                        " names no gate library");
}

}  // namespace platform::vuzave
