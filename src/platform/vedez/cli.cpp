/*
 * Parses the `run` subcommand into a RunCommand. Options missing from the command line are filled
 * from the configuration and then from their defaults, and the values are assembled in the order
 * the installed runner takes. File logging, debug level and output silencing are set up for the
 * duration of the run. Failures are turned into exit codes; `main` writes the command's output
 * through base::write, while `invoke` captures everything into a text.
 */
#include "platform/vedez/cli.hpp"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <new>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "platform/vedez/config.hpp"

namespace platform::vedez::cli {

namespace fs = std::filesystem;
using base::Value;

namespace {

constexpr int kUsageError = 2;

// The mutex guards the runner slot, so `set_runner` and `current_runner` can be called from
// different threads.
std::mutex& runner_mu() {
  static std::mutex m;
  return m;
}

Runner& runner_slot() {
  static Runner r;
  return r;
}

// Returns a copy made under the lock, so the run itself happens outside the lock. With no runner
// installed it throws a RuntimeError, which `dispatch` turns into exit code 1.
Runner current_runner() {
  std::lock_guard lock(runner_mu());
  if (!runner_slot()) throw base::RuntimeError("the workflow framework has no runner installed");
  return runner_slot();
}

// What the command line gave; unset options are looked up afterwards.
struct RunCommand {
  std::string file;
  std::vector<std::string> args;
  std::optional<std::string> code, data, api, log, debug_log, bootstrap;
  std::optional<int> retry;
  std::optional<bool> plot, no_dependents, freeze, fail_fast, veryfy_source_code, debug, quiet;
  // The command-line framework fills a flag's value even when it was not
  // given: such values are dropped after parsing (see `forget_unset`).
  std::vector<std::pair<CLI::Option*, std::optional<bool>*>> flags;

  // A flag that was not given has a count of zero; resetting it lets `flag` consult the
  // configuration instead of a default filled in by the parser.
  void forget_unset() {
    for (auto& [option, value] : flags)
      if (option->count() == 0) value->reset();
  }
};

// Looks the option up under the command "run"; a none value means it is not configured, and any
// other value is taken as its text.
std::optional<std::string> configured(const char* option) {
  const Value v = get_config_value(option, "run", Value());
  if (v.is_none()) return std::nullopt;
  return v.str();
}

// Case-insensitive: "TRUE", "1" and "Yes" are true, and any other text is false.
bool as_flag(const std::string& text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "true" || t == "1" || t == "yes";
}

// The command line comes first, then the configuration, then `fallback`.
bool flag(const std::optional<bool>& given, const char* option, bool fallback) {
  if (given) return *given;
  if (auto text = configured(option)) return as_flag(*text);
  return fallback;
}

Value text_option(const std::optional<std::string>& given, const char* option) {
  if (given) return Value(*given);
  if (auto text = configured(option)) return Value(*text);
  return Value();
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // The error-code form of the call is used so that the failure becomes this error instead of a
  // filesystem exception.
  if (ec) throw base::FileNotFoundError("the working directory is not accessible");
  return cwd.string();
}

// A relative FILE names a file of the code directory and is handed on as it
// is; an absolute one is made relative to the code directory when it lies
// inside it, and handed on unchanged otherwise.
std::string workflow_reference(const std::string& file, const std::string& code_dir) {
  if (!fs::path(file).is_absolute()) return file;
  const fs::path abs = fs::path(file).lexically_normal();
  const fs::path code = fs::absolute(fs::path(code_dir)).lexically_normal();
  const fs::path rel = abs.lexically_relative(code);
  if (rel.empty() || *rel.begin() == "..") return file;
  return rel.string();
}

void execute(const RunCommand& cmd) {
  int retry = 1;
  if (cmd.retry) {
    retry = *cmd.retry;
  } else if (auto text = configured("retry")) {
    try {
      // `stoi` reads a leading number; a text with none is refused with the ValueError below.
      retry = std::stoi(*text);
    } catch (const std::exception&) {
      throw base::ValueError("the option retry must be a whole number, not " + *text);
    }
  }
  const Value code = text_option(cmd.code, "code");
  const Value data = text_option(cmd.data, "data");
  const Value api = text_option(cmd.api, "api");
  const bool quiet = flag(cmd.quiet, "quiet", false);
  const bool debug = flag(cmd.debug, "debug", false);
  const Value log = text_option(cmd.log, "log");

  // The working directory is used only to resolve FILE, and `code` is still passed on as none.
  const std::string code_dir = code.is_none() ? working_directory() : code.as_text();
  // The order must match the one the Runner is declared to take; the ARGS are appended last, each
  // as a text.
  base::List args = {Value(workflow_reference(cmd.file, code_dir)),
                     code,
                     data,
                     api,
                     Value(flag(cmd.plot, "plot", false)),
                     Value(flag(cmd.no_dependents, "no_dependents", false)),
                     Value(retry),
                     Value(flag(cmd.freeze, "freeze", false)),
                     Value(flag(cmd.fail_fast, "fail_fast", false)),
                     Value(flag(cmd.veryfy_source_code, "veryfy_source_code", true))};
  for (const auto& a : cmd.args) args.emplace_back(a);

  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  const auto saved_level = logger->level();
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  if (!log.is_none()) {
    // Opened without truncation, so each run appends to the log file.
    file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log.as_text(), false);
    logger->sinks().push_back(file_sink);
  }
  if (debug) logger->set_level(spdlog::level::debug);
  // The destructor runs on every way out of `execute`, including an exception from the runner, and
  // restores the level and removes the added sink.
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level;
    std::shared_ptr<spdlog::sinks::sink> sink;
    ~Restore() {
      logger->set_level(level);
      if (sink) std::erase(logger->sinks(), sink);
    }
  } restore{logger, saved_level, file_sink};
  std::optional<base::SuppressStdout> silence;
  // Standard output stays suppressed until `silence` is destroyed after the runner returns or
  // throws.
  if (quiet) silence.emplace();
  current_runner()(args);
}

void add_run(CLI::App& app, RunCommand& cmd) {
  CLI::App* run = app.add_subcommand("run", "Run a workflow file");
  run->add_option("FILE", cmd.file, "Workflow file")->required();
  run->add_option("ARGS", cmd.args, "Template variables as key=value");
  run->add_option("--code", cmd.code, "Path containing the workflow code (default: current directory)");
  run->add_option("--data", cmd.data, "Path for storing logs and data (default: ./logs)");
  run->add_option("--api", cmd.api, "Module name of the API for configuration handling");
  auto flag = [&](const char* names, std::optional<bool>& value, const char* help) {
    // Each flag's option is recorded together with its value so that `forget_unset` can check its
    // count.
    cmd.flags.emplace_back(run->add_flag(names, value, help), &value);
  };
  flag("-p,--plot", cmd.plot, "Generate plots after workflow execution (default: False)");
  flag("--no-dependents", cmd.no_dependents, "Do not execute dependent tasks (default: False)");
  run->add_option("--retry", cmd.retry, "Number of retry attempts for failed calibrations (default: 1)");
  flag("--freeze", cmd.freeze, "Freeze the workflow after execution (default: False)");
  flag("--fail-fast", cmd.fail_fast, "Stop execution on first failure (default: False)");
  // The `!` form sets the value to false.
  flag("--veryfy-source-code,!--no-veryfy-source-code", cmd.veryfy_source_code,
       "Verify source code before execution (default: True)");
  flag("--debug", cmd.debug, "Enable debug mode (default: False)");
  run->add_option("--log", cmd.log, "Path for storing logs (default: None)");
  run->add_option("--debug-log", cmd.debug_log, "Path for storing debug logs (default: None)");
  flag("--quiet", cmd.quiet, "Suppress all output (default: False)");
  run->add_option("--bootstrap", cmd.bootstrap, "Accepted for compatibility; not used");
}

int dispatch(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"vedez: run calibration workflows", "vedez"};
  app.require_subcommand(1);
  RunCommand cmd;
  add_run(app, cmd);
  try {
    // CLI11's vector form of `parse` consumes its arguments from the back, so they are given in
    // reverse.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    app.parse(reversed);
    cmd.forget_unset();
  } catch (const CLI::ParseError& e) {
    // `app.exit` prints the help text or the error; a help request yields 0 and every other parse
    // error is reported as 2.
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : kUsageError;
  }
  try {
    execute(cmd);
    return 0;
  } catch (const base::Error& e) {
    // `formatted` gives the "<Kind>: <text>" form that the exit-code contract describes.
    err << "Error: " << e.formatted() << std::endl;
  } catch (const std::bad_alloc&) {
    err << "Error: MemoryError: vedez run: " << base::kOutOfMemory << std::endl;
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace

void set_runner(Runner runner) {
  std::lock_guard lock(runner_mu());
  runner_slot() = std::move(runner);
}

int main(const std::vector<std::string>& argv) {
  std::ostringstream out;
  // The command's output is buffered and written in one piece after the run, while messages go
  // straight to standard error.
  const int code = dispatch(argv, out, std::cerr);
  base::write(out.str());
  return code;
}

int invoke(const std::vector<std::string>& argv, std::string& captured) {
  auto buffer = std::make_shared<std::ostringstream>();
  // Both streams go to `buffer`, and the process's output is swapped to it as well, so the
  // runner's prints are captured too. The swap is undone and the text appended on both the normal
  // path and the throwing path.
  auto saved = base::swap_out(buffer);
  int code = 1;
  try {
    code = dispatch(argv, *buffer, *buffer);
  } catch (...) {
    base::swap_out(saved);
    captured += buffer->str();
    throw;
  }
  base::swap_out(saved);
  captured += buffer->str();
  return code;
}

}  // namespace platform::vedez::cli
