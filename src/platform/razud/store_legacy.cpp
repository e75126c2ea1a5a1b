/*
 * Reads a state of the earlier form so that it can be migrated. read_legacy decodes the JSON state
 * file into a Legacy (state, snapshots newest first, tasks, records) through legacy_from_value. It
 * then reads the journal beside it with read_file, which refuses links and unfit files, and
 * replays through legacy_apply each newline-ended record whose seq lies past the state's. Records
 * at or below the state's seq are skipped, and a gap or an unreadable record is a ValueError
 * unless it is the journal's last record, which is dropped with a warning.
 */
#include "platform/razud/store_legacy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/state_files.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

// `err` defaults to errno as it is at the call, so this must be called before anything else can
// change errno.
[[noreturn]] void os_error(const std::string& what, const std::string& path, int err = errno) {
  throw base::OSError(what + " " + base::repr_text(path) + ": " + std::strerror(err));
}

// The snapshot copies the tree as it is now, so it is taken after apply has changed it. The newest
// goes in front, and the oldest fall off the back once there are more than kSnapshotLimit.
void legacy_snapshot(Legacy& l, std::int64_t tid, std::string kind, double time) {
  l.snapshots.push_front(Snapshot{tid, std::move(kind), time, Value(l.state.tree)});
  while (l.snapshots.size() > kSnapshotLimit) l.snapshots.pop_back();
}

// A change of the earlier journal: what `apply` does, plus what it did to
// snapshots, tasks and records (checked before anything changes).
void legacy_apply(Legacy& l, const Value& change) {
  // A change with no text "op" gets an empty op: it is still applied to the state, but it touches
  // no snapshot, task or record.
  const std::string op = change.is_dict() && change.get("op") && change["op"].is_text() ? change["op"].as_text() : "";
  TaskInfo* task = nullptr;
  if (op == "task_end" || op == "cancel") {
    const std::int64_t tid = change["tid"].as_int();
    auto it = l.tasks.find(tid);
    if (it == l.tasks.end()) throw base::KeyError("no task " + std::to_string(tid));
    task = &it->second;
    // A cancel needs a running task; a task_end also takes a cancelled one, whose end is then
    // ignored below so that it stays cancelled. This is checked before apply, so a refused change
    // leaves the state as it was.
    const bool ok = op == "cancel" ? task->status == "running"
                                   : task->status == "running" || task->status == "cancelled";
    if (!ok) throw base::ValueError("task " + std::to_string(tid) + " has ended already");
  }
  apply(l.state, change);
  const auto time = [&] { return change["time"].to_real(); };
  if (op == "checkpoint") {
    legacy_snapshot(l, change["tid"].as_int(), "checkpoint", time());
  } else if (op == "task_begin") {
    const std::int64_t tid = change["tid"].as_int();
    // The task has no record (rid 0) until its end names one.
    l.tasks[tid] = TaskInfo{change["title"].as_text(), change["signal"].as_text(), "running", "", 0};
    legacy_snapshot(l, tid, "task", time());
  } else if (op == "cancel") {
    task->status = task->error = "cancelled";
  } else if (op == "task_end" && task->status != "cancelled") {
    task->status = change["status"].as_text();
    task->error = change["error"].as_text();
    // A none rid leaves the task's rid at 0 and stores no record.
    if (!change["rid"].is_none()) {
      task->rid = change["rid"].as_int();
      l.records[task->rid] = change["record"];
    }
  }
}

Legacy legacy_from_value(const Value& v) {
  if (!v.is_dict() || !v.get("format") || *v.get("format") != Value("razud-state")) {
    throw base::ValueError("not a razud state file");
  }
  Legacy l;
  l.state.seq = v["seq"].as_int();
  l.state.last_tid = v["last_tid"].as_int();
  l.state.last_rid = v["last_rid"].as_int();
  l.state.tree = v["tree"].as_dict();
  l.state.instruments = v["instruments"].as_dict();
  for (const auto& sn : v["snapshots"].as_list()) {
    l.snapshots.push_back(Snapshot{sn["tid"].as_int(), sn["kind"].as_text(), sn["time"].to_real(), sn["tree"]});
  }
  for (const auto& [rid, r] : v["records"].as_dict()) l.records[rid.as_int()] = r;
  for (const auto& [tid, t] : v["tasks"].as_dict()) {
    l.tasks[tid.as_int()] = TaskInfo{t["title"].as_text(), t["signal"].as_text(), t["status"].as_text(),
                                     t["error"].as_text(), t["rid"].as_int()};
  }
  return l;
}

}  // namespace

std::string read_from(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  // pread reads from an offset of its own, so the file is read from its start whatever the
  // descriptor's offset is, and that offset is left unmoved; a read cut short by a signal (EINTR)
  // is retried.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error("cannot read", path);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return data;
}

namespace {

// The file `file` of the state `state`, whole, checked on its descriptor
// (state_files::unfit) and never through a link; nothing when there is
// none.
std::optional<std::string> read_file(const std::string& state, const std::string& file) {
  // O_NONBLOCK keeps the open of a FIFO from waiting before fstat refuses it as not regular, and
  // O_NOFOLLOW turns a symbolic link into ELOOP.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      throw base::OSError(base::repr_text(file) + " is a symbolic link; it is not followed (move it away to start)");
    }
    os_error("cannot read", file);
  }
  struct stat st{};
  // A failed fstat counts as not regular. The descriptor is closed before the refusal is raised.
  const state_files::Unfit why =
      ::fstat(fd, &st) != 0 ? state_files::Unfit::kNotRegular : state_files::unfit(st, file);
  if (why != state_files::Unfit::kFit) {
    ::close(fd);
    state_files::refuse(state, file, why, st.st_mode);
  }
  try {
    std::string data = read_from(fd, file);
    ::close(fd);
    return data;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace

Legacy read_legacy(const std::string& path, const std::string& text) {
  Legacy l;
  try {
    l = legacy_from_value(wire::decode(text));
  } catch (const base::Error& e) {
    throw base::ValueError("cannot read the state file " + base::repr_text(path) + ": " + e.message());
  }
  const std::string jpath = path + ".journal";
  const std::optional<std::string> journal = read_file(path, jpath);
  if (!journal) return l;
  std::size_t pos = 0;
  while (pos < journal->size()) {
    const std::size_t nl = journal->find('\n', pos);
    // A record is last when it has no newline or its newline ends the journal. With "A\nB" or
    // "A\nB\n", B is last and A is not.
    const bool last = nl == std::string::npos || nl + 1 == journal->size();
    try {
      if (nl == std::string::npos) throw base::ValueError("the record has no end");
      const Value entry = wire::decode(std::string_view(*journal).substr(pos, nl - pos));
      const std::int64_t seq = entry["seq"].as_int();
      // With the state at seq 5, records up to 5 are already in the file and are skipped; a record
      // of 7 raises "it skips from change 5 to 7".
      if (seq > l.state.seq) {
        if (seq != l.state.seq + 1) {
          throw base::ValueError("it skips from change " + std::to_string(l.state.seq) + " to " + std::to_string(seq));
        }
        legacy_apply(l, entry["change"]);
      }
    } catch (const base::Error& e) {
      // A bad record that is not the last stops the whole read, naming its byte offset.
      if (!last) {
        throw base::ValueError("cannot replay the journal " + base::repr_text(jpath) + " at byte " +
                               std::to_string(pos) + ": " + e.message());
      }
      spdlog::warn("dropped the torn last record of the journal {} at byte {} ({}); it was never acknowledged",
                   base::repr_text(jpath), pos, e.message());
      break;
    }
    pos = nl + 1;
  }
  return l;
}

}  // namespace platform::razud
