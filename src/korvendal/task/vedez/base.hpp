// The child-process workflow launcher (`korvendal.task.vedez.base`): starts a
// workflow file as `vedez run FILE [-p] [ARGS...] key=value...`, waits for the
// child and answers the task id that the template's task-id line gives.
//
// Values after "key=" are written in their printed form (base::str); the
// keywords keep the caller's order. Log lines go to the process's default
// logger: "标准输出:" + the child's standard output, then "找到的tid字符串: ",
// "解析后的tid字典: " or the warnings "未在输出中找到tid值" and
// "解析tid字典时出错: ".
//
// Failures: the program `vedez` cannot be started (FileNotFoundError, nothing
// logged); a further positional argument that is not a text (TypeError,
// nothing started); a child that printed no task-id line and ended with a
// non-zero status (RuntimeError naming the status and the tail of its
// standard error). A child that printed one and then failed still answers
// the id, with a warning. Output that is not UTF-8 is decoded with
// replacement characters. A run stopped through its stop token (the child's
// process group ends) raises Cancelled, after asking the measurement server
// to cancel the task the run had started, when its task-id line is known.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::vedez {

// Settings of the workflow children (read at every call): how many bytes of
// the end of their standard output and error are kept (the task-id line is
// kept apart, whatever follows it), and the longest run in seconds, after
// which the child's process group is ended, the tasks it began are cancelled
// on the measurement server and the call is a TimeoutError.
inline constexpr const char* kOutputTailSetting = "KORVENDAL_WORKFLOW_OUTPUT_TAIL";
inline constexpr std::size_t kDefaultOutputTail = std::size_t{1} << 20;
inline constexpr const char* kErrorTailSetting = "KORVENDAL_WORKFLOW_ERROR_TAIL";
inline constexpr std::size_t kDefaultErrorTail = std::size_t{64} << 10;
inline constexpr const char* kTimeLimitSetting = "KORVENDAL_WORKFLOW_TIME_LIMIT";
inline constexpr double kDefaultTimeLimit = 86400;

// Ordered keyword arguments, as a caller wrote them.
using Kwargs = std::vector<std::pair<std::string, base::Value>>;

// The value part of a key=value option: a text as it is, any other value in
// its printed form with Ellipsis as "...", so that the option reads back as
// that value.
std::string option_text(const base::Value& value);

// "run", the workflow, "-p" when plot is truthy, the further positional
// arguments, then "name=" + option_text(value) per keyword. ValueError
// naming the variable for one longer than a command-line argument can be
// (128 KiB).
std::vector<std::string> launch_arguments(const std::string& workflow, const base::Value& plot,
                                          const base::List& args, const Kwargs& kwargs);

// The task-id text: the leftmost match of (\{.*?'tid'.*?:.*?\d+.*?\}) within
// one line, or nothing.
std::optional<std::string_view> find_task_text(std::string_view output);

// Steps of reading captured output: logs, finds and reads the task
// dictionary; none when there is none or it cannot be read.
base::Value read_task_dict(std::string_view output);

// The options of `run_entry`, in its order, with its defaults.
struct RunEntryOptions {
  std::string workflow = "entries/S21.py";
  base::Value code, data, api;
  bool plot = false;
  bool no_dependents = false;
  int retry = 1;
  bool freeze = false;
  bool fail_fast = false;
  bool veryfy_source_code = true;
  bool debug = false;
  base::Value log, debug_log;
  bool quiet = false;
  base::Value bootstrap;
};

class RunTask {
 public:
  // 执行任务
  // workflow: workflow文件名
  // The task dictionary, or none. `stop` (optional) ends the child early.
  base::Value run_template(const std::string& workflow = "templates/S21_template.py", const base::Value& plot = true,
                           const base::List& args = {}, const Kwargs& kwargs = {}, std::stop_token stop = {});

  // 执行任务 — the framework's command group in this process: "run", the
  // workflow, and each option that differs from its default.
  base::Value run_entry(const RunEntryOptions& options = {});
};

// The arguments `run_entry` hands the command group.
std::vector<std::string> entry_arguments(const RunEntryOptions& options);

// The task id of the task dictionary `run_template` answers, or none.
base::Value call_interface(const std::string& workflow, const base::Value& plot = true, const base::List& args = {},
                           const Kwargs& kwargs = {}, std::stop_token stop = {});

// Asks the measurement server to cancel the task whose task-id line the
// output of a stopped run holds, if it holds one; a failure of that request
// is logged as a warning.
void cancel_started_task(std::string_view output);

// The task id within a task dictionary (none for none or a mapping without "tid").
base::Value task_id_of(const base::Value& task_dict);

}  // namespace korvendal::vedez
