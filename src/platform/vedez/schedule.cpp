/*
 * Calibrates workflows and keeps chains of them current, writing each result as a Report in the
 * data directory. A Scheduler sits in a mutex-guarded slot that starts as the shared
 * DefaultScheduler, and the free run and maintain look it up on each call and await it. The
 * default maintain walks dependencies depth first through get_dependents, refreshing each after
 * its own dependencies, then calibrates or refreshes the target. Each step the workflow supplies
 * runs inside guarded, so a base::Error from it surfaces as CalibrationFailedError naming the
 * workflow and the step.
 */
#include "platform/vedez/schedule.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "platform/vedez/load.hpp"
#include "platform/vedez/storage.hpp"

namespace platform::vedez {

namespace {

using base::Value;

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class DefaultScheduler final : public Scheduler {
 public:
  boost::asio::awaitable<void> run(WorkflowPtr workflow, std::string /*code*/, std::string data,
                                   RunOptions /*options*/) override {
    calibrate(*workflow, data);
    co_return;
  }

  boost::asio::awaitable<void> maintain(WorkflowPtr workflow, std::string code, std::string data,
                                        MaintainOptions options) override {
    // The target is marked visited up front, so a dependency chain leading back to it is not
    // recursed into.
    std::set<std::string> visited{workflow->workflow_id()};
    maintain_dependencies(workflow, code, data, options, visited);
    if (options.run) {
      calibrate(*workflow, data);
    } else {
      refresh(*workflow, data);
    }
    co_return;
  }

 private:
  void maintain_dependencies(const WorkflowPtr& workflow, const std::string& code, const std::string& data,
                             const MaintainOptions& options, std::set<std::string>& visited) {
    for (const auto& dep : get_dependents(workflow, code, options.veryfy_source_code)) {
      // insert fails for an id already seen, which stops cycles and keeps a shared dependency from
      // being refreshed twice.
      if (!visited.insert(dep->workflow_id()).second) continue;
      maintain_dependencies(dep, code, data, options, visited);
      refresh(*dep, data);
    }
  }

  // Checks a workflow that can be checked against its stored report and
  // calibrates it unless the check leaves the report "OK".
  void refresh(Workflow& wf, const std::string& data) {
    if (wf.has("check") && wf.has("check_analyze")) {
      if (auto history = load_report(data, wf.workflow_id())) {
        // A new Report starts in state "OK", so unless check_analyze changes that state the check
        // report is saved and calibration is skipped.
        auto report = std::make_shared<Report>();
        report->workflow = wf.workflow_id();
        report->time = now();
        report->data = guarded(wf, "check", [&] { return call(wf.get("check")); });
        guarded(wf, "check_analyze",
                [&] { return call(wf.get("check_analyze"), {Value(report), Value(history)}); });
        if (report->state == "OK") {
          save_report(data, *report);
          return;
        }
      }
    }
    calibrate(wf, data);
  }

  void calibrate(Workflow& wf, const std::string& data) {
    auto report = std::make_shared<Report>();
    report->workflow = wf.workflow_id();
    report->time = now();
    report->data = guarded(wf, "calibrate", [&] { return call(wf.get("calibrate")); });
    if (const Value* analyze = wf.find("analyze"); analyze != nullptr && !analyze->is_none()) {
      const Function* fn = as_function(*analyze);
      // An analyze with two or more required positional parameters, such as analyze(report,
      // history), gets the new report and the stored one (None when none is stored). Any other
      // analyze gets only what calibrate returned.
      if (fn != nullptr && fn->required_positionals() >= 2) {
        auto history = load_report(data, wf.workflow_id());
        guarded(wf, "analyze", [&] { return call(*analyze, {Value(report), history ? Value(history) : Value()}); });
      } else {
        guarded(wf, "analyze", [&] { return call(*analyze, {report->data}); });
      }
    }
    // A report left outside "OK" is not saved, so the stored report keeps its earlier content.
    if (report->state != "OK") {
      throw CalibrationFailedError("Calibration of " + wf.workflow_id() + " ended in state '" + report->state + "'");
    }
    save_report(data, *report);
  }

  template <class Fn>
  static Value guarded(const Workflow& wf, const char* step, Fn&& fn) {
    try {
      return fn();
    } catch (const CalibrationFailedError&) {
      throw;
    } catch (const base::Error& e) {
      throw CalibrationFailedError("Calibration of " + wf.workflow_id() + " failed in " + step + ": " +
                                   e.formatted());
    }
  }
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Scheduler>& slot() {
  static std::shared_ptr<Scheduler> s = default_scheduler();
  return s;
}

}  // namespace

std::shared_ptr<Scheduler> default_scheduler() {
  static const std::shared_ptr<Scheduler> s = std::make_shared<DefaultScheduler>();
  return s;
}

std::shared_ptr<Scheduler> set_scheduler(std::shared_ptr<Scheduler> scheduler) {
  if (!scheduler) scheduler = default_scheduler();
  std::lock_guard lock(mu());
  std::swap(slot(), scheduler);
  return scheduler;
}

std::shared_ptr<Scheduler> current_scheduler() {
  std::lock_guard lock(mu());
  return slot();
}

// The scheduler is copied out under the lock and held across the await, so replacing it meanwhile
// does not end its life mid-run.
boost::asio::awaitable<void> run(WorkflowPtr workflow, std::string code, std::string data, RunOptions options) {
  auto s = current_scheduler();
  co_await s->run(std::move(workflow), std::move(code), std::move(data), options);
}

boost::asio::awaitable<void> maintain(WorkflowPtr workflow, std::string code, std::string data,
                                      MaintainOptions options) {
  auto s = current_scheduler();
  co_await s->maintain(std::move(workflow), std::move(code), std::move(data), options);
}

}  // namespace platform::vedez
