// Warnings: messages about a call that still works but deserves the caller's
// attention (a deprecated member, a write that is not sent).
//
// `warn` names the line that called the warning member: a deprecated member
// takes a defaulted `std::source_location` parameter and passes it on, so the
// warning points at its caller. What happens to a warning is decided by one
// process-wide filter, per category, with the actions Python's warnings module
// offers:
//   ignore   nothing happens;
//   once     shown once per call site and text (Python's "default");
//   always   shown every time;
//   error    raised as an error of the category's kind (UserWarning, ...);
//   record   kept in the list that `recorded()` returns (for tests).
// Defaults follow Python's: DeprecationWarning is ignored, UserWarning is
// shown once per call site. Shown warnings go to the warnings sink (standard
// error unless one is installed, e.g. the log), never to standard output, as
// "<Category>: <text>": the call site decides only whether a warning shown
// once is shown again, and a reader is never shown the build's source paths.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class WarningCategory { UserWarning, DeprecationWarning };
enum class WarningAction { ignore, once, always, error, record };

struct WarningRecord {
  WarningCategory category;
  std::string message;
  std::string file;
  unsigned line = 0;
  std::string function;
  friend bool operator==(const WarningRecord&, const WarningRecord&) = default;
};

// "UserWarning", "DeprecationWarning".
const char* category_name(WarningCategory category);

void warn(WarningCategory category, std::string_view text,
          std::source_location where = std::source_location::current());

// The action for one category, or for every category.
void set_warning_action(WarningCategory category, WarningAction action);
void set_warning_action(WarningAction action);
WarningAction warning_action(WarningCategory category);
// Puts Python's defaults back and forgets which call sites were shown.
void reset_warnings();

// Where shown warnings go (one line each, without a line break); none
// restores the default (standard error).
void set_warning_sink(std::function<void(const std::string&)> sink);

// Scope for tests: every category records while it lives, and the records
// made meanwhile are `records()`. Leaving restores the previous actions.
class CatchWarnings {
 public:
  explicit CatchWarnings(WarningAction action = WarningAction::record);
  ~CatchWarnings();
  CatchWarnings(const CatchWarnings&) = delete;
  CatchWarnings& operator=(const CatchWarnings&) = delete;
  std::vector<WarningRecord> records() const;

 private:
  std::vector<WarningAction> saved_;
  std::size_t first_ = 0;
};

// Every warning recorded since start (or since `clear_recorded`).
std::vector<WarningRecord> recorded();
void clear_recorded();

}  // namespace base
