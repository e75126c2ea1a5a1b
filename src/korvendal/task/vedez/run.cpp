/*
 * Parses "key=value" template options, checks a workflow's dependency graph for cycles, and drives
 * the framework's run or maintain as a coroutine. `run` checks its positional arguments, logs a
 * command line and binds the config API. It then resolves the code and data directories, loads the
 * workflow (paired with the parsed options when there are any) and calls `check_toplogy` before
 * the retry loop. `run_to_completion` runs that coroutine on a fresh io_context of the calling
 * thread and rethrows its exception.
 */
#include "korvendal/task/vedez/run.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/literal.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "korvendal/task/vedez/log.hpp"
#include "platform/vedez/load.hpp"
#include "platform/vedez/schedule.hpp"

namespace korvendal::vedez {

namespace fs = std::filesystem;
using base::Value;
namespace pv = platform::vedez;

namespace {

[[noreturn]] void invalid_argument(const std::string& text) {
  throw base::ValueError("Invalid argument format: " + text + ". Expected format is key=value.");
}

// Only an ASCII letter or underscore may start a key; later characters may be any Unicode word
// character or '-'.
bool is_ascii_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Reads a text as a literal: nothing when it is no literal.
std::optional<Value> literal_of(std::string_view text) {
  // Trims only spaces and tabs at both ends; an all-blank text yields an empty body.
  const auto b = text.find_first_not_of(" \t");
  const auto e = text.find_last_not_of(" \t");
  const std::string_view body = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  try {
    return base::literal_eval(body);
  } catch (const base::NotALiteralError&) {
    return std::nullopt;
  } catch (const base::SyntaxError& err) {
    // The reader's nesting-depth error becomes a ValueError; every other syntax error just means
    // "not a literal".
    if (std::string_view(err.what()).find("too many nested parentheses") != std::string_view::npos) {
      throw base::ValueError("value nested deeper than " + std::to_string(base::kLiteralMaxDepth) +
                             " levels of brackets: " + std::string(err.what()));
    }
    return std::nullopt;
  }
}

std::string text_of(const Value& v) { return v.str(); }

}  // namespace

// Each text gives one entry, keyed by everything before its first '='.
base::Dict parse_dynamic_options(const std::vector<std::string>& args) {
  base::Dict out;
  for (const auto& text : args) {
    if (text.empty() || !is_ascii_start(static_cast<unsigned char>(text[0]))) invalid_argument(text);
    std::size_t i = 1;
    while (i < text.size() && text[i] != '=') {
      std::uint32_t cp = static_cast<unsigned char>(text[i]);
      std::size_t len = 1;
      // A non-ASCII byte starts a UTF-8 sequence of len bytes; an invalid one is rejected.
      if (cp >= 0x80) {
        len = base::utf8::decode(text, i, cp);
        if (len == 0) invalid_argument(text);
      }
      if (!(cp == '-' || base::unicode::word(cp))) invalid_argument(text);
      i += len;
    }
    // No '=' after a valid key, as in "abc", is an error.
    if (i >= text.size()) invalid_argument(text);
    std::string_view value = std::string_view(text).substr(i + 1);
    // One trailing newline is dropped; an empty value or an inner newline is rejected, so "a="
    // fails and "a=1\n" reads as "1".
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    if (value.empty() || value.find('\n') != std::string_view::npos) invalid_argument(text);
    out.set(Value(text.substr(0, i)), parse_dynamic_option_value(value));
  }
  return out;
}

Value parse_dynamic_option_value(std::string_view value) {
  // The whole value is tried as a literal before any comma splitting.
  if (auto v = literal_of(value)) return *v;
  // Without a comma, a non-literal stays text as written, untrimmed.
  if (value.find(',') == std::string_view::npos) return Value(value);
  base::Tuple items;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const std::string_view item =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Items are trimmed only for reading as literals; a non-literal item is kept with its
    // surrounding blanks.
    if (auto v = literal_of(item)) {
      items.push_back(std::move(*v));
    } else {
      items.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Drops one trailing empty item: "x,y," gives ("x", "y"), and "," gives ("",).
  if (items.size() > 1 && items.back().is_text() && items.back().as_text().empty()) items.pop_back();
  return Value(std::move(items));
}

namespace {

// Finds one cycle of the graph (node -> the nodes it depends on), following
// dependency edges from the nodes in their order; empty when there is none.
std::vector<std::string> find_cycle(const base::Dict& graph) {
  // A node missing from the map reads as 0, unvisited, through operator[].
  std::map<std::string, int> state;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::vector<std::string> cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    if (const Value* deps = graph.find(Value(node))) {
      for (const auto& d : deps->items()) {
        const std::string dep = d.str();
        // Back edge: the cycle runs from dep's place on the path to its end, then dep again to
        // close it, so a->b->a gives [a, b, a].
        if (state[dep] == 1) {
          auto it = std::find(path.begin(), path.end(), dep);
          cycle.assign(it, path.end());
          cycle.push_back(dep);
          return true;
        }
        // Dependencies that are not graph keys are visited too, and finish at once with no edges.
        if (state[dep] == 0 && visit(dep)) return true;
      }
    }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  // Starts from each unvisited key in the graph's order and returns the first cycle found.
  for (const auto& [node, deps] : graph) {
    if (state[node.str()] == 0 && visit(node.str())) return cycle;
  }
  return {};
}

}  // namespace

base::Dict check_toplogy(const pv::WorkflowPtr& workflow, const std::string& code_path, bool veryfy_source_code) {
  try {
    base::Dict graph;
    pv::make_graph(workflow, graph, code_path, veryfy_source_code);
    const auto cycle = find_cycle(graph);
    if (!cycle.empty()) {
      base::List nodes;
      for (const auto& n : cycle) nodes.emplace_back(n);
      const CycleError err("('nodes are in a cycle', " + base::repr(Value(std::move(nodes))) + ")");
      logger()->error("Workflow {} has a circular dependency: {}", workflow->workflow_id(), err.what());
      throw err;
    }
    return graph;
  } catch (const base::Error& e) {
    logger()->error("check_toplogy failed: {}", e.formatted());
    throw;
  }
}

boost::asio::awaitable<void> run(base::List args, Kwargs /*kwargs*/) {
  static const char* const kNames[] = {"workflow", "code", "data", "api", "plot", "no_dependents",
                                       "retry", "freeze", "fail_fast"};
  // Fewer than nine arguments names the missing ones; seven gives "run() missing 2 required
  // positional argument(s): 'freeze', 'fail_fast'".
  if (args.size() < std::size(kNames)) {
    std::string missing;
    for (std::size_t i = args.size(); i < std::size(kNames); ++i) {
      missing += (missing.empty() ? "'" : ", '") + std::string(kNames[i]) + "'";
    }
    throw base::TypeError("run() missing " + std::to_string(std::size(kNames) - args.size()) +
                          " required positional argument(s): " + missing);
  }
  const Value& workflow = args[0];
  const Value& code = args[1];
  const Value& data = args[2];
  const Value& api = args[3];
  const bool plot = args[4].truthy();
  const bool no_dependents = args[5].truthy();
  const Value& retry = args[6];
  const bool freeze = args[7].truthy();
  const bool fail_fast = args[8].truthy();
  // The tenth argument is optional and defaults to true; texts start at index 10.
  const bool veryfy = args.size() > 9 ? args[9].truthy() : true;
  std::vector<std::string> extra;
  for (std::size_t i = 10; i < args.size(); ++i) {
    if (!args[i].is_text()) throw base::TypeError("run() takes key=value texts, not " + args[i].type_name());
    extra.push_back(args[i].as_text());
  }

  std::string line = "[CMD]: run " + text_of(workflow) + " --code " + text_of(code) + " --data " + text_of(data) +
                     " --api " + text_of(api);
  if (plot) line += " --plot";
  if (no_dependents) line += " --no-dependents";
  line += " --retry " + text_of(retry);
  // fail_fast and veryfy are not written into the logged line.
  if (freeze) line += " --freeze ";
  logger()->info("{}", line);

  if (!api.is_none()) bind_config_api(api.str());

  // The data default is built from the unexpanded code path, so code "~/w" gives data "~/w/logs",
  // and both are expanded afterwards.
  std::string code_dir = code.is_none() ? fs::current_path().string() : code.str();
  std::string data_dir = data.is_none() ? (fs::path(code_dir) / "logs").string() : data.str();
  code_dir = config::expand_user(code_dir);
  data_dir = config::expand_user(data_dir);

  const base::Dict params = parse_dynamic_options(extra);
  Value reference = workflow;
  // Only when options were given does the reference become (workflow, options), and that reference
  // is printed.
  if (!params.empty()) {
    reference = base::tuple({workflow, Value(params)});
    base::print(base::repr(reference));
  }
  const pv::WorkflowPtr wf = pv::load_workflow(reference, code_dir, veryfy);
  check_toplogy(wf, code_dir, veryfy);

  // The attempt count comes from retry; a count of 0 or less skips the loop, so nothing runs.
  const std::int64_t attempts = retry.to_int();
  for (std::int64_t i = 0; i < attempts; ++i) {
    auto operate = [&](pv::WorkflowPtr target) -> boost::asio::awaitable<void> {
      if (no_dependents) {
        co_await pv::run(std::move(target), code_dir, data_dir, pv::RunOptions{plot, freeze});
      } else {
        co_await pv::maintain(std::move(target), code_dir, data_dir,
                              pv::MaintainOptions{true, plot, freeze, fail_fast, veryfy});
      }
    };
    try {
      // Entries run in order. Cancelled always propagates. Other errors stop the loop only with
      // fail_fast; otherwise the first is kept and rethrown after every entry has run.
      if (wf->has("entries")) {
        std::exception_ptr first;
        for (const auto& entry : pv::get_entries(wf, code_dir, veryfy)) {
          try {
            co_await operate(entry);
          } catch (const Cancelled&) {
            throw;
          } catch (const base::Error&) {
            if (fail_fast) throw;
            if (!first) first = std::current_exception();
          }
        }
        if (first) std::rethrow_exception(first);
      } else {
        co_await operate(wf);
      }
      // Success ends the coroutine, so no further attempt runs.
      co_return;
    } catch (const pv::CalibrationFailedError&) {
      // A calibration failure, including one rethrown from an entry, is retried unless this was
      // the last attempt; other errors leave at once.
      if (i == attempts - 1) throw;
    }
    // Logged after a failed attempt that will be retried; the first of three attempts logs
    // "(1/3)".
    logger()->warn("Calibration failed, retrying ({}/{})", i + 1, attempts);
  }
}

void run_to_completion(base::List args, Kwargs kwargs) {
  // The thread-local flag rejects a nested call on the same thread; Reset clears it even when the
  // run throws.
  thread_local bool running = false;
  if (running) throw base::RuntimeError("asyncio.run() cannot be called from a running event loop");
  running = true;
  struct Reset {
    ~Reset() { running = false; }
  } reset;
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, run(std::move(args), std::move(kwargs)),
                        [&failure](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvendal::vedez
