/*
 * Keeps one process-wide warning filter and routes each warning through it. `warn` reads the
 * category's action under the state mutex, then either drops the warning, appends a record, marks
 * the call site as shown, or builds a line. The sink is copied while the lock is held and is
 * called after the lock is released. The error action throws only once the lock is released. Every
 * other function here takes the same mutex.
 */
#include "base/warnings.hpp"

#include <array>
#include <iostream>
#include <mutex>
#include <set>
#include <tuple>

#include "base/errors.hpp"

namespace base {

namespace {

// Must equal the number of WarningCategory enumerators, since each category's value indexes
// `actions` directly.
constexpr std::size_t kCategories = 2;

struct State {
  std::mutex mutex;
  std::array<WarningAction, kCategories> actions = defaults();
  // Sites already shown under `once` are keyed by category, file, line and text, so the same text
  // from another line is shown again.
  std::set<std::tuple<int, std::string, unsigned, std::string>> shown;
  std::vector<WarningRecord> records;
  std::function<void(const std::string&)> sink;

  static std::array<WarningAction, kCategories> defaults() {
    std::array<WarningAction, kCategories> a{};
    a[static_cast<std::size_t>(WarningCategory::UserWarning)] = WarningAction::once;
    a[static_cast<std::size_t>(WarningCategory::DeprecationWarning)] = WarningAction::ignore;
    return a;
  }
};

State& state() {
  static State s;
  return s;
}

std::size_t index(WarningCategory c) { return static_cast<std::size_t>(c); }

// Throws the category's exception type; UserWarning, and any value the switch does not name,
// reaches the UserWarning throw.
[[noreturn]] void raise(WarningCategory category, std::string text) {
  switch (category) {
    case WarningCategory::DeprecationWarning:
      throw DeprecationWarning(std::move(text));
    case WarningCategory::UserWarning:
      break;
  }
  throw UserWarning(std::move(text));
}

}  // namespace

const char* category_name(WarningCategory category) {
  switch (category) {
    case WarningCategory::DeprecationWarning:
      return "DeprecationWarning";
    case WarningCategory::UserWarning:
      break;
  }
  return "UserWarning";
}

void warn(WarningCategory category, std::string_view text, std::source_location where) {
  State& s = state();
  std::string line;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(s.mutex);
    switch (s.actions[index(category)]) {
      case WarningAction::ignore:
        return;
      case WarningAction::error:
        break;
      case WarningAction::record:
        s.records.push_back(
            WarningRecord{category, std::string(text), where.file_name(), where.line(), where.function_name()});
        return;
      case WarningAction::once:
        // emplace returns false when this key is already in the set, so only the first warning per
        // site and text goes on to be shown.
        if (!s.shown.emplace(static_cast<int>(category), where.file_name(), where.line(), std::string(text)).second)
          return;
        [[fallthrough]];
      case WarningAction::always:
        line = std::string(category_name(category)) + ": " + std::string(text);
        // Copied under the lock and called after it is released, so a sink that itself warns does
        // not deadlock on the non-recursive mutex.
        sink = s.sink;
        break;
    }
  }
  // Only the error action gets here with an empty line, because a shown line always starts with a
  // non-empty category name.
  if (line.empty()) raise(category, std::string(text));
  if (sink) {
    sink(line);
  } else {
    std::cerr << line << std::endl;
  }
}

void set_warning_action(WarningCategory category, WarningAction action) {
  std::lock_guard lock(state().mutex);
  state().actions[index(category)] = action;
}

void set_warning_action(WarningAction action) {
  std::lock_guard lock(state().mutex);
  state().actions.fill(action);
}

WarningAction warning_action(WarningCategory category) {
  std::lock_guard lock(state().mutex);
  return state().actions[index(category)];
}

void reset_warnings() {
  std::lock_guard lock(state().mutex);
  state().actions = State::defaults();
  state().shown.clear();
}

void set_warning_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(state().mutex);
  state().sink = std::move(sink);
}

std::vector<WarningRecord> recorded() {
  std::lock_guard lock(state().mutex);
  return state().records;
}

void clear_recorded() {
  std::lock_guard lock(state().mutex);
  state().records.clear();
}

CatchWarnings::CatchWarnings(WarningAction action) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  saved_.assign(s.actions.begin(), s.actions.end());
  // Records made before this scope stay in the shared list; `records()` returns only those from
  // this index on.
  first_ = s.records.size();
  s.actions.fill(action);
}

CatchWarnings::~CatchWarnings() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < kCategories && i < saved_.size(); ++i) s.actions[i] = saved_[i];
}

std::vector<WarningRecord> CatchWarnings::records() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A `clear_recorded` inside the scope can shrink the list below `first_`; then the result is
  // empty.
  if (first_ >= s.records.size()) return {};
  return {s.records.begin() + static_cast<std::ptrdiff_t>(first_), s.records.end()};
}

}  // namespace base
