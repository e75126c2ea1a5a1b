#include "platform/razud/runner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "base/count_text.hpp"
#include "base/errors.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/task_record.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

bool is_axis(const Value& v) {
  return v.is_list() || (v.is_array() && v.as_array().ndim() == 1);
}

std::vector<Value> points_of(const Value& v) {
  if (v.is_list()) return v.as_list();
  const base::Array& a = v.as_array();
  std::vector<Value> out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.element(i));
  return out;
}

bool instrument_key(const std::string& name) { return name.find('.') != std::string::npos; }

// How often (in ms) a sweep looks whether its server is still there.
constexpr std::int64_t kServerLookMs = 250;

// Milliseconds of a monotonic clock that is cheap to read (a few ns; right
// to within a few ms), read at every point of a sweep.
std::int64_t coarse_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// The chips the process holds (the last few), by id, and the id of the
// latest: a task's start request names it, and the server sends its chip
// along only when it is another one.
struct KeptChips {
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<const Value>>> chips;
  std::string latest;
};

KeptChips& kept_chips() {
  static KeptChips kept;
  return kept;
}

Value latest_chip_id() {
  KeptChips& k = kept_chips();
  std::lock_guard lock(k.mu);
  return k.latest.empty() ? Value() : Value(k.latest);
}

// The chip held under the latest id, if any.
std::shared_ptr<const Value> latest_chip() {
  KeptChips& k = kept_chips();
  std::lock_guard lock(k.mu);
  for (const auto& [key, chip] : k.chips) {
    if (key == k.latest) return chip;
  }
  return nullptr;
}

// The instrument settings the newest task this process began on a server
// started with, and that server's noise seed and the task's id (the next
// task there is likely the one after it).
struct KeptInstruments {
  std::mutex mu;
  std::string server;
  std::shared_ptr<const base::Dict> settings;
  std::optional<std::uint64_t> seed;
  std::int64_t tid = 0;
};

KeptInstruments& kept_instruments() {
  static KeptInstruments kept;
  return kept;
}

std::shared_ptr<const base::Dict> instruments_kept_for(const std::string& server) {
  KeptInstruments& k = kept_instruments();
  std::lock_guard lock(k.mu);
  return k.server == server ? k.settings : nullptr;
}

// The noise of the task likely to start next on `server`, if its seed is known.
std::optional<std::uint64_t> noise_of_next(const std::string& server) {
  KeptInstruments& k = kept_instruments();
  std::lock_guard lock(k.mu);
  if (k.server != server || !k.seed) return std::nullopt;
  return task_seed(*k.seed, k.tid + 1);
}

void keep_instruments(const std::string& server, std::shared_ptr<const base::Dict> settings,
                      std::optional<std::uint64_t> seed, std::int64_t tid) {
  KeptInstruments& k = kept_instruments();
  // Declared before the lock: the settings replaced are freed after it is
  // let go.
  std::shared_ptr<const base::Dict> before;
  std::lock_guard lock(k.mu);
  k.server = server;
  before = std::exchange(k.settings, std::move(settings));
  k.seed = seed;
  k.tid = tid;
}

// An id that the server answered to `request` (`what`: "task id" or
// "record id"): a whole number from 0, else ValueError naming the answer.
std::int64_t id_answered(const Value* id, const char* what, const char* request, const std::string& task) {
  if (id != nullptr && id->is_int() && id->as_int() >= 0) return id->as_int();
  throw base::ValueError(task + "the measurement server answered " + base::repr_text(request) + " with the " + what +
                         " " + (id != nullptr ? base::text_head(id->repr(), 64) : std::string("None")) +
                         ", not a whole number from 0");
}

// The server's noise seed from a task_begin answer (none from a server that
// gives none).
std::optional<std::uint64_t> seed_of(const Value& started) {
  const Value* seed = started.is_dict() ? started.as_dict().find(Value("seed")) : nullptr;
  if (seed == nullptr || !seed->is_int() || seed->as_int() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seed->as_int());
}

// The server's chip from a task_begin answer. A server without a chip gives
// an empty one: its instruments reach nothing.
std::shared_ptr<const Value> chip_of(const Connection& connection, const Value& started) {
  const Value* id = started.is_dict() ? started.as_dict().find(Value("chip")) : nullptr;
  if (id == nullptr || !id->is_text()) return std::make_shared<const Value>(base::Dict{});
  KeptChips& k = kept_chips();
  const Value* data = started.as_dict().find(Value("chip_data"));
  if (data == nullptr) {
    std::lock_guard lock(k.mu);
    for (const auto& [key, chip] : k.chips) {
      if (key == id->as_text()) return chip;
    }
  }
  // Sent along (in the server's form, as the start's answer is read), or
  // (an id not held after all) asked for.
  Value fetched = data != nullptr ? wire::materialize(*data) : connection.call("chip", {});
  auto chip = std::make_shared<const Value>(fetched.is_dict() ? std::move(fetched) : Value(base::Dict{}));
  std::lock_guard lock(k.mu);
  if (k.chips.size() >= 4) k.chips.erase(k.chips.begin());
  k.chips.emplace_back(id->as_text(), chip);
  k.latest = id->as_text();
  return chip;
}

}  // namespace

std::uint64_t task_seed(std::uint64_t seed, std::int64_t tid) {
  // splitmix64's finaliser over the seed and the id, each spread first.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(tid) + 0x632BE59BD9B4E019ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

SweepPlan plan_sweep(const app::RecipeExport& recipe) {
  SweepPlan plan;
  std::map<std::string, const app::ExportedItem*> by_name;
  for (const auto& item : recipe.items) by_name[item.name] = &item;
  for (const auto& item : recipe.items) {
    plan.order.push_back(item.name);
    if (item.link) {
      // Follow the chain to the item that holds a value.
      std::string root = *item.link;
      for (std::size_t hops = 0;; ++hops) {
        auto it = by_name.find(root);
        if (it == by_name.end()) throw base::KeyError(base::repr_text(root));
        if (!it->second->link) break;
        if (hops > recipe.items.size()) {
          throw base::ValueError("recipe item " + base::repr_text(item.name) +
                                 " follows itself");
        }
        root = *it->second->link;
      }
      plan.links.emplace_back(item.name, root);
      continue;
    }
    if (is_axis(item.value)) {
      SweepPlan::Axis axis{item.name, item.value, points_of(item.value)};
      if (axis.points.empty()) {
        throw base::ValueError("sweep axis " + base::repr_text(item.name) + " is empty");
      }
      plan.total *= axis.points.size();
      plan.axes.push_back(std::move(axis));
    } else {
      plan.fixed.set(Value(item.name), item.value);
    }
  }
  return plan;
}

namespace {

// A process started as a workflow child may be handed a descriptor (named
// by KORVENDAL_TASK_FD) on which each task it begins is announced as a line
// with its id, so that the process that started it can end the task on the
// server whatever becomes of the child (and the notes of its tasks' compiles
// are passed on: runner.hpp). -1 where there is none.
int task_channel() {
  static const int fd = [] {
    const char* named = std::getenv("KORVENDAL_TASK_FD");
    if (named == nullptr || *named == '\0') return -1;
    char* end = nullptr;
    const long v = std::strtol(named, &end, 10);
    if (*end != '\0' || v < 3 || v > 1 << 20) return -1;
    const int flags = ::fcntl(static_cast<int>(v), F_GETFD);
    if (flags < 0) return -1;
    // Not handed further, to programs this one starts.
    ::fcntl(static_cast<int>(v), F_SETFD, flags | FD_CLOEXEC);
    return static_cast<int>(v);
  }();
  return fd;
}

// One line on the channel, in one write where it fits the pipe's atomic
// size, so that lines from several threads do not mix.
void tell_channel(const std::string& line) {
  const int fd = task_channel();
  if (fd < 0) return;
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t put = ::write(fd, line.data() + at, line.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += static_cast<std::size_t>(put);
  }
}

void announce_task(std::int64_t tid) { tell_channel(std::to_string(tid) + "\n"); }

}  // namespace

void announce_note(std::string_view note) {
  if (task_channel() < 0) return;
  std::string line = "note ";
  line.append(note);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  tell_channel(line + "\n");
}

TaskRun::TaskRun(app::RecipeExport recipe, Connection connection,
                 std::shared_ptr<Backend> backend, Compiler compiler)
    : recipe_(std::move(recipe)),
      connection_(std::move(connection)),
      backend_(std::move(backend)),
      compiler_(std::move(compiler)),
      token_(base::current_cancel_token()) {
  forward_ = token_.on_cancel([this] { cancel(token_.reason()); });
}

base::CancelledError TaskRun::cancelled_error() {
  std::lock_guard lock(reason_mu_);
  return base::CancelledError("task " + std::to_string(tid_) + " cancelled" +
                              (cancel_reason_.empty() ? std::string() : ": " + cancel_reason_));
}

void TaskRun::cancel(std::string reason) {
  {
    std::lock_guard lock(reason_mu_);
    if (cancel_reason_.empty()) cancel_reason_ = std::move(reason);
  }
  cancel_requested_ = true;
  stop_.cancel();
}

base::Dict TaskRun::run_kwargs() const {
  base::Dict out;
  if (!run_.empty()) out.set(Value("run"), Value(run_));
  return out;
}

void TaskRun::check_same_run() {
  if (run_.empty()) return;
  const std::string now = connection_.server_run();
  if (now.empty() || now == run_) return;
  restarted_ = true;
  throw base::ConnectionError("task " + std::to_string(tid_) + " (" + recipe_.title +
                              "): the razud server restarted while the task ran (it began on the server's run " +
                              base::repr_text(run_) + ", and the server runs as " + base::repr_text(now) +
                              " now): the task is not ended there and its record is not stored");
}

void TaskRun::end_cancelled() noexcept {
  // The server marks the task cancelled; closing it writes the after-hooks
  // and stores no record. A server that restarted is left alone.
  if (restarted_) return;
  try {
    const base::Dict run = run_kwargs();
    base::List end{Value(tid_), hooks_value(recipe_.after_the_task), Value("cancelled"),
                   Value(cancelled_error().message()), Value()};
    try {
      connection_.call("cancel", {Value(tid_)}, run);
      connection_.call("task_end", end, run);
    } catch (const base::OSError&) {
      // Not heard (the server is full, or does not answer): the end goes
      // once it can hear it, so that the task does not stay running.
      connection_.send_later("task_end", std::move(end), run);
    }
  } catch (...) {
    // The cancellation is what the caller needs to hear of.
  }
}

void TaskRun::end_failed(const std::string& why) noexcept {
  if (restarted_) return;
  try {
    base::List end{Value(tid_), hooks_value(recipe_.after_the_task), Value("failed"), Value(why), Value()};
    try {
      connection_.call("task_end", end, run_kwargs());
    } catch (const base::OSError&) {
      // Not heard: it goes once the server can hear it.
      connection_.send_later("task_end", std::move(end), run_kwargs());
    }
  } catch (...) {
    // The task's own error is the one that matters to the caller.
  }
}

Value TaskRun::hooks_value(const app::Hooks& hooks) {
  base::List out;
  out.reserve(hooks.size());
  for (const auto& [k, v] : hooks) out.push_back(base::list({Value(k), v}));
  return out;
}

std::int64_t TaskRun::begin(bool first_point_ahead) {
  // A signal (or shot count) that the instruments cannot record is refused
  // before a task begins: no task is opened for it.
  backend_->check(TaskSpec{recipe_.title, recipe_.signal, recipe_.shots, recipe_.circuit.is_literal(), nullptr, 0});
  // The tree kept from the task before is named; the server sends the tree
  // only when it is another one.
  const std::string server = connection_.server_key();
  const std::string held = kept_tree_id(server);
  base::List args;
  args.reserve(7);
  args.emplace_back(recipe_.title);
  args.emplace_back(recipe_.signal);
  args.emplace_back(recipe_.shots);
  args.push_back(hooks_value(recipe_.before_the_task));
  args.push_back(latest_chip_id());
  if (!held.empty() || !recipe_.at_start.empty()) args.push_back(held.empty() ? Value() : Value(held));
  // The writes made at the start ride in the same request; the server
  // makes them a change of their own, ahead of the start's.
  if (!recipe_.at_start.empty()) args.push_back(hooks_value(recipe_.at_start));
  // While the server stores the start (a synced write), the first point is
  // measured on what the task before started with here. The answer tells
  // whether this task starts with the same (its before-hooks included).
  std::shared_ptr<const Value> ahead_tree;
  std::shared_ptr<const Value> ahead_chip;
  std::shared_ptr<const base::Dict> ahead_instruments;
  // (Its noise is the next task's on that server, as far as this process
  // can tell: a task that another client starts meanwhile takes that id.)
  std::optional<std::uint64_t> ahead_noise;
  if (first_point_ahead && !held.empty() && recipe_.circuit.is_pure() && backend_->measures_ahead()) {
    ahead_tree = kept_tree(server, held);
    ahead_chip = latest_chip();
    ahead_instruments = instruments_kept_for(server);
    ahead_noise = noise_of_next(server);
  }
  ahead_.reset();
  // An error of the point measured ahead is dropped with it: the sweep
  // measures that point as any other, errors and all.
  const auto measure = [&] {
    ahead_ = measure_ahead(ahead_tree, ahead_chip, ahead_instruments, ahead_noise.value_or(0));
  };
  // The answer's tree is read in the server's form and kept so (see
  // wire::opened_small): a large value in it costs its text, not a value
  // per item, and is read whole only where something reads it.
  constexpr auto kStored = wire::ResultForm::Stored;
  // A run cancelled before its task began begins none: the transport still
  // sends what a cancelled call asks for (its last words, such as the end
  // of a task it had begun), so the start is refused here.
  if (cancel_requested_.load()) {
    std::lock_guard lock(reason_mu_);
    throw base::CancelledError(recipe_.title + ": cancelled before its task began" +
                               (cancel_reason_.empty() ? std::string() : ": " + cancel_reason_));
  }
  Value started = ahead_tree && ahead_chip && ahead_instruments
                      ? connection_.call_while("task_begin", args, measure, kStored)
                      : connection_.call_in(kStored, "task_begin", args);
  tid_ = id_answered(started.get("tid"), "task id", "task_begin", recipe_.title + ": ");
  if (const Value* run = started.as_dict().find_text("run"); run && run->is_text()) run_ = run->as_text();
  announce_task(tid_);
  // The task is running on the server from here: what stops the rest of
  // its start (a cancel while its tree or chip is fetched) ends it.
  try {
    take_start(started, server);
  } catch (const base::CancelledError&) {
    end_cancelled();
    throw;
  } catch (const std::exception& e) {
    end_failed(e.what());
    throw;
  }
  return tid_;
}

void TaskRun::take_start(Value& started, const std::string& server) {
  base::Dict& answer = started.as_dict();
  const Value* id = answer.find_text("tree_id");
  const std::string tree_id = id && id->is_text() ? id->as_text() : std::string();
  if (Value* sent = answer.find_text("tree")) {
    // The answer's tree moves into the task (no copy of it).
    tree_ = std::make_shared<const Value>(wire::opened_small(std::move(*sent)));
  } else {
    tree_ = kept_tree(server, tree_id);
    // Left out for an id that is not held after all (another task of this
    // process kept another tree meanwhile): the task's own snapshot is it.
    if (!tree_) {
      tree_ = std::make_shared<const Value>(
          wire::opened_small(connection_.call_in(wire::ResultForm::Stored, "snapshot", {Value(tid_)})));
    }
  }
  if (const Value* time = answer.find_text("time"); time && time->is_real())
    keep_task_tree(server, tid_, time->as_real(), tree_id, tree_);
  // The instruments' settings, kept in the server's form too: they are read
  // as numbers (a value of another kind is refused where it is read).
  Value& settings = started["instruments"];
  if (!settings.is_dict()) settings = wire::materialize(settings);
  instruments_ = std::make_shared<const base::Dict>(std::move(settings.as_dict()));
  const std::optional<std::uint64_t> seed = seed_of(started);
  noise_ = seed ? task_seed(*seed, tid_) : 0;
  keep_instruments(server, instruments_, seed, tid_);
  chip_ = chip_of(connection_, started);
  // The point measured ahead stands only for a task that starts as it was
  // measured for; its data, only with this task's noise.
  if (ahead_ && !(ahead_->tree == tree_ && ahead_->chip == chip_ &&
                  (ahead_->instruments == instruments_ || *ahead_->instruments == *instruments_))) {
    ahead_.reset();
  }
  if (ahead_ && ahead_->noise != noise_) ahead_->data.reset();
}

std::int64_t TaskRun::run() {
  // Answers that cannot change within the task (the configuration file that
  // each point's compile looks up) are found once for all its points.
  const base::TaskScope scope;
  const base::CancelScope cancel_scope(stop_.token());
  Value rid;
  bool end_out = false;
  try {
    // The record moves into the request (a braced list would copy it).
    base::List end;
    end.reserve(5);
    end.emplace_back(tid_);
    end.push_back(hooks_value(recipe_.after_the_task));
    end.emplace_back("finished");
    end.emplace_back("");
    end.push_back(sweep());
    check_same_run();
    end_out = true;
    rid = connection_.call("task_end", end, run_kwargs());
    // The stacked data went out in the record; it comes back as the task's
    // result without a copy.
    if (Value* data = end.back().as_dict().find_text("data")) data_ = std::move(*data);
  } catch (const base::CancelledError&) {
    // Points not yet measured are not measured.
    end_cancelled();
    throw;
  } catch (const std::bad_alloc&) {
    // What the points held is freed by now: the task fails in words.
    const base::MemoryError error("task " + std::to_string(tid_) + " (" + recipe_.title + "): " + base::kOutOfMemory +
                                  "; the task failed");
    end_failed(error.message());
    throw error;
  } catch (const std::exception& e) {
    end_failed(e.what());
    // An end that went out whole and was not answered may have been stored.
    const auto* lost = dynamic_cast<const base::OSError*>(&e);
    if (end_out && lost != nullptr && dynamic_cast<const WentOutUnanswered*>(&e) != nullptr) {
      wire::throw_error(lost->kind(), lost->message() + "; task " + std::to_string(tid_) +
                                          "'s end went out and no answer came: its record may have been stored");
    }
    throw;
  }
  // Cancelled on the server (by another client) while its points ran.
  if (rid.is_none()) throw base::CancelledError("task " + std::to_string(tid_) + " cancelled on the server");
  return id_answered(&rid, "record id", "task_end", "task " + std::to_string(tid_) + " (" + recipe_.title + "): ");
}

// What a sweep sets up before its first point: the plan, and the builder's
// arguments and instrument settings with a slot per swept name. Its slots
// point into its own mappings: it stays where it was made.
struct TaskRun::Setup {
  SweepPlan plan;
  TaskSpec spec;
  std::map<std::string, std::string> root_of;
  base::Dict args;
  base::Dict instruments;
  std::vector<std::string> fixed_instruments;  // written to the server before the first point
  std::vector<std::vector<Value*>> slots;      // per axis
  std::vector<std::vector<std::string>> written;  // per axis: instrument names written at each of its points
};

void TaskRun::set_up(Setup& s, const std::shared_ptr<const Value>& chip, const base::Dict& instruments,
                     std::uint64_t noise) const {
  s.plan = plan_sweep(recipe_);
  const SweepPlan& plan = s.plan;
  s.spec = TaskSpec{recipe_.title, recipe_.signal, recipe_.shots, recipe_.circuit.is_literal(), chip, noise};
  s.instruments = instruments;
  std::map<std::string, std::size_t> axis_of;
  for (std::size_t a = 0; a < plan.axes.size(); ++a) axis_of[plan.axes[a].name] = a;
  s.root_of = std::map<std::string, std::string>(plan.links.begin(), plan.links.end());
  for (const auto& name : plan.order) {
    const std::string root = s.root_of.count(name) ? s.root_of[name] : name;
    const Value* fixed = plan.fixed.find(Value(root));
    Value& slot = instrument_key(name) ? s.instruments[Value(name)] : s.args[Value(name)];
    if (fixed) {
      slot = *fixed;
      if (instrument_key(name)) s.fixed_instruments.push_back(name);
    }
  }
  s.slots.assign(plan.axes.size(), {});
  s.written.assign(plan.axes.size(), {});
  for (const auto& name : plan.order) {
    const std::string root = s.root_of.count(name) ? s.root_of[name] : name;
    auto a = axis_of.find(root);
    if (a == axis_of.end()) continue;
    if (instrument_key(name)) {
      s.slots[a->second].push_back(s.instruments.find(Value(name)));
      s.written[a->second].push_back(name);
    } else {
      s.slots[a->second].push_back(s.args.find(Value(name)));
    }
  }
}

std::optional<TaskRun::Ahead> TaskRun::measure_ahead(std::shared_ptr<const Value> tree,
                                                     std::shared_ptr<const Value> chip,
                                                     std::shared_ptr<const base::Dict> instruments,
                                                     std::uint64_t noise) {
  if (!recipe_.circuit.is_pure() || cancel_requested_.load()) return std::nullopt;
  const base::CancelScope cancel_scope(stop_.token());
  // A server on this machine is often woken on this core, and would wait
  // for this work to end before it even reads the request (the scheduler
  // lets a running thread keep its core): it goes first. The sync it then
  // waits on is the time this work fills.
  ::sched_yield();
  Setup s;
  set_up(s, chip, *instruments, noise);
  // Settings written to the server come first; so does the task's start.
  if (!s.fixed_instruments.empty()) return std::nullopt;
  for (const auto& names : s.written) {
    if (!names.empty()) return std::nullopt;
  }
  backend_->check(s.spec);
  for (std::size_t a = 0; a < s.plan.axes.size(); ++a) {
    for (Value* slot : s.slots[a]) *slot = s.plan.axes[a].points[0];
  }
  auto ctx = std::make_shared<const TreeContext>(tree);
  Ahead ahead{std::move(tree), std::move(chip), std::move(instruments), noise, ctx, {}, {}, {}};
  // The point goes on only while the server's answer is out: once it has
  // come, the point is measured after the start as far as it got here
  // (what it built and compiled stands if the task starts as it was
  // measured for), so that a start on other settings costs at most the
  // stage that was under way.
  ahead.circuit = recipe_.circuit.is_builder() ? recipe_.circuit.builder()(s.args, *ctx) : recipe_.circuit.literal();
  if (answer_has_come()) return ahead;
  ahead.program = compiler_ ? compiler_(*ahead.circuit, *ctx, s.spec) : Value();
  const std::vector<std::size_t> index(s.plan.axes.size(), 0);
  const PointRequest point{s.spec, s.args, s.instruments, *ahead.circuit, *ahead.program, *ctx, index};
  // A long point (its pulses take the simulated instruments long) is not
  // measured on speculation.
  if (answer_has_come() || !backend_->quick(point)) return ahead;
  // The server's sync needs a moment of the core between writing the log
  // and flushing the disk.
  ::sched_yield();
  ahead.data = backend_->acquire(point);
  return ahead;
}

namespace {

// The bytes the numbers (and texts) of a point's results take as the wire
// writes them, each with its separator: what the point adds to the stacked
// record, whose keys and framing come once.
double wire_bytes(const Value& v) {
  const auto real = [](double x) { return static_cast<double>(base::repr_real(x).size()) + 1; };
  const auto whole = [](std::int64_t i) { return static_cast<double>(std::to_string(i).size()) + 1; };
  switch (v.kind()) {
    case base::Kind::Int: return whole(v.as_int());
    case base::Kind::Real: return real(v.as_real());
    case base::Kind::Complex: return real(v.as_complex().real()) + real(v.as_complex().imag());
    case base::Kind::Text: return static_cast<double>(v.as_text().size()) + 3;
    case base::Kind::Array: {
      const base::Array& a = v.as_array();
      double sum = 0;
      switch (a.dtype()) {
        case base::Array::Dtype::Real: for (double x : a.reals()) sum += real(x); break;
        case base::Array::Dtype::Complex:
          for (const auto& c : a.complexes()) sum += real(c.real()) + real(c.imag());
          break;
        case base::Array::Dtype::Int: for (std::int64_t i : a.ints()) sum += whole(i); break;
      }
      return sum;
    }
    case base::Kind::Dict: {
      double sum = 0;
      for (const auto& [key, item] : v.as_dict()) sum += wire_bytes(item);
      return sum;
    }
    default:
      if (v.is_sequence()) {
        double sum = 0;
        for (const auto& item : v.items()) sum += wire_bytes(item);
        return sum;
      }
      return 5;  // none, a bool
  }
}

// A sweep whose record would be longer than a record may be (the longest
// answer a client reads back, RAZUD_MAX_ANSWER_BYTES, by default the
// server's longest request line) fails after its first point rather than
// after its last (a sweep of one point, before its record is sent): the
// estimate is the first point's results as the wire writes them, with 25
// bytes a sweep value, times the points.
void check_record_size(const SweepPlan& plan, const Value& first, const std::string& title) {
  const double per_point = wire_bytes(first) + 25.0 * static_cast<double>(plan.axes.size());
  const double estimate = per_point * static_cast<double>(plan.total);
  const std::size_t limit = max_answer_bytes();
  if (estimate <= static_cast<double>(limit)) return;
  std::string over;
  for (std::size_t a = 0; a < plan.axes.size(); ++a) {
    if (a) over += a + 1 == plan.axes.size() ? " and " : ", ";
    over += plan.axes[a].name;
  }
  throw base::ValueError(title + ": the sweep" + (over.empty() ? "" : " over " + over) + " has " +
                         std::to_string(plan.total) + (plan.total == 1 ? " point" : " points") +
                         ", whose record would take about " + base::count_text(std::round(estimate)) +
                         " bytes (" + base::count_text(std::round(per_point)) +
                         " a point), more than a record may take (RAZUD_MAX_ANSWER_BYTES, " + std::to_string(limit) +
                         " bytes); about " + base::count_text(static_cast<double>(limit) / per_point) + " points fit");
}

// The values of the sweep axes at a point, by axis name.
base::Dict point_values(const SweepPlan& plan, const std::vector<std::size_t>& index) {
  base::Dict out;
  for (std::size_t a = 0; a < plan.axes.size(); ++a) out.set(Value(plan.axes[a].name), plan.axes[a].points[index[a]]);
  return out;
}

}  // namespace

Value TaskRun::sweep() {
  Setup s;
  set_up(s, chip_, *instruments_, noise_);
  const SweepPlan& plan = s.plan;
  const TaskSpec& spec = s.spec;
  if (recipe_.circuit.empty()) throw base::ValueError("the recipe has no circuit");
  backend_->check(spec);
  total = plan.total;
  for (const auto& name : s.fixed_instruments) {
    connection_.write(name, *s.instruments.find(Value(name)));
  }

  // The first point measured while the server stored the start, if it
  // stands; its context serves the whole task.
  std::optional<Ahead> ahead = std::exchange(ahead_, std::nullopt);
  const std::shared_ptr<const base::Context> ctx_held =
      ahead ? ahead->ctx : std::make_shared<const TreeContext>(tree_);
  const base::Context& ctx = *ctx_held;
  std::vector<std::size_t> index(plan.axes.size(), 0);
  std::vector<std::size_t> previous(plan.axes.size(), 0);
  std::vector<Value> points;
  points.reserve(plan.total);
  // The points are measured here, without the server: every so often the
  // link is looked at (no request), so that a server that went away stops
  // the sweep within about that time rather than at the record.
  std::int64_t next_look = coarse_ms() + kServerLookMs;
  for (std::size_t p = 0; p < plan.total; ++p) {
    if (cancel_requested_.load()) throw cancelled_error();
    if (const std::int64_t now = coarse_ms(); now >= next_look) {
      connection_.check_server();
      check_same_run();
      next_look = now + kServerLookMs;
    }
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
      if (p != 0 && index[a] == previous[a]) continue;  // this axis did not move
      const Value& v = plan.axes[a].points[index[a]];
      for (Value* slot : s.slots[a]) *slot = v;
      for (const auto& name : s.written[a]) connection_.write(name, v);
    }
    previous = index;
    if (p == 0 && ahead && ahead->data) {
      points.push_back(std::move(*ahead->data));
    } else {
      // (The first point goes on from where it got ahead of the start.)
      const bool built = p == 0 && ahead && ahead->circuit;
      Value circuit = built ? std::move(*ahead->circuit)
                      : recipe_.circuit.is_builder() ? recipe_.circuit.builder()(s.args, ctx)
                                                     : recipe_.circuit.literal();
      const Value program = built && ahead->program ? std::move(*ahead->program)
                            : compiler_                 ? compiler_(circuit, ctx, spec)
                                                        : Value();
      try {
        points.push_back(backend_->acquire(PointRequest{spec, s.args, s.instruments, circuit, program, ctx, index}));
      } catch (FullScaleError& e) {
        e.set_point(point_values(plan, index));
        throw;
      } catch (const base::CancelledError&) {
        // The point stopped by the run's cancel: said as the run says it.
        if (cancel_requested_.load()) throw cancelled_error();
        throw;
      }
    }
    if (p == 0) check_record_size(plan, points.front(), recipe_.title);
    progress = p + 1;
    for (std::size_t a = plan.axes.size(); a-- > 0;) {
      if (++index[a] < plan.axes[a].points.size()) break;
      index[a] = 0;
    }
  }

  return task_record(recipe_, plan, s.root_of, std::move(points), ctx);
}

}  // namespace platform::razud
