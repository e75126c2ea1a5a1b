/*
 * Finds the processes below the current one, reports them and kills them. Each query takes a fresh
 * snapshot of /proc, links every process to its parent and walks down from this process.
 * left_after repeats that snapshot with a growing pause until nothing is left or the patience runs
 * out, and end_processes kills what it is given and keeps killing whatever a new snapshot finds
 * for up to five seconds. The subreaper calls make orphans of descendants stay below this process,
 * so that the walk still reaches them.
 */
#include "support/own_processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/processes.hpp"

namespace test_support {

namespace {

struct Entry {
  pid_t pid;
  pid_t parent;
  char state;
};

std::vector<Entry> all_processes() {
  std::vector<Entry> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only directories whose name is all digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(static_cast<pid_t>(std::stol(name)));
    if (!fields) continue;  // ended meanwhile
    std::istringstream in(*fields);
    Entry e{static_cast<pid_t>(std::stol(name)), 0, '?'};
    // The stat fields are read as the state letter and then the parent pid; an entry whose fields
    // do not parse is skipped.
    if (in >> e.state >> e.parent) out.push_back(e);
  }
  return out;
}

// The NUL bytes that separate the arguments become spaces; a process with no arguments is shown by
// its name in brackets, or "[?]" when that cannot be read either.
std::string command_of(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) {
    auto name = read_proc_file("/proc/" + std::to_string(pid) + "/comm").value_or("?\n");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return "[" + name + "]";
  }
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool dead(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

// The previous subreaper setting is saved so that the destructor puts it back.
OrphansGoElsewhere::OrphansGoElsewhere() {
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_, 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

OrphansGoElsewhere::~OrphansGoElsewhere() { ::prctl(PR_SET_CHILD_SUBREAPER, was_, 0, 0, 0); }

std::vector<OwnProcess> live_descendants() {
  std::multimap<pid_t, Entry> children;
  for (const Entry& e : all_processes()) children.emplace(e.parent, e);
  std::vector<OwnProcess> found;
  std::vector<pid_t> todo{::getpid()};
  // A depth-first walk from this process: a child is only found once its parent has been taken, so
  // parents come before their children, and a zombie is neither reported nor searched below.
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      const Entry& e = it->second;
      if (dead(e.state)) continue;
      found.push_back({e.pid, e.parent, command_of(e.pid)});
      todo.push_back(e.pid);
    }
  }
  return found;
}

std::chrono::milliseconds leftover_patience() {
  if (const char* text = std::getenv("KV_LEFTOVER_PATIENCE_MS"); text && *text)
    return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
  return std::chrono::minutes(1);
}

std::vector<OwnProcess> left_after(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  auto nap = std::chrono::milliseconds(10);
  for (;;) {
    auto left = live_descendants();
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(nap);
    // The pause doubles from 10 ms and stays at 200 ms from then on: 10, 20, 40, 80, 160, 200, 200
    // and so on.
    nap = std::min(nap * 2, std::chrono::milliseconds(200));
  }
}

void end_processes(const std::vector<OwnProcess>& left) {
  for (const auto& p : left) ::kill(p.pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // A new snapshot catches any process forked since the first kills.
    const auto now_left = live_descendants();
    if (now_left.empty() || std::chrono::steady_clock::now() >= until) return;
    for (const auto& p : now_left) ::kill(p.pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string describe(const std::vector<OwnProcess>& processes) {
  std::string out;
  for (const auto& p : processes)
    out += "  " + std::to_string(p.pid) + " (parent " + std::to_string(p.parent) + "): " + p.command + "\n";
  return out;
}

}  // namespace test_support
