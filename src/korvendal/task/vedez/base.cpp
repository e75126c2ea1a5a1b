#include "korvendal/task/vedez/base.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "platform/razud/app.hpp"
#include "platform/vedez/cli.hpp"

namespace korvendal::vedez {

using base::Value;

namespace {

constexpr std::size_t kStderrTail = 2000;

// Universal newlines: "\r\n" and "\r" become "\n".
std::string normalise_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string decoded(std::string_view raw) { return normalise_newlines(base::utf8::decode_replace(raw)); }

std::string tail(const std::string& text, bool cut = false) {
  if (text.size() <= kStderrTail) return cut ? "..." + text : text;
  std::size_t start = text.size() - kStderrTail;
  // Do not cut a UTF-8 sequence.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  return "..." + text.substr(start);
}

// Where a failed run's standard error says why: the program `vedez` ends
// it with one "Error: " line (what comes before is warnings and logs). The
// wrapper that only says where it happened ("CalibrationFailedError:
// Calibration of <workflow> failed in <step>: ") and the error's kind come
// off the front and are kept apart.
struct Cause {
  std::string text;
  std::string kind;      // "ValueError"; empty when the line names none
  std::string step;      // "calibrate"; empty when not told
  std::string workflow;  // the workflow that failed, as the program names it
};

bool is_kind_name(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return word.ends_with("Error") || word.ends_with("Exception") || word.ends_with("Warning");
}

std::optional<Cause> cause_of(std::string_view err) {
  constexpr std::string_view kError = "Error: ";
  std::size_t at = err.rfind("\n" + std::string(kError));
  if (at != std::string_view::npos) {
    ++at;
  } else if (err.starts_with(kError)) {
    at = 0;
  } else {
    return std::nullopt;
  }
  std::string_view text = err.substr(at + kError.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  Cause cause;
  constexpr std::string_view kWrapper = "CalibrationFailedError: Calibration of ";
  constexpr std::string_view kFailedIn = " failed in ";
  while (text.starts_with(kWrapper)) {
    const std::size_t in = text.find(kFailedIn);
    const std::size_t colon = in == std::string_view::npos ? in : text.find(": ", in);
    if (colon == std::string_view::npos) break;
    cause.workflow = std::string(text.substr(kWrapper.size(), in - kWrapper.size()));
    cause.step = std::string(text.substr(in + kFailedIn.size(), colon - in - kFailedIn.size()));
    text = text.substr(colon + 2);
  }
  if (const std::size_t colon = text.find(": "); colon != std::string_view::npos && is_kind_name(text.substr(0, colon))) {
    cause.kind = std::string(text.substr(0, colon));
    text = text.substr(colon + 2);
  }
  if (text.empty()) return std::nullopt;
  cause.text = std::string(text);
  return cause;
}

std::string file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

// Whether `failed` is the run's own copy of the template file `file`: the
// copy's name is the template's, less "_template", with "_tmp<hash>" added
// ("ramsey_template.py" runs as "run/ramsey_tmp3fa2....py").
bool is_copy_of(const std::string& failed, const std::string& file) {
  std::string copy = std::filesystem::path(failed).stem().string();
  const std::size_t tmp = copy.rfind("tmp");
  if (tmp == std::string::npos || tmp + 3 == copy.size() ||
      copy.find_first_not_of("0123456789abcdef", tmp + 3) != std::string::npos) {
    return false;
  }
  copy.erase(tmp > 0 && copy[tmp - 1] == '_' ? tmp - 1 : tmp);
  std::string stem = std::filesystem::path(file).stem().string();
  for (std::size_t at; (at = stem.find("_template")) != std::string::npos;) stem.erase(at, 9);
  if (stem == "template") stem.clear();
  return copy == stem;
}

// The failure of a run without a task-id line: its cause first, when the
// run said it, then where it happened and which run it was:
//   "<text> (<kind> in <step>[ of <workflow>]; vedez run <file> exited with
//   status <n> without a task-id line)"
// The workflow is named when it is not the file run (a dependency); the
// file by its name. The whole standard error goes to the log.
std::string failure_text(const std::string& workflow, const std::string& status, const std::string& err,
                         bool err_cut) {
  const auto cause = cause_of(err);
  if (!cause) return "vedez run " + workflow + " " + status + " without a task-id line: " + tail(err, err_cut);
  spdlog::warn("vedez run {} {}; its standard error: {}", workflow, status, tail(err, err_cut));
  const std::string file = file_name(workflow);
  std::string where = cause->kind.empty() ? "failed" : cause->kind;
  if (!cause->step.empty()) where += " in " + cause->step;
  if (!cause->workflow.empty() && file_name(cause->workflow) != file && !is_copy_of(cause->workflow, file))
    where += " of " + cause->workflow;
  return cause->text + " (" + where + "; vedez run " + file + " " + status + " without a task-id line)";
}

}  // namespace

namespace {

void cancel_on_server(const Value& tid) {
  try {
    platform::razud::app::s.call("cancel", {tid});
  } catch (const std::exception& e) {
    spdlog::warn("could not cancel task {} on the measurement server: {}", base::str(tid), e.what());
  }
}

}  // namespace

void cancel_started_task(std::string_view output) {
  const auto found = find_task_text(output);
  if (!found) return;
  Value tid;
  try {
    tid = task_id_of(base::literal_eval(*found));
  } catch (const base::Error&) {
    return;
  }
  if (tid.is_none()) return;
  cancel_on_server(tid);
}

namespace {

// The tasks a stopped child began end cancelled on the measurement server,
// whether the child still told the server itself (then this changes
// nothing) or was killed or hung before it could: those the child reported
// on its task channel, and the one its task-id line names.
void cancel_started_tasks(const std::vector<std::int64_t>& reported, const std::optional<std::string>& task_line) {
  for (const std::int64_t tid : reported) cancel_on_server(Value(tid));
  if (task_line) cancel_started_task(*task_line);
}

ChildOptions child_options() {
  ChildOptions o;
  o.out_tail = base::env_count(kOutputTailSetting, kDefaultOutputTail);
  o.err_tail = base::env_count(kErrorTailSetting, kDefaultErrorTail);
  const double limit = base::env_seconds(kTimeLimitSetting, kDefaultTimeLimit);
  o.time_limit = std::chrono::milliseconds(static_cast<long long>(std::min(limit, 1e12) * 1000.0 + 0.5));
  o.task_channel = true;
  return o;
}

}  // namespace

std::string option_text(const Value& value) {
  return value.is_text() ? value.as_text() : base::literal_repr(value);
}

std::vector<std::string> launch_arguments(const std::string& workflow, const Value& plot, const base::List& args,
                                          const Kwargs& kwargs) {
  std::vector<std::string> out = {"run", workflow};
  if (plot.truthy()) out.emplace_back("-p");
  for (const auto& a : args) {
    if (!a.is_text()) {
      throw base::TypeError("expected str, bytes or os.PathLike object, not " + a.type_name());
    }
    out.push_back(a.as_text());
  }
  for (const auto& [name, value] : kwargs) {
    out.push_back(name + "=" + option_text(value));
    // The system takes no single argument longer than this (MAX_ARG_STRLEN).
    constexpr std::size_t kMaxArgument = 131072 - 1;
    if (out.back().size() > kMaxArgument) {
      throw base::ValueError("the template variable " + name + " is " + std::to_string(out.back().size()) +
                             " bytes as a key=value argument, more than one command-line argument can hold (" +
                             std::to_string(kMaxArgument) + ")");
    }
  }
  return out;
}

std::optional<std::string_view> find_task_text(std::string_view text) {
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    // Only the line's first "{" can start a match: every step below looks
    // for the earliest occurrence, so a later brace finds nothing new.
    const std::size_t open = line.find('{');
    if (open != std::string_view::npos) {
      const std::size_t tid = line.find("'tid'", open + 1);
      const std::size_t colon = tid == std::string_view::npos ? tid : line.find(':', tid + 5);
      const std::size_t digit =
          colon == std::string_view::npos ? colon : line.find_first_of("0123456789", colon + 1);
      const std::size_t close = digit == std::string_view::npos ? digit : line.find('}', digit + 1);
      if (close != std::string_view::npos) return line.substr(open, close - open + 1);
    }
    if (line_end == text.size()) break;
    line_start = line_end + 1;
  }
  return std::nullopt;
}

Value read_task_dict(std::string_view output) {
  const auto found = find_task_text(output);
  if (!found) {
    spdlog::warn("未在输出中找到tid值");
    return Value();
  }
  spdlog::info("找到的tid字符串: {}", *found);
  try {
    Value dict = base::literal_eval(*found);
    spdlog::info("解析后的tid字典: {}", base::str(dict));
    return dict;
  } catch (const base::Error& e) {
    spdlog::warn("解析tid字典时出错: {}", e.what());
    return Value();
  }
}

Value RunTask::run_template(const std::string& workflow, const Value& plot, const base::List& args,
                            const Kwargs& kwargs, std::stop_token stop) {
  std::vector<std::string> argv = launch_arguments(workflow, plot, args, kwargs);
  argv.insert(argv.begin(), "vedez");
  ChildOptions options = child_options();
  // The first line holding a task-id text, kept whatever follows it.
  std::optional<std::string> task_line;
  options.on_line = [&task_line](std::string_view raw) {
    if (raw.find('{') == std::string_view::npos) return true;
    std::string line = decoded(raw);
    if (!find_task_text(line)) return true;
    task_line = std::move(line);
    return false;
  };
  ChildResult child;
  try {
    child = run_child(argv, std::move(stop), options);
  } catch (const Cancelled& e) {
    cancel_started_tasks(e.tasks(), task_line);
    throw;
  } catch (const TimedOut& e) {
    cancel_started_tasks(e.tasks(), task_line);
    const double limit = std::chrono::duration<double>(options.time_limit).count();
    throw base::TimeoutError("vedez run " + workflow + " ran longer than " + Value(limit).repr() + " s (" +
                             kTimeLimitSetting + ") and was ended");
  }
  const std::string out = decoded(child.out);
  spdlog::info("标准输出:{}{}", child.out_cut ? "..." : "", out);
  Value task = read_task_dict(task_line ? std::string_view(*task_line) : std::string_view(out));
  if (child.exit_status != 0) {
    const std::string status = child.exit_status < 0 ? "was ended by signal " + std::to_string(-child.exit_status)
                                                     : "exited with status " + std::to_string(child.exit_status);
    if (task.is_none()) {
      throw base::RuntimeError(failure_text(workflow, status, decoded(child.err), child.err_cut));
    }
    spdlog::warn("vedez run {} {} after its task-id line", workflow, status);
  }
  return task;
}

std::vector<std::string> entry_arguments(const RunEntryOptions& o) {
  std::vector<std::string> argv = {"run", o.workflow};
  auto text = [&](const char* flag, const Value& v) {
    if (!v.is_none()) {
      argv.emplace_back(flag);
      argv.push_back(v.str());
    }
  };
  text("--code", o.code);
  text("--data", o.data);
  text("--api", o.api);
  if (o.plot) argv.emplace_back("--plot");
  if (o.no_dependents) argv.emplace_back("--no-dependents");
  if (o.retry != 1) {
    argv.emplace_back("--retry");
    argv.push_back(std::to_string(o.retry));
  }
  if (o.freeze) argv.emplace_back("--freeze");
  if (o.fail_fast) argv.emplace_back("--fail-fast");
  if (!o.veryfy_source_code) argv.emplace_back("--no-veryfy-source-code");
  if (o.debug) argv.emplace_back("--debug");
  text("--log", o.log);
  text("--debug-log", o.debug_log);
  if (o.quiet) argv.emplace_back("--quiet");
  text("--bootstrap", o.bootstrap);
  return argv;
}

Value RunTask::run_entry(const RunEntryOptions& options) {
  std::string captured;
  const int code = platform::vedez::cli::invoke(entry_arguments(options), captured);
  spdlog::info("exit_code:{}", code);
  spdlog::info("log:{}", captured);
  return read_task_dict(captured);
}

Value task_id_of(const Value& task_dict) {
  if (task_dict.is_dict()) {
    const Value* tid = task_dict.as_dict().find(Value("tid"));
    return tid ? *tid : Value();
  }
  return Value();
}

Value call_interface(const std::string& workflow, const Value& plot, const base::List& args, const Kwargs& kwargs,
                     std::stop_token stop) {
  return task_id_of(RunTask().run_template(workflow, plot, args, kwargs, std::move(stop)));
}

}  // namespace korvendal::vedez
