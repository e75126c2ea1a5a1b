/*
 * Builds the server for the experiment tools from the tools YAML file and hands it out. load()
 * creates that server once under a mutex, after loading the package, and register_tools adds an
 * info tool and one tool per experiment. Each experiment tool declares its parameters and passes
 * the named arguments to a razud_tools function. Every experiment call runs through
 * call_experiment with a fresh ReadMemo and TaskScope alive for the call's whole length.
 */
#include "korvendal/task/mcp/tools.hpp"

#include <functional>
#include <memory>
#include <mutex>

#include "base/task_scope.hpp"
#include "korvendal/package.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::task::mcp::tools {

namespace {

using base::Value;
using platform::mcp::Param;
using platform::mcp::ToolSpec;
using platform::mcp::Type;
namespace rt = korvendal::razud_tools;

// Looks an argument up with Dict::at; each name passed here is one that the same tool declares
// among its parameters.
const Value& a(const base::Dict& args, const char* name) { return args.at(Value(name)); }

ToolSpec experiment(std::string name, std::vector<Param> params,
                    std::function<Value(const base::Dict&)> call) {
  ToolSpec spec;
  spec.name = std::move(name);
  spec.params = std::move(params);
  // The closure captures spec.name rather than `name`, which has already been moved from by this
  // point; `call` is moved in, so the ToolSpec owns it.
  spec.fn = [name = spec.name, call = std::move(call)](const base::Dict& args) {
    // The check's reads of the chip (its qubits) answer the experiment's too,
    // and the configuration file that the check looks up is the task's.
    const platform::razud::ReadMemo reads;
    // Both objects are built before call_experiment and destroyed after it returns or throws, so
    // they cover the check and the experiment; each tool call gets new ones.
    const base::TaskScope call_scope;
    // The experiment function runs only when call_experiment invokes this thunk.
    return call_experiment(name, args, [&] { return call(args); });
  };
  return spec;
}

// Wraps numbers into a list Value, for list parameters such as rabi's drive_amp of 0.01 and 0.1.
Value reals(std::initializer_list<Value> v) { return base::list(v); }

// In each experiment's lambda, the a(...) calls are listed in the order of the razud_tools
// function's parameters, since they are passed positionally.
void register_tools(platform::mcp::Server& s) {
  ToolSpec info;
  info.name = "info";
  info.params = {{"name", Type::Text}};
  info.result = Type::Text;
  // Greets by name: "Q0" yields "Hello, Q0". It skips the experiment wrapper, so it gets no
  // ReadMemo or TaskScope.
  info.fn = [](const base::Dict& args) { return Value("Hello, " + a(args, "name").as_text()); };
  s.tool(std::move(info));

  // Shared qubit list for most tools; ramsey uses Q0 and Q2 instead.
  const Value q01 = base::list({"Q0", "Q1"});

  // The tool names and parameters here are the ones that tool_words() maps back to: its s21 row
  // maps S21_template's "qubits_use" and "sample_num" to the "qubits" and "frequency_sample_num"
  // declared here.
  s.tool(experiment("s21",
                    {{"qubits", Type::ListText, q01},
                     {"frequency_start", Type::Real, Value(-40000000.0)},
                     {"frequency_end", Type::Real, Value(40000000.0)},
                     {"frequency_sample_num", Type::Integer, Value(101)}},
                    [](const base::Dict& x) {
                      return rt::s21(a(x, "qubits"), a(x, "frequency_start"), a(x, "frequency_end"),
                                     a(x, "frequency_sample_num"), true);
                    }));
  s.tool(experiment("rabi",
                    {{"qubits", Type::ListText, q01},
                     {"drive_amp", Type::ListReal, reals({0.01, 0.1})},
                     {"width", Type::Real, Value(3e-08)}},
                    [](const base::Dict& x) {
                      return rt::rabi(a(x, "qubits"), a(x, "drive_amp"), a(x, "width"), true);
                    }));
  s.tool(experiment("ramsey",
                    {{"qubits", Type::ListText, base::list({"Q0", "Q2"})},
                     {"delta", Type::Real, Value(20000000.0)},
                     {"delay", Type::Real, Value(1e-05)},
                     {"stage", Type::Integer, Value(1)},
                     {"scale", Type::Integer, Value(15)}},
                    [](const base::Dict& x) {
                      return rt::ramsey(a(x, "qubits"), a(x, "delta"), a(x, "delay"), a(x, "stage"),
                                        a(x, "scale"), true);
                    }));
  s.tool(experiment("t1",
                    {{"qubits", Type::ListText, q01},
                     {"delay", Type::ListReal, reals({0, 0.0001})}},
                    [](const base::Dict& x) { return rt::t1(a(x, "qubits"), a(x, "delay"), true); }));
  s.tool(experiment("spectrum",
                    {{"qubits", Type::ListText, q01},
                     {"freq", Type::ListReal, reals({-100000000.0, 100000000.0})},
                     {"drive_amp", Type::Real, Value(0.5)},
                     {"duration", Type::Real, Value(1e-07)},
                     {"from_idle", Type::Bool, Value(true)},
                     {"absolute", Type::Bool, Value(true)},
                     {"signal", Type::Text, Value("population")},
                     {"build_dependencies", Type::Bool, Value(false)}},
                    [](const base::Dict& x) {
                      return rt::spectrum(a(x, "qubits"), a(x, "freq"), a(x, "drive_amp"),
                                          a(x, "duration"), a(x, "from_idle"), a(x, "absolute"),
                                          a(x, "signal"), a(x, "build_dependencies"), true);
                    }));
  s.tool(experiment("spectrum_2d",
                    {{"qubits", Type::ListText, q01},
                     {"drive_amp", Type::Real, Value(0.5)},
                     {"duration", Type::Real, Value(1e-07)},
                     {"freq", Type::ListReal, reals({-100000000.0, 100000000.0})},
                     {"bias", Type::ListReal, reals({-0.1, 0.1})},
                     {"from_idle", Type::Bool, Value(false)},
                     {"absolute", Type::Bool, Value(true)}},
                    [](const base::Dict& x) {
                      return rt::spectrum_2d(a(x, "qubits"), a(x, "drive_amp"), a(x, "duration"),
                                             a(x, "freq"), a(x, "bias"), a(x, "from_idle"),
                                             a(x, "absolute"), true);
                    }));
  // Its tool_words row maps the template's "qubits" to the qubits_scan declared here; qubits_read,
  // freq and read_bias are declared with an empty Value().
  s.tool(experiment("s21vsflux",
                    {{"qubits_scan", Type::ListText, q01},
                     {"qubits_read", Type::ListText, Value()},
                     {"freq", Type::ListReal, Value()},
                     {"read_bias", Type::ListReal, Value()}},
                    [](const base::Dict& x) {
                      return rt::s21vsflux(a(x, "qubits_scan"), a(x, "qubits_read"), a(x, "freq"),
                                           a(x, "read_bias"), true);
                    }));
  s.tool(experiment("singleshot",
                    {{"qubits", Type::ListText, q01}, {"stage", Type::Integer, Value(1)}},
                    [](const base::Dict& x) {
                      return rt::singleshot(a(x, "qubits"), a(x, "stage"), true);
                    }));
  s.tool(experiment("drag",
                    {{"qubits", Type::ListText, q01},
                     {"lamb", Type::ListReal, reals({-0.5, 0.5})},
                     {"stage", Type::Integer, Value(1)},
                     {"N_repeat", Type::Integer, Value(1)},
                     {"pulsePair", Type::ListInt, base::list({0, 1})}},
                    [](const base::Dict& x) {
                      return rt::drag(a(x, "qubits"), a(x, "lamb"), a(x, "stage"), a(x, "N_repeat"),
                                      a(x, "pulsePair"), true);
                    }));
  s.tool(experiment("opt_pipulse",
                    {{"qubits", Type::ListText, q01}, {"stage", Type::Integer, Value(1)}},
                    [](const base::Dict& x) {
                      return rt::opt_pipulse(a(x, "qubits"), a(x, "stage"), true);
                    }));
  s.tool(experiment("powershift",
                    {{"qubits", Type::ListText, q01},
                     {"power", Type::ListReal, reals({-20, 0})},
                     {"freq", Type::ListReal, reals({-100000000.0, 100000000.0})}},
                    [](const base::Dict& x) {
                      return rt::powershift(a(x, "qubits"), a(x, "power"), a(x, "freq"), true);
                    }));
  s.tool(experiment("delta",
                    {{"qubits", Type::ListText, q01}, {"stage", Type::Integer, Value(1)}},
                    [](const base::Dict& x) {
                      return rt::delta(a(x, "qubits"), a(x, "stage"), true);
                    }));
}

}  // namespace

// Computed from korvendal::tools_yaml_path() on first call and kept for every later call.
const std::string& yaml_path() {
  static const std::string path = korvendal::tools_yaml_path();
  return path;
}

// The server is stored only after register_tools finishes, so if loading the package, constructing
// the server or registering throws, `server` stays null and the next call tries again; the mutex
// keeps concurrent first callers from building two.
platform::mcp::Server& load() {
  static std::mutex mu;
  static std::unique_ptr<platform::mcp::Server> server;
  std::lock_guard lock(mu);
  if (server) return *server;
  // The package is loaded before the server is constructed, and only on a call that finds no
  // server yet.
  rt::load_package();
  auto made = std::make_unique<platform::mcp::Server>(yaml_path());
  register_tools(*made);
  server = std::move(made);
  // The reference stays valid for the program's life, since the static unique_ptr is never reset.
  return *server;
}

}  // namespace korvendal::task::mcp::tools
