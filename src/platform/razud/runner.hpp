// The sweep loop of a measurement task, run on the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/value.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/backend.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/stack.hpp"

namespace platform::razud {

// A recipe's items resolved into fixed values, sweep axes and links.
struct SweepPlan {
  struct Axis {
    std::string name;
    base::Value def;                  // the item as given (list or 1-D array)
    std::vector<base::Value> points;  // its elements
  };
  std::vector<Axis> axes;  // first item outermost
  base::Dict fixed;        // every item that is not swept, in item order
  // Every item that follows another, with the item it ends at.
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> order;  // every item name, in item order
  std::size_t total = 1;           // number of points
};

// Passes a note of a task's compiles (what the compiled road logs: a gate
// that played the gate library's defaults, led by the task's title) on to
// the process that started this one as a workflow child, as a line "note "
// and the note (newlines made spaces) on its task channel (KORVENDAL_TASK_FD,
// where each task begun is announced by its id); nothing where there is none.
void announce_note(std::string_view note);

// Resolves the items. ValueError for an empty sweep axis (naming it),
// KeyError for a link to an item that is not set.
SweepPlan plan_sweep(const app::RecipeExport& recipe);

// One task from start to stored record.
//
// Cancellation: `cancel()`, or the calling thread's current cancellation
// token (base/cancel.hpp) at the time the run is made, stops the sweep
// before its next point, and the point being measured too: the run's own
// token is the current one while it measures, which the instruments look
// at as they work (the simulated chip between blocks of samples). The run
// then asks the server to cancel the task, closes it (after-hooks written,
// no record) and throws base::CancelledError.
// A task that the server reports cancelled when it ends (another client
// cancelled it) ends the same way.
class TaskRun {
 public:
  TaskRun(app::RecipeExport recipe, Connection connection, std::shared_ptr<Backend> backend,
          Compiler compiler);

  // Opens the task on the server (before-hooks, snapshot); returns the tid.
  // A run cancelled before then opens none (CancelledError "<title>:
  // cancelled before its task began: <reason>"), and so does one whose
  // signal or shots the backend refuses (its check, ValueError). Should the rest of the
  // start fail once the server has begun the task (a cancel while its tree
  // or chip is fetched), the task is closed as run() closes it (cancelled,
  // or failed) and the error rethrown.
  //
  // With `first_point_ahead`, the first point is measured while the server
  // stores the start, on what the task before it on this server started
  // with, when the backend measures ahead, the circuit is pure (see
  // app::Circuit::pure) and the task writes no instrument setting. The point is kept only when this task starts (after its
  // before-hooks) with the same tree, chip and instrument settings, and
  // its data only when the task has the id (so the noise) it was measured
  // for, the one after the task before on that server; else the sweep
  // measures it as any other. Whoever asks for this runs the task on
  // this thread within one base::TaskScope from begin() to the end of run().
  std::int64_t begin(bool first_point_ahead = false);
  // Runs the sweep and stores the record; returns the record id. On any
  // failure the task is closed as failed (after-hooks written) and the
  // error is rethrown unchanged. A server that goes away while the points
  // are measured (its link closed, and no new one taken) stops the sweep
  // within about a quarter of a second after the point being measured,
  // with the ConnectionRefusedError a request to it would raise. A server
  // that restarted meanwhile (a new link reaches another run of it than
  // the one that began the task; see Transport::server_run) fails the task
  // as soon as the sweep's look at the link finds it, or at its end, with
  // ConnectionError "task 1 (Rabi): the razud server restarted while the
  // task ran ...", and nothing of the task is sent to that run: neither
  // its end nor a cancel (a task of the same id there is another's). An
  // end whose answer did not come (its time ran out, or the link closed)
  // says that its record may have been stored.
  std::int64_t run();

  std::int64_t tid() const { return tid_; }
  // Thread-safe; returns at once.
  void cancel(std::string reason = "cancelled");
  const base::Value& data() const { return data_; }
  std::atomic<std::size_t> progress{0};
  std::atomic<std::size_t> total{0};

 private:
  struct Setup;
  // The first point, measured while the server stored the start (as far as
  // it got: built, compiled, measured), and what it was measured for.
  struct Ahead {
    std::shared_ptr<const base::Value> tree;
    std::shared_ptr<const base::Value> chip;
    std::shared_ptr<const base::Dict> instruments;
    std::uint64_t noise = 0;
    std::shared_ptr<const base::Context> ctx;
    std::optional<base::Value> circuit, program, data;
  };
  void set_up(Setup& s, const std::shared_ptr<const base::Value>& chip, const base::Dict& instruments,
              std::uint64_t noise) const;
  std::optional<Ahead> measure_ahead(std::shared_ptr<const base::Value> tree, std::shared_ptr<const base::Value> chip,
                                     std::shared_ptr<const base::Dict> instruments, std::uint64_t noise);
  // What begin() takes from the start's answer (`started`), the task's id known.
  void take_start(base::Value& started, const std::string& server);
  base::Value sweep();
  base::CancelledError cancelled_error();
  // Close the task on the server as cancelled (it stores no record) or as
  // failed; whatever the server does, they throw nothing.
  void end_cancelled() noexcept;
  void end_failed(const std::string& why) noexcept;
  // Fails the task in words naming the restart when the server it reaches
  // now is another run than the one that began it.
  void check_same_run();
  // The keyword that names that run to an end or a cancel (none when the
  // server did not name it).
  base::Dict run_kwargs() const;
  static base::Value hooks_value(const app::Hooks& hooks);

  app::RecipeExport recipe_;
  Connection connection_;
  std::shared_ptr<Backend> backend_;
  Compiler compiler_;
  std::int64_t tid_ = 0;
  // The run of the server that began the task ("run" of its start), and
  // whether the server reached since is another one.
  std::string run_;
  bool restarted_ = false;
  base::CancelToken token_;
  std::atomic<bool> cancel_requested_{false};
  std::mutex reason_mu_;
  std::string cancel_reason_;
  // Cancelled with the run: the current token while points are measured.
  base::CancelSource stop_;
  std::shared_ptr<const base::Value> tree_;  // the tree at the task's start (shared with the kept one)
  std::shared_ptr<const base::Value> chip_;  // the server's chip (the instruments' truth)
  std::shared_ptr<const base::Dict> instruments_;  // the server's settings at the start
  std::uint64_t noise_ = 0;  // the task's own noise (TaskSpec::noise)
  std::optional<Ahead> ahead_;
  base::Value data_;
  // token_'s cancellation cancels the run (the last member: it goes first).
  base::CancelToken::Registration forward_;
};

}  // namespace platform::razud
