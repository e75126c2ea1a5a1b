// The in-process workflow launcher (`korvendal.task.vedez.base_v2`): runs a
// workflow file through the system's runner on an event loop of its own,
// with the code directory WORK_DIR, the data directory
// WORK_DIR/tmp/maintain_logs, the config API "utils.config_api", one
// attempt, fail-fast entries and source verification.
#pragma once

#include <string>

#include "base/value.hpp"
#include "korvendal/task/vedez/base.hpp"

namespace korvendal::vedez {

// The working directory when the package was first loaded; it does not
// follow later changes of the working directory.
const std::string& WORK_DIR();

// The runner's positional arguments for one call.
base::List runner_arguments(const std::string& workflow, const base::Value& plot, const base::List& args,
                            const Kwargs& kwargs);

class RunFunctionTask {
 public:
  // 执行任务
  // workflow: workflow文件名
  // Answers what the runner answers: none. What the runner raises passes.
  base::Value run_template(const std::string& workflow = "templates/S21_template.py", const base::Value& plot = true,
                           const base::List& args = {}, const Kwargs& kwargs = {});
};

// The "tid" entry of what `run_template` answers: none once the workflow ran.
base::Value call_interface_in_process(const std::string& workflow, const base::Value& plot = true,
                                      const base::List& args = {}, const Kwargs& kwargs = {});

}  // namespace korvendal::vedez
