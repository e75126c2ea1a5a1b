/*
 * Builds the workflow tool set's server and its twelve tools. `load` checks that the `vedez`
 * program and the run keeper are present, then loads the package and templates and registers
 * `info` plus one tool per row of `rows()`, keeping the server in a static made only once. Each
 * experiment tool's handler opens a task scope and works out which arguments the run will actually
 * use. It then hands the call to `call_experiment` with `answer` as the work. `answer` maps the
 * tool arguments onto the wrapper's parameters, runs the wrapper under a stop token tied to the
 * client's cancellation, and checks the task id it printed.
 */
#include "korvendal/task/vedez/mcp/tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <utility>

#include "base/errors.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "korvendal/package.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "korvendal/task/vedez/run_processes.hpp"
#include "korvendal/task/vedez/tools/tools.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/template.hpp"

namespace korvendal::task::vedez::mcp::tools {

namespace {

using base::Value;
using platform::mcp::Param;
using platform::mcp::ToolSpec;
using platform::mcp::Type;
namespace wt = korvendal::vedez::tools;

// One experiment tool: its parameters, the wrapper it calls and, per
// wrapper parameter, the tool parameter that fills it.
struct Row {
  // Tool name as the client sees it, and the experiment name passed to call_experiment.
  const char* tool;
  // Tool parameters with their types and defaults; s21vsflux's empty Value() defaults leave those
  // arguments unset.
  std::vector<Param> params;
  // Name looked up with wt::wrapper at registration; it may differ from the tool name, as t1 ->
  // t1_1d.
  const char* wrapper;
  std::vector<std::pair<const char*, const char*>> handed;  // wrapper parameter <- tool parameter
};

// Builds the wrapper's keyword arguments from the row, runs it and returns the task id it printed,
// as text.
Value answer(const wt::Wrapper& w, const base::Dict& args, const Row& row) {
  wt::Named named;
  named.reserve(row.handed.size() + 1);
  // Renames as the row says, so s21's wrapper parameter sample_num gets the tool argument
  // frequency_sample_num.
  for (const auto& [to, from] : row.handed) named.emplace_back(to, args.at(Value(from)));
  // Appended after the row's pairs, so every experiment tool runs with plot true whatever the
  // client sent.
  named.emplace_back("plot", Value(true));
  // A call the client cancels stops the child's process group (and the task
  // it started, when its id is known); the experiment lock is released as
  // the error leaves run_experiment.
  std::stop_source stop;
  // The registration's lambda holds `stop` by reference; `stop` is declared first, so it is
  // destroyed after the registration is undone.
  const auto on_cancel = platform::mcp::call_cancel_token().on_cancel([&stop] { stop.request_stop(); });
  const Value tid = wt::invoke(w, {}, std::move(named), stop.get_token());
  // None means the run printed no task-id line at all, which is a different error from a bad id.
  if (tid.is_none()) {
    throw base::RuntimeError("no task id: the workflow run of " + wt::workflow_path(w) +
                             " printed no task-id line");
  }
  // Only a non-negative integer is accepted; the bad value's repr is cut to 64 characters in the
  // message.
  if (!tid.is_int() || tid.as_int() < 0) {
    throw base::RuntimeError("the workflow run of " + wt::workflow_path(w) + " printed the task id " +
                             base::text_head(tid.repr(), 64) + ", not a whole number from 0");
  }
  // The id goes back to the client as text, so task id 42 answers "42".
  return Value(base::str(tid));
}

// What the workflow run plays of the tool's arguments. An argument whose
// wrapper parameter the wrapper does not hand to the template (drag's
// stage, N_repeat and pulsePair) plays as the template file's own variable
// of that name (its `VAR(...)` default); without one it plays nothing. The
// checks of what the call costs count this, not what the client gave.
base::Dict played_arguments(const wt::Wrapper& w, const base::Dict& args, const Row& row) {
  // Begins from the client's arguments, so only arguments whose wrapper parameter is not handed to
  // the template are changed.
  base::Dict out = args;
  std::optional<base::Dict> own;  // the template's variables, read when first needed
  for (const auto& [to, from] : row.handed) {
    bool handed = false;
    // A wrapper parameter counts as handed when any template variable names it as its param.
    for (const auto& v : w.variables) handed = handed || v.param == to;
    if (handed) continue;
    // The template is read at most once per call, and only when some argument is not handed. It is
    // emplaced empty first, so a file that cannot be read or decoded leaves no variables, and
    // those arguments are erased.
    if (!own) {
      own.emplace();
      const std::string path = wt::workflow_path(w);
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      try {
        // Decodes only when the read left the stream good; a file that failed to open stays an
        // empty mapping.
        if (in) *own = platform::vedez::decode_mapping(text.str(), path);
      } catch (const base::Error&) {
        // (A template that cannot be read fails the run itself.)
      }
    }
    // For drag, a template that defines stage makes the played stage its own value, whatever the
    // client gave; without one the argument is dropped.
    if (const Value* value = own->find(Value(to))) {
      out.set(Value(from), *value);
    } else {
      out.erase(Value(from));
    }
  }
  return out;
}

// The eleven experiment rows with their defaults; the ±1e8 frequency list is shared by spectrum,
// spectrum_2d and powershift.
std::vector<Row> rows() {
  const Value q01 = base::list({"Q0", "Q1"});
  const Value freq = base::list({-100000000.0, 100000000.0});
  return {
      {"s21",
       {{"qubits", Type::ListText, q01},
        {"frequency_start", Type::Real, Value(-40000000.0)},
        {"frequency_end", Type::Real, Value(40000000.0)},
        {"frequency_sample_num", Type::Integer, Value(101)}},
       "s21",
       {{"qubits", "qubits"}, {"frequency_start", "frequency_start"}, {"frequency_end", "frequency_end"},
        {"sample_num", "frequency_sample_num"}}},
      {"rabi",
       {{"qubits", Type::ListText, q01},
        {"drive_amp", Type::ListReal, base::list({0.01, 0.1})},
        {"width", Type::Real, Value(3e-08)}},
       "rabi",
       {{"qubits", "qubits"}, {"drive_amp", "drive_amp"}, {"width", "width"}}},
      {"ramsey",
       {{"qubits", Type::ListText, base::list({"Q0", "Q2"})},
        {"delta", Type::Real, Value(20000000.0)},
        {"delay", Type::Real, Value(1e-05)},
        {"stage", Type::Integer, Value(1)},
        {"scale", Type::Integer, Value(15)}},
       "ramsey",
       {{"qubits", "qubits"}, {"delta", "delta"}, {"delay", "delay"}, {"stage", "stage"}, {"scale", "scale"}}},
      {"t1",
       {{"qubits", Type::ListText, q01}, {"delay", Type::ListReal, base::list({0, 0.0001})}},
       "t1_1d",
       {{"qubits", "qubits"}, {"delay", "delay"}}},
      {"spectrum",
       {{"qubits", Type::ListText, q01},
        {"freq", Type::ListReal, freq},
        {"drive_amp", Type::Real, Value(0.5)},
        {"duration", Type::Real, Value(1e-07)},
        {"from_idle", Type::Bool, Value(true)},
        {"absolute", Type::Bool, Value(true)},
        {"signal", Type::Text, Value("population")},
        {"build_dependencies", Type::Bool, Value(false)}},
       "spectrum",
       {{"qubits", "qubits"}, {"frequency", "freq"}, {"drive_amp", "drive_amp"}, {"duration", "duration"},
        {"from_idle", "from_idle"}, {"absolute", "absolute"}, {"signal", "signal"},
        {"build_dependencies", "build_dependencies"}}},
      {"spectrum_2d",
       {{"qubits", Type::ListText, q01},
        {"drive_amp", Type::Real, Value(0.5)},
        {"duration", Type::Real, Value(1e-07)},
        {"freq", Type::ListReal, freq},
        {"bias", Type::ListReal, base::list({-0.1, 0.1})},
        {"from_idle", Type::Bool, Value(false)},
        {"absolute", Type::Bool, Value(true)}},
       "spectrum_2d",
       {{"qubits", "qubits"}, {"drive_amp", "drive_amp"}, {"duration", "duration"}, {"frequency", "freq"},
        {"bias", "bias"}, {"from_idle", "from_idle"}, {"absolute", "absolute"}}},
      {"s21vsflux",
       {{"qubits_scan", Type::ListText, q01},
        {"qubits_read", Type::ListText, Value()},
        {"freq", Type::ListReal, Value()},
        {"read_bias", Type::ListReal, Value()}},
       "s21vflux_scan",
       {{"qubits_scan", "qubits_scan"}, {"qubits_read", "qubits_read"}, {"frequency", "freq"},
        {"read_bias", "read_bias"}}},
      {"singleshot",
       {{"qubits", Type::ListText, q01}, {"stage", Type::Integer, Value(1)}},
       "singleshot",
       {{"qubits", "qubits"}, {"stage", "stage"}}},
      {"drag",
       {{"qubits", Type::ListText, q01},
        {"lamb", Type::ListReal, base::list({-0.5, 0.5})},
        {"stage", Type::Integer, Value(1)},
        {"N_repeat", Type::Integer, Value(1)},
        {"pulsePair", Type::ListInt, base::list({0, 1})}},
       "allxy_drag",
       {{"qubits", "qubits"}, {"lamb", "lamb"}, {"stage", "stage"}, {"N_repeat", "N_repeat"},
        {"pulsePair", "pulsePair"}}},
      {"opt_pipulse",
       {{"qubits", Type::ListText, q01}, {"stage", Type::Integer, Value(1)}},
       "opt_pipulse",
       {{"qubits", "qubits"}, {"stage", "stage"}}},
      {"powershift",
       {{"qubits", Type::ListText, q01},
        {"power", Type::ListReal, base::list({-20, 0})},
        {"freq", Type::ListReal, freq}},
       "powershift",
       {{"qubits", "qubits"}, {"power", "power"}, {"frequency", "freq"}}},
  };
}

// Registers `info` first, then the experiment tools in row order.
void register_tools(platform::mcp::Server& s) {
  ToolSpec info;
  info.name = "info";
  info.params = {{"name", Type::Text}};
  info.result = Type::Text;
  // Takes no experiment lock; name "world" answers "Hello, world".
  info.fn = [](const base::Dict& args) { return Value("Hello, " + args.at(Value("name")).as_text()); };
  s.tool(std::move(info));
  for (auto& row : rows()) {
    ToolSpec spec;
    spec.name = row.tool;
    spec.params = row.params;
    const wt::Wrapper& w = wt::wrapper(row.wrapper);
    // `row` is captured by copy because the vector from rows() is a temporary that ends with the
    // loop.
    spec.fn = [&w, row](const base::Dict& args) {
      // The configuration file that the check looks up is the task's.
      const base::TaskScope call_scope;
      const base::Dict played = played_arguments(w, args, row);
      // The work lambda captures by reference, which holds because call_experiment runs it before
      // this handler returns; `played` is what the cost checks count.
      return korvendal::task::mcp::call_experiment(row.tool, args, [&] { return answer(w, args, row); }, &played);
    };
    s.tool(std::move(spec));
  }
}

}  // namespace

// Splits PATH on ':' and returns the first executable `vedez`. An empty entry means the current
// directory, so "/usr/bin::/opt/bin" tries "/usr/bin/vedez", "./vedez", then "/opt/bin/vedez". An
// unset or empty PATH gives "".
std::string find_vedez() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/vedez";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const std::string& yaml_path() {
  // Computed on the first call only, through the function-local static.
  static const std::string path = korvendal::tools_yaml_path();
  return path;
}

// The mutex serialises concurrent first calls. When a check throws, `server` stays null, so a
// later call runs every check again.
platform::mcp::Server& load() {
  static std::mutex mu;
  static std::unique_ptr<platform::mcp::Server> server;
  std::lock_guard lock(mu);
  if (server) return *server;
  if (find_vedez().empty()) {
    throw base::FileNotFoundError(
        "the workflow tool set runs its experiments with the program 'vedez', which is not on PATH; put the "
        "folder that holds it (the build's or the installation's bin) first on PATH");
  }
  // The keeper must exist and be executable at the path keeper_program gives.
  if (const std::string& keeper = korvendal::vedez::runs::keeper_program(); ::access(keeper.c_str(), X_OK) != 0) {
    throw base::FileNotFoundError("the workflow tool set runs each experiment below the program "
                                  "'korvendal-run-keeper', which is not at " + keeper +
                                  "; install it beside the service's program (make install does)");
  }
  korvendal::vedez::load_package();
  (void)wt::TEMPLATES_DIR();
  auto made = std::make_unique<platform::mcp::Server>(yaml_path());
  register_tools(*made);
  // Stored only after every tool is registered, so a throw from the constructor or from
  // registration keeps no half-built server.
  server = std::move(made);
  return *server;
}

}  // namespace korvendal::task::vedez::mcp::tools
