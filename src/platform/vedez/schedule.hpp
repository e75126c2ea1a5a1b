// The workflow framework's scheduler (its `executor.schedule` module):
// `run` calibrates one workflow; `maintain` first brings the workflow's
// dependencies up to date, depth first, then the workflow itself.
//
// Calibrating a workflow calls its `calibrate`, hands what it gave to
// `analyze` (one parameter: the result, such as a record id; two: the new
// report and the stored one, or none) and stores the report in the data
// directory. A dependency that has `check`, `check_analyze` and a stored
// report is checked first and calibrated again only when the check does not
// leave its report "OK"; other dependencies are calibrated. The target of
// `maintain` is calibrated when `run` is set, else maintained like a
// dependency. A failing `calibrate` or `analyze`, or a report left in a state
// other than "OK", raises CalibrationFailedError.
//
// One scheduler serves the process; tests replace it with a recording fake.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/errors.hpp"
#include "platform/vedez/workflow.hpp"

namespace platform::vedez {

class CalibrationFailedError : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "CalibrationFailedError"; }
};

struct RunOptions {
  bool plot = false;
  bool freeze = false;
};

struct MaintainOptions {
  bool run = false;
  bool plot = false;
  bool freeze = false;
  bool fail_fast = false;
  bool veryfy_source_code = true;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual boost::asio::awaitable<void> run(WorkflowPtr workflow, std::string code, std::string data,
                                           RunOptions options) = 0;
  virtual boost::asio::awaitable<void> maintain(WorkflowPtr workflow, std::string code, std::string data,
                                                MaintainOptions options) = 0;
};

// The framework's own scheduler.
std::shared_ptr<Scheduler> default_scheduler();
// Installs a scheduler (nullptr: the default); returns the one it replaces.
std::shared_ptr<Scheduler> set_scheduler(std::shared_ptr<Scheduler> scheduler);
std::shared_ptr<Scheduler> current_scheduler();

// The operations of the scheduler installed now.
boost::asio::awaitable<void> run(WorkflowPtr workflow, std::string code, std::string data, RunOptions options);
boost::asio::awaitable<void> maintain(WorkflowPtr workflow, std::string code, std::string data,
                                      MaintainOptions options);

}  // namespace platform::vedez
