/*
 * Builds the runner's positional arguments for a workflow and runs it to completion in this
 * process after loading the package. The run answers none, so the task id taken from it is none as
 * well.
 */
#include "korvendal/task/vedez/base_v2.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "korvendal/task/vedez/run.hpp"
#include "korvendal/task/vedez/vedez.hpp"

namespace korvendal::vedez {

using base::Value;

// Captured on the first call; later changes of the working directory do not reach it.
const std::string& WORK_DIR() {
  static const std::string dir = std::filesystem::current_path().string();
  return dir;
}

base::List runner_arguments(const std::string& workflow, const Value& plot, const base::List& args,
                            const Kwargs& kwargs) {
  const std::string& work = WORK_DIR();
  // A slash is added only when missing: "/srv" gives "/srv/tmp/maintain_logs" and "/" gives
  // "/tmp/maintain_logs".
  const std::string data = work + (work.ends_with('/') ? "" : "/") + "tmp/maintain_logs";
  base::List out = {Value(workflow), Value(work), Value(data), Value("utils.config_api"), Value(plot.truthy()),
                    Value(""),       Value(1),    Value(""),   Value(true),               Value(true)};
  for (const auto& a : args) out.push_back(a);
  for (const auto& [name, value] : kwargs) out.emplace_back(name + "=" + option_text(value));
  return out;
}

Value RunFunctionTask::run_template(const std::string& workflow, const Value& plot, const base::List& args,
                                    const Kwargs& kwargs) {
  load_package();
  run_to_completion(runner_arguments(workflow, plot, args, kwargs));
  return Value();
}

Value call_interface_in_process(const std::string& workflow, const Value& plot, const base::List& args,
                                const Kwargs& kwargs) {
  return task_id_of(RunFunctionTask().run_template(workflow, plot, args, kwargs));
}

}  // namespace korvendal::vedez
