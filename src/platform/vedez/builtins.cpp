/*
 * Holds one table for the process that maps names to builtin rows, guarded by a mutex. Adding a
 * row replaces any row of the same name. Lookups hand out shared pointers, so a row replaced later
 * stays alive for functions that were already bound to it. Binding wraps the row's body in a
 * function that reaches its module through a weak reference.
 */
#include "platform/vedez/builtins.hpp"

#include <map>
#include <mutex>

#include "base/errors.hpp"

namespace platform::vedez {

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Builtin>, std::less<>> rows;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void add_builtin(Builtin row) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::string name = row.name;
  // The name is copied out before `row` is moved into the shared row.
  t.rows[name] = std::make_shared<const Builtin>(std::move(row));
}

std::shared_ptr<const Builtin> find_builtin(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.rows.find(name);
  return it == t.rows.end() ? nullptr : it->second;
}

base::Value bind_builtin(std::string_view name, const std::shared_ptr<Module>& module) {
  auto row = find_builtin(name);
  if (!row) throw base::ImportError("no builtin named '" + std::string(name) + "'");
  // The module holds the function: a weak reference keeps the two from
  // owning each other.
  std::weak_ptr<Module> weak = module;
  // The closure holds the row, so replacing it in the table does not change this function.
  return make_function(row->name, row->params, [row, weak](const base::List& args) {
    auto m = weak.lock();
    if (!m) throw base::RuntimeError(row->name + ": the module it belongs to no longer exists");
    return row->body(*m, args);
  });
}

}  // namespace platform::vedez
