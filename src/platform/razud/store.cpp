#include "platform/razud/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

namespace {

[[noreturn]] void os_error(const std::string& what, const std::string& path, int err = errno) {
  throw base::OSError(what + " " + base::repr_text(path) + ": " + std::strerror(err));
}

std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
std::optional<testing::JournalFault>& fault_slot() {
  static std::optional<testing::JournalFault> f;
  return f;
}
std::atomic<std::uint64_t> synced{0};

std::optional<testing::JournalFault> take_fault() {
  std::lock_guard lock(fault_mutex());
  std::optional<testing::JournalFault> f = fault_slot();
  fault_slot().reset();
  return f;
}

// Writes all of `data`; false with errno set when it cannot.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string directory_of(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string base_name(const std::string& file) {
  return std::filesystem::path(file).filename().string();
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) os_error("cannot read", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The journal's bytes, never through a link; nothing when there is none.
std::optional<std::string> read_journal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      throw base::OSError("the journal " + base::repr_text(path) +
                          " is a symbolic link; it is not followed (move it away to start)");
    }
    os_error("cannot read", path);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      os_error("cannot read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Replays the journal onto `state`; returns where its last complete record
// ends. A record that cannot be read or applied is an error, unless it is
// the last one: a crash in mid-write left it, it was never acknowledged, and
// it is dropped with a warning.
std::size_t replay(const std::string& jpath, const std::string& journal, State& state) {
  std::size_t pos = 0;
  while (pos < journal.size()) {
    const std::size_t nl = journal.find('\n', pos);
    const bool last = nl == std::string::npos || nl + 1 == journal.size();
    try {
      if (nl == std::string::npos) throw base::ValueError("the record has no end");
      const base::Value entry = wire::decode(std::string_view(journal).substr(pos, nl - pos));
      const std::int64_t seq = entry["seq"].as_int();
      if (seq > state.seq) {
        if (seq != state.seq + 1) {
          throw base::ValueError("it skips from change " + std::to_string(state.seq) + " to " +
                                 std::to_string(seq));
        }
        apply(state, entry["change"]);  // checks before it changes anything
      }
    } catch (const base::Error& e) {
      if (!last) {
        throw base::ValueError("cannot replay the journal " + base::repr_text(jpath) + " at byte " +
                               std::to_string(pos) + ": " + e.message());
      }
      spdlog::warn("dropped the torn last record of the journal {} at byte {} ({}); it was never "
                   "acknowledged",
                   base::repr_text(jpath), pos, e.message());
      return pos;
    }
    pos = nl + 1;
  }
  return pos;
}

}  // namespace

namespace testing {
void fail_next_journal_write(std::optional<JournalFault> fault) {
  std::lock_guard lock(fault_mutex());
  fault_slot() = fault;
}
std::uint64_t synced_writes() { return synced.load(); }
}  // namespace testing

std::unique_ptr<StateStore> StateStore::open(const std::string& path, State& state) {
  std::unique_ptr<StateStore> store(new StateStore(path));
  const std::string jpath = store->journal_path();
  const bool existing = std::filesystem::exists(path);
  std::size_t keep = 0;  // journal bytes to keep
  bool journal_exists = false;
  if (existing) {
    try {
      state = from_value(wire::decode(read_file(path)));
    } catch (const base::Error& e) {
      throw base::ValueError("cannot read the state file " + base::repr_text(path) + ": " +
                             e.message());
    }
    if (auto journal = read_journal(jpath)) {
      journal_exists = true;
      keep = replay(jpath, *journal, state);
    }
  }

  // Write on from the last complete record (a fresh journal when there is
  // none worth keeping).
  if (journal_exists && keep > 0) {
    store->journal_fd_ = ::open(jpath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (store->journal_fd_ < 0) os_error("cannot open", jpath);
    if (::ftruncate(store->journal_fd_, static_cast<off_t>(keep)) != 0 ||
        ::lseek(store->journal_fd_, static_cast<off_t>(keep), SEEK_SET) < 0 ||
        ::fsync(store->journal_fd_) != 0) {
      os_error("cannot cut the torn end off", jpath);
    }
    store->journal_bytes_ = store->before_last_ = keep;
  } else {
    ::unlink(jpath.c_str());
    store->journal_fd_ =
        ::open(jpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (store->journal_fd_ < 0) os_error("cannot create", jpath);
  }

  // Tasks that ran when the server stopped will never end on their own.
  std::vector<std::int64_t> running;
  for (const auto& [tid, task] : state.tasks) {
    if (task.status == "running") running.push_back(tid);
  }
  for (const std::int64_t tid : running) {
    const base::Value change =
        base::dict({{"op", "task_end"}, {"tid", tid}, {"hooks", base::List{}}, {"status", "failed"},
                    {"error", kInterruptedByRestart}, {"rid", base::Value()}, {"record", base::Value()}});
    store->append(state.seq + 1, change);
    apply(state, change);
  }

  try {
    store->compact(state);
  } catch (const base::Error& e) {
    // Without a state file nothing would survive; with one, the journal
    // holds what the compaction would have moved.
    if (!existing) throw;
    spdlog::warn("cannot compact the state {} at start ({}); the journal goes on",
                 base::repr_text(path), e.message());
  }
  return store;
}

StateStore::~StateStore() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

// Cuts the journal back to the end of its last complete record.
void StateStore::cut_back() {
  damaged_ = ::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0 ||
             ::lseek(journal_fd_, static_cast<off_t>(journal_bytes_), SEEK_SET) < 0;
  if (!damaged_) ::fdatasync(journal_fd_);
}

void StateStore::append(std::int64_t seq, const base::Value& change) {
  const std::string jpath = journal_path();
  if (damaged_) {
    cut_back();
    if (damaged_) {
      throw base::OSError("the journal " + base::repr_text(jpath) +
                          " ends with a record that could not be cut off; no change is taken");
    }
  }
  std::string line = "{\"seq\":" + std::to_string(seq) + ",\"change\":";
  wire::encode_to(line, change);
  line += "}\n";

  const std::optional<testing::JournalFault> fault = take_fault();
  bool ok;
  if (fault && !fault->fail_sync) {
    ok = write_all(journal_fd_, std::string_view(line).substr(0, std::min(fault->write_after, line.size())));
    if (ok) {
      ok = false;
      errno = fault->error;
    }
  } else {
    ok = write_all(journal_fd_, line) && ::fdatasync(journal_fd_) == 0;
    ++synced;
    if (ok && fault) {
      ok = false;
      errno = fault->error;
    }
  }
  if (!ok) {
    const int err = errno;
    cut_back();
    os_error("cannot write the journal", jpath, err);
  }
  before_last_ = journal_bytes_;
  journal_bytes_ += line.size();
}

void StateStore::undo_last() {
  journal_bytes_ = before_last_;
  cut_back();
}

void StateStore::applied(const State& state) {
  if (journal_bytes_ <= std::max(compact_bytes, next_compaction_)) return;
  try {
    compact(state);
  } catch (const base::Error& e) {
    // Try again once the journal has grown as much again.
    next_compaction_ = journal_bytes_ + compact_bytes;
    spdlog::warn("cannot compact the state {} ({}); the journal goes on", base::repr_text(path_),
                 e.message());
  }
}

void StateStore::compact(const State& state) {
  const std::string dir = directory_of(path_);
  const std::string name = base_name(path_);
  const std::string jpath = journal_path();
  base::files::remove_stale_temporaries(dir, name);
  base::files::remove_stale_temporaries(dir, name + ".journal");

  // The whole state into a new file, synced, renamed over the state file.
  const std::string content = wire::encode(to_value(state)) + "\n";
  base::files::NewFile tmp = base::files::create_temporary(dir, name, 0600);
  if (tmp.fd < 0) os_error("cannot create a temporary state file beside", path_, tmp.error);
  if (!write_all(tmp.fd, content) || ::fsync(tmp.fd) != 0) {
    const int err = errno;
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    os_error("cannot write", tmp.path, err);
  }
  ::close(tmp.fd);
  if (::rename(tmp.path.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.path.c_str());
    os_error("cannot replace", path_, err);
  }

  // Then an empty journal in place of the old one (whose records the state
  // file now holds; replay would skip them).
  base::files::NewFile fresh = base::files::create_temporary(dir, name + ".journal", 0600);
  if (fresh.fd < 0) os_error("cannot create a new journal beside", jpath, fresh.error);
  if (::rename(fresh.path.c_str(), jpath.c_str()) != 0) {
    const int err = errno;
    ::close(fresh.fd);
    ::unlink(fresh.path.c_str());
    os_error("cannot replace", jpath, err);
  }
  sync_dir(dir);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = fresh.fd;
  journal_bytes_ = before_last_ = 0;
  next_compaction_ = 0;
  damaged_ = false;
}

}  // namespace platform::razud
