// The workflow runner (`korvendal.task.vedez.run`): runs one workflow of the
// workflow framework in this process, through the framework's loader and
// scheduler, as a Boost.Asio coroutine.
//
// `run` takes its values positionally, as the in-process launcher and the
// framework's `run` command hand them: workflow, code, data, api, plot,
// no_dependents, retry, freeze, fail_fast, [veryfy_source_code = True], then
// "key=value" texts; keyword arguments are accepted and ignored. It logs
// "[CMD]: run ..." to the "vedez" logger, binds the config API, reads the
// template variables, loads the workflow (a pair with its template mapping
// when there are variables, which it then prints), checks the dependency
// graph for cycles and runs or maintains the workflow or each of its entries,
// trying again after a CalibrationFailedError while attempts remain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "korvendal/task/vedez/base.hpp"
#include "korvendal/task/vedez/config_api.hpp"
#include "platform/vedez/workflow.hpp"

namespace korvendal::vedez {

// The cycle that a topological sort met.
class CycleError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "CycleError"; }
};

// The template mapping of "key=value" texts (the key matches
// [a-zA-Z_][\w-]*, \w in Unicode's sense). ValueError "Invalid argument
// format: <text>. Expected format is key=value." at the first other text.
base::Dict parse_dynamic_options(const std::vector<std::string>& args);

// A value text: a literal, else (with a comma) a tuple of its comma-separated
// items read one by one (an item that is no literal stays text; one trailing
// empty item dropped), else the text itself. An unhashable dict key or set
// item raises TypeError; a literal nested deeper than the reader's limit
// raises ValueError naming the limit.
base::Value parse_dynamic_option_value(std::string_view value);

// The dependency graph of a workflow (the framework's make_graph), sorted
// topologically to find cycles. A cycle is logged at error level as
// "Workflow <id> has a circular dependency: <cycle error>" and raised as
// CycleError; every failure is also logged at error level before it leaves.
base::Dict check_toplogy(const platform::vedez::WorkflowPtr& workflow, const std::string& code_path,
                         bool veryfy_source_code = true);

boost::asio::awaitable<void> run(base::List args, Kwargs kwargs = {});

// Runs `run` to completion on a new event loop of the calling thread and
// closes it. RuntimeError when the thread is already running a loop.
void run_to_completion(base::List args, Kwargs kwargs = {});

}  // namespace korvendal::vedez
