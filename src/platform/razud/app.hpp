// The measurement system's application client: the shared server proxy,
// measurement recipes, tasks and records.
//
//   using namespace platform::razud;
//   app::Recipe::before_the_task = {{"Q0.waveform.Z", "zero()"}};
//   app::Recipe r("Rabi", "iq_avg", 1024);
//   r.circuit = [](const base::Dict& args, const base::Context& ctx) -> base::Value {
//     ... args["drive_amp"] ... ctx.query("gate.R.Q0.params.amp") ...
//   };
//   r["qubits"] = base::tuple({"Q0"});
//   r["qubits_read"] = r["qubits"];          // follows the item "qubits"
//   r["drive_amp"] = base::list({0.1, 0.2, 0.3});   // a sweep axis
//   app::Task t = app::submit(r.export_(), {.block = true, .preview = base::List{}, .plot = true});
//   t.bar(1);
//   base::Value data = t.result();           // {"iq_avg": array}
//   base::Value record = app::get_data_by_rid(t.rid());
//
// Running a task (client side, against the server's tree):
//  1. the server allocates the task id, writes the recipe's before-hooks to
//     the tree and stores a snapshot;
//  2. every list item and every 1-D array item is a sweep axis (cartesian
//     product, first item outermost); an empty axis fails the task;
//  3. per point the circuit builder gets the point's values by item name
//     (items whose names hold a "." are instrument properties and go to the
//     instruments instead) and a compile context that reads the tree as it
//     was at task start (one context per task; a missing key raises
//     base::KeyError naming it);
//  4. the backend (simulated instruments by default) returns the point's data;
//  5. the after-hooks are written also when the task fails; a finished task
//     stores its record and gets a record id.
// Record: {"title", "data": {signal: array of shape axes + point shape},
// "meta": {"axis": {item: {"def": values}}, "other": {fixed item: value,
// ..., kept settings' entry: {label: value}, ..., "signal": signal},
// "link": {item: followed item}, "shots": shots},
// "rid", "tid"}. A linked item appears in "other" with its value when it
// follows a fixed item; one that follows a sweep axis is not an axis itself.
// Nothing is written to standard output; progress goes to standard error
// when it is a terminal, else nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"
#include "platform/razud/backend.hpp"
#include "platform/razud/client.hpp"

namespace platform::razud::app {

// The shared server proxy. Taking it does not contact the server; its first
// request connects (address from RAZUD_HOST / RAZUD_PORT). Do not use it
// from static initialisers.
extern Connection s;

// A new connection to the server (address from the environment) after a
// login with or without a user name; it offers query and update.
Connection login();
Connection login(std::string_view user);

// (key, value) pairs written to the configuration tree around a task.
using Hooks = std::vector<std::pair<std::string, base::Value>>;

// A circuit builder: the point's values by parameter name and the task's
// compile context in, the circuit (a list of directives and statements in
// Python form) out.
using CircuitBuilder = std::function<base::Value(const base::Dict& args, const base::Context& ctx)>;

// A recipe's circuit: nothing yet, a builder, or a literal circuit (a fixed
// list of statements or of steps of statements).
class Circuit {
 public:
  Circuit() = default;
  Circuit(CircuitBuilder builder) : v_(std::move(builder)) {}
  template <class F>
    requires std::is_invocable_r_v<base::Value, F, const base::Dict&, const base::Context&>
  Circuit(F f) : v_(CircuitBuilder(std::move(f))) {}
  Circuit(base::Value literal) : v_(std::move(literal)) {}
  Circuit(base::List literal) : v_(base::Value(std::move(literal))) {}

  // A builder whose circuit depends on nothing but its arguments and the
  // context, and that does nothing else: it may be called again, or before
  // the task's start is stored (see TaskRun::begin).
  static Circuit pure(CircuitBuilder builder) {
    Circuit c(std::move(builder));
    c.pure_ = true;
    return c;
  }

  bool empty() const { return v_.index() == 0; }
  bool is_builder() const { return v_.index() == 1; }
  bool is_literal() const { return v_.index() == 2; }
  // A literal, or a builder made by pure().
  bool is_pure() const { return is_literal() || (is_builder() && pure_); }
  const CircuitBuilder& builder() const { return std::get<1>(v_); }
  const base::Value& literal() const { return std::get<2>(v_); }

 private:
  std::variant<std::monostate, CircuitBuilder, base::Value> v_;
  bool pure_ = false;
};

// A setting of the tree that a task's record keeps in meta.other (see
// Recipe::kept_settings).
struct KeptSetting {
  std::string entry;  // the meta.other entry, a mapping
  std::string label;  // its key there
  std::string key;    // the tree key
  // When given, the label's value is a mapping too, and the setting its
  // entry `field` (meta.other[entry][label][field]).
  std::string field;
  // When given, how the task reads the setting from its start's tree (a
  // setting that takes more than its key to read, a gate's as the gate
  // plays it), in place of `key`, which still names it.
  std::function<base::Value(const base::Context& ctx)> read;
};

// One exported item: a value, or a link to another item whose value (or
// sweep value) it follows.
struct ExportedItem {
  std::string name;
  base::Value value;
  std::optional<std::string> link;
};

// What `export_()` gives and `submit` takes.
struct RecipeExport {
  std::string title;
  std::string signal;
  std::int64_t shots = 1024;
  Circuit circuit;
  std::vector<ExportedItem> items;  // in the order first set
  std::vector<std::pair<std::string, base::Value>> point_axes;  // see Recipe
  base::Value syspath;              // none unless set
  std::vector<KeptSetting> kept_settings;  // see Recipe
  // Written as the task starts, ahead of before_the_task, as a change of
  // their own that stands only if the task finishes.
  Hooks at_start;
  Hooks before_the_task;
  Hooks after_the_task;
};

class Recipe {
 public:
  // Reading or writing one item: `r["a"] = value` sets it, `r["a"] =
  // r["b"]` makes "a" follow "b", and an Item converts to the value it holds
  // (the followed item's value for a link; KeyError when unset).
  class Item {
   public:
    Item& operator=(base::Value value);
    Item& operator=(const Item& other);
    operator base::Value() const;
    base::Value value() const;
    const std::string& name() const { return name_; }

   private:
    friend class Recipe;
    Item(Recipe& recipe, std::string name) : recipe_(recipe), name_(std::move(name)) {}
    Recipe& recipe_;
    std::string name_;
  };

  // Takes the class hooks as they are now ("every recipe made while they
  // are set").
  explicit Recipe(std::string title, std::string signal = "iq_avg", std::int64_t shots = 1024);

  std::string title;
  std::string signal;
  std::int64_t shots = 1024;
  Circuit circuit;
  base::Value syspath;  // the module search path handed over by a template
  // The axes that the data of each point runs along itself, innermost last
  // (an analyser's trace runs along its frequencies): a name and the values.
  // The record lists them in meta.axis after the sweep's axes, as it lists
  // those ({"def": values}), so that its axes match its data's dimensions.
  // None by default. export_() refuses (ValueError) a name given twice or
  // that an item has too.
  std::vector<std::pair<std::string, base::Value>> point_axes;
  // Settings of the tree that the record keeps, as the task's circuits read
  // them (the tree at task start, its before-hooks written): meta.other's
  // entry `entry` maps each `label` to the value under `key` (or to a
  // mapping of each `field` to it), none where the tree holds no such key.
  // The entries follow the items, ahead of "signal".
  // None by default. export_() refuses (ValueError) an entry that has the
  // name of an item, or "signal".
  std::vector<KeptSetting> kept_settings;

  Item operator[](std::string_view name);
  // The value of an item (the followed item's value for a link); KeyError
  // with the item's repr when it is not set.
  base::Value get(std::string_view name) const;
  void set(std::string_view name, base::Value value);
  // Makes `name` follow `source` (which must be set; KeyError otherwise).
  void link(std::string_view name, std::string_view source);
  // Writes `value` under the tree key `key` for the task, sent in the
  // request that opens it: the task's tree holds it, ahead of the class
  // hooks before_the_task (so the task-start snapshot holds it), and the
  // server writes it into its configuration tree as the task finishes, in
  // the write that stores its record (server_core.hpp, task_begin). Pairs
  // are written in the order given, all or none. A task whose start is
  // refused, that fails, is cancelled or is ended by a restart of the
  // server never writes them; nor does a task that never begins.
  void write_at_start(std::string key, base::Value value);
  bool contains(std::string_view name) const;
  std::vector<std::string> item_names() const;

  RecipeExport export_() const;

  // Class hooks, written before and after the task of every recipe made
  // while they are set.
  static Hooks before_the_task;
  static Hooks after_the_task;

 private:
  struct Entry {
    std::string name;
    base::Value value;
    std::optional<std::string> link;
  };
  const Entry* find(std::string_view name) const;
  std::vector<Entry> items_;
  Hooks at_start_;
  Hooks before_;
  Hooks after_;
};

struct SubmitOptions {
  bool block = false;
  base::Value preview = base::List{};  // element names to preview; not shown here
  bool plot = false;                   // no display here
};

class Task {
 public:
  // Known as soon as submit returns.
  std::int64_t tid() const;
  // Waits until the task has ended (polling every `interval` seconds for the
  // progress line, shown while standard error is a terminal; its last state
  // once a task) and rethrows its error if it failed.
  void bar(double interval = 1.0) const;
  // The task's result, the record's data mapping {signal: array}; waits
  // for the end and rethrows the task's error.
  base::Value result() const;
  // The record id; waits for the end and rethrows the task's error.
  std::int64_t rid() const;
  bool done() const;
  // "running", "finished", "failed" or "cancelled".
  std::string status() const;
  // Asks for the task to stop: the server is told at once (a task that has
  // ended already is left as it is) and no further point is measured; the
  // task then ends "cancelled" without a record, and bar/result/rid throw
  // base::CancelledError.
  void cancel(const std::string& reason = "cancelled") const;
  // Points measured so far and in all.
  std::size_t progress() const;
  std::size_t total() const;

  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts the task of an exported recipe on the proxy's server. With `block`
// it runs to the end in this call and a failure is thrown from here (after
// the after-hooks are written); otherwise it runs on its own thread and
// `bar`, `result` and `rid` report its failure (dropping the last handle
// of such a task waits for it to end). Either way, the calling
// thread's current cancellation token (base/cancel.hpp; the MCP framework
// installs one per tool call) cancels the task like Task::cancel.
Task submit(const RecipeExport& recipe, const SubmitOptions& options = {});

// The stored record of a record id, through the proxy `s`.
base::Value get_data_by_rid(std::int64_t rid);

// The backend that tasks measure with (the simulated instruments unless
// replaced), and an optional compiler whose program reaches the backend.
void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();
void set_compiler(Compiler compiler);

}  // namespace platform::razud::app
