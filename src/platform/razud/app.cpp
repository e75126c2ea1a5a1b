/*
 * Client side of measurement tasks. Recipe holds named items, each a value or a link to another
 * item, plus hooks and kept settings; export_ copies them into a RecipeExport after checking for
 * name clashes. submit builds a TaskRun from that export, the shared proxy `s`, the process-wide
 * backend and the compiler, then runs it on the calling thread or on a worker thread. Task is a
 * shared handle whose State records the outcome under a mutex and condition variable; bar, result,
 * rid, done and status wait on it or read it.
 */
#include "platform/razud/app.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "platform/razud/runner.hpp"

namespace platform::razud::app {

using base::Value;

// The one proxy passed to every TaskRun and used by cancel and get_data_by_rid.
Connection s;

// Each Recipe copies these at construction, so later changes reach only recipes made afterwards.
Hooks Recipe::before_the_task;
Hooks Recipe::after_the_task;

namespace {

// Function-local statics are created on first use. One mutex guards both the backend slot and the
// compiler slot.
std::mutex& backend_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Backend>& backend_slot() {
  static std::shared_ptr<Backend> slot;
  return slot;
}
Compiler& compiler_slot() {
  static Compiler slot;
  return slot;
}

}  // namespace

// Returns a new Connection, separate from the shared proxy `s`.
Connection login() {
  Connection c;
  c.login();
  return c;
}

Connection login(std::string_view user) {
  Connection c;
  c.login(user);
  return c;
}

// ---- Recipe ---------------------------------------------------------------

Recipe::Item& Recipe::Item::operator=(Value value) {
  recipe_.set(name_, std::move(value));
  return *this;
}

// An item of the same recipe is linked rather than copied, so `a` keeps following `b`. An item of
// another recipe has its current value copied, with links already resolved.
Recipe::Item& Recipe::Item::operator=(const Item& other) {
  if (&other.recipe_ == &recipe_) {
    recipe_.link(name_, other.name_);
  } else {
    recipe_.set(name_, other.value());
  }
  return *this;
}

Recipe::Item::operator Value() const { return value(); }
Value Recipe::Item::value() const { return recipe_.get(name_); }

Recipe::Recipe(std::string title_, std::string signal_, std::int64_t shots_)
    : title(std::move(title_)),
      signal(std::move(signal_)),
      shots(shots_),
      before_(before_the_task),
      after_(after_the_task) {}

Recipe::Item Recipe::operator[](std::string_view name) { return Item(*this, std::string(name)); }

// Linear scan over the items, which stay in the order they were first set.
const Recipe::Entry* Recipe::find(std::string_view name) const {
  for (const auto& e : items_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Value Recipe::get(std::string_view name) const {
  const Entry* e = find(name);
  // Following more links than there are items means the chain loops back. A link to an item that
  // does not exist ends as KeyError for the requested name.
  for (std::size_t hops = 0; e && e->link; ++hops) {
    if (hops > items_.size()) {
      throw base::ValueError("recipe item " + base::repr_text(name) + " follows itself");
    }
    e = find(*e->link);
  }
  if (!e) throw base::KeyError(base::repr_text(name));
  return e->value;
}

// Resetting an existing item keeps its position and drops any link it had.
void Recipe::set(std::string_view name, Value value) {
  for (auto& e : items_) {
    if (e.name == name) {
      e.value = std::move(value);
      e.link.reset();
      return;
    }
  }
  items_.push_back(Entry{std::string(name), std::move(value), std::nullopt});
}

// Walks the chain from `source` before changing anything. For example, if "b" follows "a", then
// link("a", "b") reaches "a" and throws, so no loop is created. The hop bound ends the walk on a
// chain that already loops.
void Recipe::link(std::string_view name, std::string_view source) {
  // The followed item must exist and must not lead back to `name`.
  std::string_view at = source;
  for (std::size_t hops = 0;; ++hops) {
    if (at == name) {
      throw base::ValueError("recipe item " + base::repr_text(name) + " cannot follow " +
                             base::repr_text(source) + ": that would make it follow itself");
    }
    const Entry* e = find(at);
    if (!e) throw base::KeyError(base::repr_text(at));
    if (!e->link || hops > items_.size()) break;
    at = *e->link;
  }
  for (auto& e : items_) {
    if (e.name == name) {
      // A linked item holds no value of its own; get resolves it through the link.
      e.value = Value();
      e.link = std::string(source);
      return;
    }
  }
  items_.push_back(Entry{std::string(name), Value(), std::string(source)});
}

void Recipe::write_at_start(std::string key, Value value) {
  at_start_.emplace_back(std::move(key), std::move(value));
}

bool Recipe::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> Recipe::item_names() const {
  std::vector<std::string> out;
  for (const auto& e : items_) out.push_back(e.name);
  return out;
}

// Items are exported with their links unresolved. Point axes are checked pairwise against each
// other and against item names. Kept settings are refused only when their entry clashes with an
// item or "signal"; two kept settings may share an entry.
RecipeExport Recipe::export_() const {
  RecipeExport out;
  out.title = title;
  out.signal = signal;
  out.shots = shots;
  out.circuit = circuit;
  for (const auto& e : items_) out.items.push_back(ExportedItem{e.name, e.value, e.link});
  for (std::size_t i = 0; i < point_axes.size(); ++i) {
    const std::string& name = point_axes[i].first;
    if (contains(name))
      throw base::ValueError("the point axis " + base::repr_text(name) + " has the name of an item of the recipe");
    for (std::size_t k = 0; k < i; ++k)
      if (point_axes[k].first == name) throw base::ValueError("the point axis " + base::repr_text(name) + " is given twice");
  }
  out.point_axes = point_axes;
  for (const auto& k : kept_settings) {
    if (contains(k.entry) || k.entry == "signal")
      throw base::ValueError("the kept setting " + base::repr_text(k.key) + " goes to the entry " +
                             base::repr_text(k.entry) + " of meta.other, which " +
                             (k.entry == "signal" ? "holds the signal" : "an item of the recipe has"));
  }
  out.kept_settings = kept_settings;
  out.syspath = syspath;
  out.at_start = at_start_;
  out.before_the_task = before_;
  out.after_the_task = after_;
  return out;
}

// ---- Task -----------------------------------------------------------------

struct Task::State {
  // Joined when the last handle goes: a task run on its own thread ends
  // before its state does.
  ~State() {
    if (worker.joinable()) worker.join();
  }
  std::unique_ptr<TaskRun> run;
  // Started only by a non-blocking submit. The thread holds a raw pointer to this State, which the
  // destructor's join keeps valid.
  std::thread worker;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::int64_t rid = 0;
  std::string title;
  // Whether the bar's last line (the task ended) was shown: once a task,
  // however often it is waited for.
  bool bar_closed = false;

  // Stores the outcome before waking every waiter, all under the lock, so a waiter that sees
  // `done` also sees `rid` and `error`.
  void finish(std::int64_t r, std::exception_ptr e) {
    std::lock_guard lock(mu);
    rid = r;
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

std::int64_t Task::tid() const { return state_->run->tid(); }

namespace {

// Whether the standard error is a terminal, which the progress bar is for:
// asked once (a process's standard error does not become one later on, and
// each wait for a task would ask again).
bool stderr_is_terminal() {
  // A function-local static is initialised once, even with several threads calling.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

}  // namespace

// The lock is held while printing, and wait_for releases it between redraws. finish's notify_all
// ends the wait early. An interval of 0 or less means 0.1 s. bar_closed, read and set under the
// lock, lets only one call print the closing line. The stored error is rethrown on every call.
void Task::bar(double interval) const {
  const bool show = stderr_is_terminal();
  const auto step = std::chrono::duration<double>(interval > 0 ? interval : 0.1);
  std::unique_lock lock(state_->mu);
  while (!state_->done) {
    if (show) {
      *base::stderr_stream() << "\r" << state_->title << " " << progress() << "/" << total()
                             << std::flush;
    }
    state_->cv.wait_for(lock, step);
  }
  if (show && !state_->bar_closed) {
    state_->bar_closed = true;
    *base::stderr_stream() << "\r" << state_->title << " " << progress() << "/" << total()
                           << "\n" << std::flush;
  }
  if (state_->error) std::rethrow_exception(state_->error);
}

// The data is read only after bar has waited for the end, and any failure has been rethrown by
// then.
Value Task::result() const {
  bar(0.1);
  return state_->run->data();
}

std::int64_t Task::rid() const {
  bar(0.1);
  return state_->rid;
}

bool Task::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

// The stored exception is rethrown locally just to sort it by type; CancelledError gives
// "cancelled".
std::string Task::status() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return "running";
  if (!state_->error) return "finished";
  try {
    std::rethrow_exception(state_->error);
  } catch (const base::CancelledError&) {
    return "cancelled";
  } catch (...) {
    return "failed";
  }
}

// The run is cancelled first, so no further point starts. The server is told only while the task
// is still running. A failed request is ignored because the run itself tells the server.
void Task::cancel(const std::string& reason) const {
  state_->run->cancel(reason);
  if (done()) return;
  try {
    s.cancel(tid());
  } catch (const std::exception&) {
    // The run itself tells the server before its next point.
  }
}

std::size_t Task::progress() const { return state_->run->progress.load(); }
std::size_t Task::total() const { return state_->run->total.load(); }

// The compiler is copied under the mutex so a concurrent set_compiler cannot change it mid-copy;
// backend() takes the lock on its own. Blocking mode records a failure in the State and rethrows
// it, so no handle is returned. Otherwise begin() runs on the calling thread, so tid() is known
// when submit returns. The worker then catches every exception and stores it for bar, result and
// rid.
Task submit(const RecipeExport& recipe, const SubmitOptions& options) {
  auto state = std::make_shared<Task::State>();
  state->title = recipe.title;
  Compiler compiler;
  {
    std::lock_guard lock(backend_mutex());
    compiler = compiler_slot();
  }
  state->run = std::make_unique<TaskRun>(recipe, s, backend(), std::move(compiler));
  if (options.block) {
    // One span from the start to the record on this thread: the first
    // point, measured while the server stores the start, finds what the
    // other points find.
    const base::TaskScope scope;
    state->run->begin(true);
    try {
      state->finish(state->run->run(), nullptr);
    } catch (...) {
      state->finish(0, std::current_exception());
      throw;
    }
    return Task(state);
  }
  state->run->begin();
  Task::State* raw = state.get();
  // Capturing the raw pointer rather than the shared_ptr lets the last Task handle destroy the
  // State. The State's destructor then joins this thread.
  state->worker = std::thread([raw] {
    try {
      raw->finish(raw->run->run(), nullptr);
    } catch (...) {
      raw->finish(0, std::current_exception());
    }
  });
  return Task(state);
}

Value get_data_by_rid(std::int64_t rid) { return s.get_data_by_rid(rid); }

void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backend_mutex());
  backend_slot() = std::move(b);
}

// Installs the simulated instruments the first time a backend is asked for while none is set.
// Returns the pointer by value.
std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backend_mutex());
  if (!backend_slot()) backend_slot() = simulated_instruments();
  return backend_slot();
}

// Applies to tasks submitted afterwards, since submit copies the compiler at submission.
void set_compiler(Compiler compiler) {
  std::lock_guard lock(backend_mutex());
  compiler_slot() = std::move(compiler);
}

}  // namespace platform::razud::app
