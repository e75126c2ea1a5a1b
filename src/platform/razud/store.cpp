#include "platform/razud/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

[[noreturn]] void os_error(const std::string& what, const std::string& path, int err = errno) {
  throw base::OSError(what + " " + base::repr_text(path) + ": " + std::strerror(err));
}

// ---- A file layer over the system's that counts syncs and can fail -------

std::atomic<std::uint64_t> synced{0};
std::mutex fault_mutex;
std::optional<testing::WriteFault> fault;

bool take_fault(bool sync) {
  std::lock_guard lock(fault_mutex);
  if (!fault || fault->fail_sync != sync) return false;
  fault.reset();
  return true;
}

// A write-ahead log's frame is written as its 24-byte header and then its
// page, two writes at adjacent offsets that the database always makes one
// right after the other. The layer holds the header back and writes it with
// its page in one system call (half the writes of a commit). Anything else
// done to the file first writes what is held, so a read, a size, a sync or
// a close sees every write made; and a commit ends with a page, so nothing
// is ever held once a change is acknowledged or made visible to readers.
constexpr int kFrameHeader = 24;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool log;           // a write-ahead log
  int held;           // bytes of a frame header held back (0: none)
  sqlite3_int64 held_at;
  unsigned char header[kFrameHeader];
};

sqlite3_vfs* real_vfs = nullptr;

File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return file_of(f)->real; }

// Writes the held header, if any.
int settle(sqlite3_file* f) {
  File* file = file_of(f);
  if (!file->held) return SQLITE_OK;
  const int n = std::exchange(file->held, 0);
  return file->real->pMethods->xWrite(file->real, file->header, n, file->held_at);
}

int f_close(sqlite3_file* f) {
  const int settled = settle(f);
  const int rc = real_of(f)->pMethods->xClose(real_of(f));
  return settled != SQLITE_OK ? settled : rc;
}
int f_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int f_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  File* file = file_of(f);
  if (take_fault(false)) {
    file->held = 0;
    return SQLITE_FULL;
  }
  if (file->held && off == file->held_at + file->held) {
    // The page of the held header: both in one write.
    thread_local std::vector<unsigned char> frame;
    const int held = std::exchange(file->held, 0);
    frame.resize(static_cast<std::size_t>(held + n));
    std::memcpy(frame.data(), file->header, static_cast<std::size_t>(held));
    std::memcpy(frame.data() + held, buf, static_cast<std::size_t>(n));
    return file->real->pMethods->xWrite(file->real, frame.data(), held + n, file->held_at);
  }
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  if (file->log && n == kFrameHeader) {
    std::memcpy(file->header, buf, kFrameHeader);
    file->held = kFrameHeader;
    file->held_at = off;
    return SQLITE_OK;
  }
  return file->real->pMethods->xWrite(file->real, buf, n, off);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int f_sync(sqlite3_file* f, int flags) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  ++synced;
  if (take_fault(true)) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int f_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int f_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int f_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int f_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int f_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int f_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods file_methods = {
    3,        f_close,  f_read,   f_write,     f_truncate,    f_sync,      f_size,
    f_lock,   f_unlock, f_reserved, f_control, f_sector,      f_device,    f_shm_map,
    f_shm_lock, f_shm_barrier, f_shm_unmap, f_fetch, f_unfetch};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->log = (flags & SQLITE_OPEN_WAL) != 0;
  file->held = 0;
  file->held_at = 0;
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out);
  f->pMethods = file->real->pMethods ? &file_methods : nullptr;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync) { return real_vfs->xDelete(real_vfs, name, sync); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int v_full(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { real_vfs->xDlClose(real_vfs, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int v_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int v_error(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

constexpr const char* kVfsName = "razud-store";

// Registers the file layer once; the name of the layer to open with.
const char* store_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs{};
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full;
    vfs.xDlOpen = v_dlopen;
    vfs.xDlError = v_dlerror;
    vfs.xDlSym = v_dlsym;
    vfs.xDlClose = v_dlclose;
    vfs.xRandomness = v_random;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_time;
    vfs.xGetLastError = v_error;
    vfs.xCurrentTimeInt64 = v_time64;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kVfsName;
}

// ---- Files that another user could have planted -------------------------

// Whether `uid` is this user's or root's.
bool own(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether a folder others may write (group or everyone, a shared sticky one
// like /tmp included), or that another user owns.
bool open_folder(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return !own(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The folder that holds `path`.
std::string folder_of(const std::string& path) {
  const std::filesystem::path p(path);
  return p.parent_path().empty() ? "." : p.parent_path().string();
}

// Why `st` (a file of the state, in a folder others can write) cannot be
// trusted, or nullptr when it can: another user owns it, or group or others
// may write it. Either could have put there, or could rewrite, what the
// server would read as its tree and records.
const char* planted(const struct stat& st) {
  if (!own(st.st_uid)) return "is owned by another user";
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by group or others";
  return nullptr;
}

[[noreturn]] void refuse_planted(const std::string& state, const std::string& file, const char* why) {
  const std::string what = file == state ? "the state " + base::repr_text(state)
                                         : "the file " + base::repr_text(file) + " of the state";
  throw base::PermissionError(what + " " + why +
                              " in a folder others can write; it was not used and nothing was read or written");
}

// Refuses, before anything of it is read, a file of the state at `file`
// that another user could have planted (see planted()).
void check_not_planted(const std::string& state, const std::string& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return;
  const char* why = planted(st);
  if (why && open_folder(folder_of(file))) refuse_planted(state, file, why);
}

// ---- The earlier form: a JSON state file and its journal -----------------

struct Legacy {
  State state;
  std::deque<Snapshot> snapshots;  // newest first
  std::map<std::int64_t, TaskInfo> tasks;
  std::map<std::int64_t, Value> records;
};

void legacy_snapshot(Legacy& l, std::int64_t tid, std::string kind, double time) {
  l.snapshots.push_front(Snapshot{tid, std::move(kind), time, Value(l.state.tree)});
  while (l.snapshots.size() > kSnapshotLimit) l.snapshots.pop_back();
}

// A change of the earlier journal: what `apply` does, plus what it did to
// snapshots, tasks and records (checked before anything changes).
void legacy_apply(Legacy& l, const Value& change) {
  const std::string op = change.is_dict() && change.get("op") && change["op"].is_text() ? change["op"].as_text() : "";
  TaskInfo* task = nullptr;
  if (op == "task_end" || op == "cancel") {
    const std::int64_t tid = change["tid"].as_int();
    auto it = l.tasks.find(tid);
    if (it == l.tasks.end()) throw base::KeyError("no task " + std::to_string(tid));
    task = &it->second;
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
    l.tasks[tid] = TaskInfo{change["title"].as_text(), change["signal"].as_text(), "running", "", 0};
    legacy_snapshot(l, tid, "task", time());
  } else if (op == "cancel") {
    task->status = task->error = "cancelled";
  } else if (op == "task_end" && task->status != "cancelled") {
    task->status = change["status"].as_text();
    task->error = change["error"].as_text();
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

// A whole file, never through a link; nothing when there is none.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      throw base::OSError(base::repr_text(path) + " is a symbolic link; it is not followed (move it away to start)");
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

// The earlier state file with its journal replayed. A journal record that
// cannot be read or applied is an error, unless it is the last one (a crash
// in mid-write left it; it was never acknowledged).
Legacy read_legacy(const std::string& path, const std::string& text) {
  Legacy l;
  try {
    l = legacy_from_value(wire::decode(text));
  } catch (const base::Error& e) {
    throw base::ValueError("cannot read the state file " + base::repr_text(path) + ": " + e.message());
  }
  const std::string jpath = path + ".journal";
  check_not_planted(path, jpath);
  const std::optional<std::string> journal = read_file(jpath);
  if (!journal) return l;
  std::size_t pos = 0;
  while (pos < journal->size()) {
    const std::size_t nl = journal->find('\n', pos);
    const bool last = nl == std::string::npos || nl + 1 == journal->size();
    try {
      if (nl == std::string::npos) throw base::ValueError("the record has no end");
      const Value entry = wire::decode(std::string_view(*journal).substr(pos, nl - pos));
      const std::int64_t seq = entry["seq"].as_int();
      if (seq > l.state.seq) {
        if (seq != l.state.seq + 1) {
          throw base::ValueError("it skips from change " + std::to_string(l.state.seq) + " to " + std::to_string(seq));
        }
        legacy_apply(l, entry["change"]);
      }
    } catch (const base::Error& e) {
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

// ---- One server per state ------------------------------------------------

// Takes the lock file beside the state (FILE.lock, made when missing) and
// locks it for as long as the descriptor answered stays open, writing this
// process's id into it; a state locked by another server is refused (with
// that server's process id when the file tells it). Two servers on one
// state would each hold their own idea of it in memory and overwrite each
// other's changes. Readers of the database take no lock of this kind and
// are not kept out.
int lock_state(const std::string& path) {
  const std::string lock_path = path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      throw base::OSError("the lock file " + base::repr_text(lock_path) +
                          " of the state is a symbolic link; it is not followed (move it away to start)");
    }
    os_error("cannot open the lock file of the state", lock_path);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    os_error("cannot open the lock file of the state", lock_path, err);
  }
  if (const char* why = planted(st); why && open_folder(folder_of(lock_path))) {
    ::close(fd);
    refuse_planted(path, lock_path, why);
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      os_error("cannot lock the state", path, err);
    }
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) holder += buf[i];
    throw base::OSError("the state " + base::repr_text(path) + " is in use by another razud server" +
                        (holder.empty() ? std::string() : " (process " + holder + ")") +
                        "; only one server at a time may keep a state, so this one did not start on it");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the message of a refused start
    // misses the process id.
    spdlog::warn("cannot write the process id into {}: {}", base::repr_text(lock_path), std::strerror(errno));
  }
  return fd;
}

// ---- The database ------------------------------------------------------

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS base(id INTEGER PRIMARY KEY CHECK (id = 1), seq INTEGER NOT NULL,
  last_tid INTEGER NOT NULL, last_rid INTEGER NOT NULL, tree TEXT NOT NULL, instruments TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY, change TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS snapshots(tid INTEGER PRIMARY KEY, kind TEXT NOT NULL, time REAL NOT NULL,
  tree TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tasks(tid INTEGER PRIMARY KEY, title TEXT NOT NULL, signal TEXT NOT NULL,
  status TEXT NOT NULL, error TEXT NOT NULL, rid INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS running_tasks ON tasks(tid) WHERE status = 'running';
CREATE TABLE IF NOT EXISTS records(rid INTEGER PRIMARY KEY, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS trees(id TEXT PRIMARY KEY, tree TEXT NOT NULL);
)";

// The database's format: snapshots name their trees in `trees`. A database
// of the earlier format (every snapshot holding its tree) is read, and
// takes the table and this format when it is opened.
constexpr const char* kFormat = "razud-state 3";
constexpr const char* kFormatWholeTrees = "razud-state 2";

// Whether `format` is one of ours newer than kFormat ("razud-state N", N
// past this program's).
bool newer_version(const std::string& format) {
  constexpr std::string_view prefix = "razud-state ";
  constexpr int ours = 3;
  static_assert(std::string_view(kFormat) == "razud-state 3");
  if (format.size() <= prefix.size() || format.size() > prefix.size() + 9 ||
      format.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  int n = 0;
  for (std::size_t i = prefix.size(); i < format.size(); ++i) {
    if (format[i] < '0' || format[i] > '9') return false;
    n = n * 10 + (format[i] - '0');
  }
  return n > ours;
}

// Added to a database made before snapshots named their trees.
constexpr const char* kTreesTable = "CREATE TABLE IF NOT EXISTS trees(id TEXT PRIMARY KEY, tree TEXT NOT NULL)";

// A snapshot's tree column holding this and an id names a row of `trees`;
// anything else is the tree itself (a wire-encoded mapping begins with "{").
constexpr char kTreeReference = '@';

enum Statement {
  kLog,
  kPutSnapshot,
  kPutTask,
  kPutRecord,
  kGetTask,
  kGetRecord,
  kGetSnapshot,
  kPutBase,
  kDropChanges,
  kPutTree,
  kGetTree,
  kPruneTrees,
  kDropSnapshots,
  kKeptSnapshots,
  kBegin,
  kCommit,
  kRollback,
  kStatementCount
};

constexpr const char* kStatements[kStatementCount] = {
    "INSERT INTO changes(seq, change) VALUES (?, ?)",
    "INSERT OR REPLACE INTO snapshots(tid, kind, time, tree) VALUES (?, ?, ?, ?)",
    "INSERT OR REPLACE INTO tasks(tid, title, signal, status, error, rid) VALUES (?, ?, ?, ?, ?, ?)",
    "INSERT INTO records(rid, record) VALUES (?, ?)",
    "SELECT title, signal, status, error, rid FROM tasks WHERE tid = ?",
    "SELECT record FROM records WHERE rid = ?",
    "SELECT tree FROM snapshots WHERE tid = ?",
    "INSERT OR REPLACE INTO base(id, seq, last_tid, last_rid, tree, instruments) VALUES (1, ?, ?, ?, ?, ?)",
    "DELETE FROM changes WHERE seq <= ?",
    "INSERT OR IGNORE INTO trees(id, tree) VALUES (?, ?)",
    "SELECT tree FROM trees WHERE id = ?",
    "DELETE FROM trees WHERE id NOT IN (SELECT substr(tree, 2) FROM snapshots WHERE substr(tree, 1, 1) = '@')",
    "DELETE FROM snapshots WHERE tid <= ?",
    "SELECT tid, kind, time, CASE WHEN substr(tree, 1, 1) = '@' THEN tree ELSE '' END FROM snapshots ORDER BY tid",
    // Transactions are begun and ended by statements prepared once, as
    // every other statement of a change is.
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

std::string text_of(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Resets a statement when it goes out of scope.
struct Use {
  explicit Use(sqlite3_stmt* s) : s(s) {}
  ~Use() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  sqlite3_stmt* s;
};

constexpr char kSqliteHeader[] = "SQLite format 3";

enum class Found { None, Database, Legacy };

Found what_is_at(const std::string& path, std::string* legacy_text) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found::None;
    os_error("cannot open the state", path);
  }
  if (S_ISLNK(st.st_mode)) {
    throw base::OSError("the state " + base::repr_text(path) +
                        " is a symbolic link; it is not followed (move it away to start)");
  }
  // Every start that makes the file writes the database's first page at
  // once: an empty file was made by something else (or by a start that
  // died before its first write), and holds nothing to keep.
  if (st.st_size == 0) {
    throw base::ValueError("cannot read the state " + base::repr_text(path) +
                           ": it is an empty file, not a razud state; it was not used (remove it to start anew)");
  }
  std::optional<std::string> head;
  if (static_cast<std::size_t>(st.st_size) >= sizeof kSqliteHeader) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) os_error("cannot open the state", path);
    char buf[sizeof kSqliteHeader] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof buf) && std::memcmp(buf, kSqliteHeader, sizeof buf) == 0) {
      return Found::Database;
    }
  }
  *legacy_text = read_file(path).value_or("");
  return Found::Legacy;
}

}  // namespace

std::string content_id(std::string_view text) {
  std::uint64_t a = 1469598103934665603ULL;
  for (const char c : text) a = (a ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::uint64_t b = 0x9e3779b97f4a7c15ULL ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    b = ((b ^ w) * 0xff51afd7ed558ccdULL);
    b ^= b >> 32;
  }
  for (; i < text.size(); ++i) b = (b ^ static_cast<unsigned char>(text[i])) * 0xc4ceb9fe1a85ec53ULL;
  char id[48];
  std::snprintf(id, sizeof id, "%016llx%016llx-%zx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), text.size());
  return id;
}

namespace testing {
void fail_next_write(std::optional<WriteFault> f) {
  std::lock_guard lock(fault_mutex);
  fault = f;
}
std::uint64_t synced_writes() { return synced.load(); }
}  // namespace testing

void StateStore::fail(const std::string& what, int rc) {
  std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw base::OSError(what + " " + base::repr_text(path_.empty() ? ":memory:" : path_) + ": " + detail);
}

void StateStore::exec(const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw base::OSError("cannot write the state " + base::repr_text(path_.empty() ? ":memory:" : path_) + ": " +
                        message);
  }
}

sqlite3_stmt* StateStore::statement(int which) {
  if (!statements_[which]) {
    const int rc = sqlite3_prepare_v3(db_, kStatements[which], -1, SQLITE_PREPARE_PERSISTENT,
                                      &statements_[which], nullptr);
    if (rc != SQLITE_OK) fail("cannot read the state", rc);
  }
  return statements_[which];
}

std::unique_ptr<StateStore> StateStore::open(const std::string& path, State& state) {
  if (path.empty()) return open_locked(path, state, -1);
  // What another user could have put beside the state is refused before
  // anything of it is read; then the state is this server's alone.
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) check_not_planted(path, path + suffix);
  const int lock = lock_state(path);
  struct stat st{};
  const bool made_here = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  try {
    return open_locked(path, state, lock);
  } catch (...) {
    // A file this start made and could not write is not left behind to be
    // refused as an empty one by the next.
    if (made_here && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(path.c_str());
    }
    ::close(lock);
    throw;
  }
}

std::unique_ptr<StateStore> StateStore::open_locked(const std::string& path, State& state, int lock) {
  std::unique_ptr<StateStore> store(new StateStore(path));
  store->statements_.assign(kStatementCount, nullptr);
  std::string legacy_text;
  const Found found = path.empty() ? Found::None : what_is_at(path, &legacy_text);

  std::string db_path = path.empty() ? ":memory:" : path;
  std::optional<Legacy> legacy;
  std::string migrated;  // the temporary database of a migration
  if (found == Found::Legacy) {
    legacy = read_legacy(path, legacy_text);
    legacy_text.clear();
    const std::filesystem::path p(path);
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    base::files::NewFile tmp = base::files::create_temporary(dir, p.filename().string(), 0600);
    if (tmp.fd < 0) os_error("cannot create a database beside", path, tmp.error);
    ::close(tmp.fd);
    migrated = db_path = tmp.path;
  } else if (found == Found::None && !path.empty()) {
    // Made by this start (a file that appeared meanwhile is not taken).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) os_error("cannot create the state", path);
    ::close(fd);
  }

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(db_path.c_str(), &store->db_, flags, path.empty() ? nullptr : store_vfs());
  if (rc != SQLITE_OK) store->fail("cannot open the state", rc);
  sqlite3_extended_result_codes(store->db_, 1);
  // What the database holds, read before anything is written to it: ours,
  // nothing yet, or something else.
  bool ours = false;
  std::string format;
  {
    sqlite3_stmt* q = nullptr;
    int rc = sqlite3_prepare_v2(store->db_, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &q, nullptr);
    bool any = false;
    bool meta = false;
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        any = true;
        meta |= text_of(q, 0) == "meta";
      }
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) {
      const std::string message = sqlite3_errmsg(store->db_);
      if (!migrated.empty()) ::unlink(migrated.c_str());
      throw base::ValueError("cannot read the state " + base::repr_text(path) + ": " + message);
    }
    if (meta) {
      q = nullptr;
      sqlite3_prepare_v2(store->db_, "SELECT value FROM meta WHERE name = 'format'", -1, &q, nullptr);
      if (q && sqlite3_step(q) == SQLITE_ROW) format = text_of(q, 0);
      sqlite3_finalize(q);
    }
    if (any && format != kFormat && format != kFormatWholeTrees) {
      if (!migrated.empty()) ::unlink(migrated.c_str());
      if (newer_version(format)) {
        throw base::ValueError("cannot read the state " + base::repr_text(path) +
                               ": written by a newer version: " + format + "; this program reads up to " + kFormat);
      }
      throw base::ValueError("cannot read the state " + base::repr_text(path) + ": a database that is not a razud state");
    }
    ours = any;
  }
  if (!path.empty()) {
    store->exec(migrated.empty() ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    store->exec("PRAGMA synchronous=FULL");
    // The log is copied into the database every 200 pages (about 40 tasks)
    // rather than every 1,000, and then written again from its start: most
    // commits write over blocks the log file already has, which syncs
    // without a file-system journal commit (a log that keeps growing pays
    // one at every commit).
    store->exec("PRAGMA wal_autocheckpoint=200");
  }

  try {
    store->exec("BEGIN IMMEDIATE");
    if (!ours) {
      store->exec(kSchema);
      store->exec((std::string("INSERT INTO meta(name, value) VALUES ('format', '") + kFormat + "')").c_str());
      if (legacy) {
        state = legacy->state;
        for (auto it = legacy->snapshots.rbegin(); it != legacy->snapshots.rend(); ++it) store->put_snapshot(*it);
        for (const auto& [tid, t] : legacy->tasks) store->put_task(tid, t);
        for (const auto& [rid, r] : legacy->records) store->put_record(rid, r);
        legacy.reset();
      }
      store->compact_in_transaction(state);
    } else {
      if (format == kFormatWholeTrees) {
        // From here on snapshots name their trees, which the earlier version
        // cannot read: the file says so, and that version refuses it whole.
        store->exec(kTreesTable);
        store->exec((std::string("UPDATE meta SET value = '") + kFormat + "' WHERE name = 'format'").c_str());
      }
      store->load(state);
    }
    // Tasks that ran when the server stopped will never end on their own.
    sqlite3_stmt* fail_running = nullptr;
    sqlite3_prepare_v2(store->db_,
                       "UPDATE tasks SET status = 'failed', error = ? WHERE status = 'running'", -1,
                       &fail_running, nullptr);
    sqlite3_bind_text(fail_running, 1, kInterruptedByRestart, -1, SQLITE_STATIC);
    const int step = sqlite3_step(fail_running);
    sqlite3_finalize(fail_running);
    if (step != SQLITE_DONE) store->fail("cannot write the state", step);
    // Rows that the statement above may have changed are read from the
    // database, not from what the migration wrote.
    store->pending_tasks_.clear();
    store->commit();
  } catch (...) {
    sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!migrated.empty()) {
      store.reset();
      ::unlink(migrated.c_str());
    }
    throw;
  }

  if (!migrated.empty()) {
    // The new database takes the state's name; the earlier file and its
    // journal stay beside it.
    for (auto& s : store->statements_) sqlite3_finalize(std::exchange(s, nullptr));
    sqlite3_close(std::exchange(store->db_, nullptr));
    std::string backup = path + ".v1";
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(backup)); ++n) {
      backup = path + ".v1." + std::to_string(n);
    }
    if (::link(path.c_str(), backup.c_str()) != 0) {
      std::error_code ec;
      std::filesystem::copy_file(path, backup, ec);
      if (ec) {
        ::unlink(migrated.c_str());
        throw base::OSError("cannot keep the earlier state " + base::repr_text(path) + " as " +
                            base::repr_text(backup) + ": " + ec.message());
      }
    }
    if (::rename(migrated.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(migrated.c_str());
      os_error("cannot replace", path, err);
    }
    const std::string journal = path + ".journal";
    if (::rename(journal.c_str(), (backup + ".journal").c_str()) != 0 && errno != ENOENT) {
      spdlog::warn("cannot move the migrated journal {} aside: {}", base::repr_text(journal), std::strerror(errno));
    }
    spdlog::info("migrated the state {} into a database; the earlier file is kept as {}", base::repr_text(path),
                 base::repr_text(backup));
    return open_locked(path, state, lock);
  }

  if (found == Found::Database) {
    // A journal of the earlier form beside a database was migrated already
    // (a crash came between the two renames of the migration).
    const std::string journal = path + ".journal";
    if (std::filesystem::exists(std::filesystem::symlink_status(journal)) &&
        !std::filesystem::exists(path + ".v1.journal")) {
      ::rename(journal.c_str(), (path + ".v1.journal").c_str());
    }
  }
  store->lock_ = lock;
  return store;
}

void StateStore::done(sqlite3_stmt* s) {
  if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) fail("cannot write the state", rc);
}

bool StateStore::row_by_id(sqlite3_stmt* s, std::int64_t id) {
  sqlite3_bind_int64(s, 1, id);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) fail("cannot read the state", rc);
  return true;
}

StateStore::~StateStore() {
  for (auto* s : statements_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
  if (lock_ >= 0) ::close(lock_);  // the next server may have the state
}

void StateStore::begin(bool synced) {
  // How a commit syncs is the connection's setting, changed only between
  // transactions.
  if (!synced && !path_.empty()) {
    exec("PRAGMA synchronous=NORMAL");
    unsynced_open_ = true;
  }
  sqlite3_stmt* s = statement(kBegin);
  Use use(s);
  if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
    full_sync();
    fail("cannot write the state", rc);
  }
  pending_bytes_ = 0;
  pending_tasks_.clear();
  pending_tree_.clear();
}

void StateStore::log(std::int64_t seq, const Value& change) {
  const std::string text = wire::encode(change);
  sqlite3_stmt* s = statement(kLog);
  Use use(s);
  sqlite3_bind_int64(s, 1, seq);
  bind_text(s, 2, text);
  done(s);
  pending_bytes_ += text.size();
}

void StateStore::put_snapshot(const Snapshot& snapshot) {
  const std::string text = wire::encode(snapshot.tree);
  put_snapshot(snapshot.tid, snapshot.kind, snapshot.time, text, content_id(text));
}

std::deque<StateStore::KeptSnapshot>& StateStore::kept_snapshots() {
  if (kept_snapshots_) return *kept_snapshots_;
  std::deque<KeptSnapshot> kept;
  sqlite3_stmt* s = statement(kKeptSnapshots);
  Use use(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    kept.push_back(KeptSnapshot{sqlite3_column_int64(s, 0), text_of(s, 1), sqlite3_column_double(s, 2), text_of(s, 3)});
  }
  if (rc != SQLITE_DONE) fail("cannot read the state", rc);
  return kept_snapshots_.emplace(std::move(kept));
}

void StateStore::put_snapshot(std::int64_t tid, const std::string& kind, double time, const std::string& tree_text,
                              const std::string& tree_id) {
  std::deque<KeptSnapshot>& kept = kept_snapshots();
  // A tree stored already (by its content) is not written again; the tree
  // that the last snapshot named is known to be there.
  if (tree_id != committed_tree_ && tree_id != pending_tree_) {
    sqlite3_stmt* s = statement(kPutTree);
    Use use(s);
    bind_text(s, 1, tree_id);
    sqlite3_bind_text(s, 2, tree_text.data(), static_cast<int>(tree_text.size()), SQLITE_STATIC);
    done(s);
  }
  pending_tree_ = tree_id;
  std::string named = kTreeReference + tree_id;
  {
    sqlite3_stmt* s = statement(kPutSnapshot);
    Use use(s);
    sqlite3_bind_int64(s, 1, tid);
    bind_text(s, 2, kind);
    sqlite3_bind_double(s, 3, time);
    bind_text(s, 4, named);
    done(s);
  }
  // The kept snapshots follow the table (they are read again after a
  // rollback). Tasks take ever larger ids: the new one goes last.
  if (kept.empty() || kept.back().tid < tid) {
    kept.push_back(KeptSnapshot{tid, kind, time, named});
  } else {
    auto at = std::lower_bound(kept.begin(), kept.end(), tid, [](const KeptSnapshot& k, std::int64_t t) { return k.tid < t; });
    if (at != kept.end() && at->tid == tid) {
      *at = KeptSnapshot{tid, kind, time, named};
    } else {
      kept.insert(at, KeptSnapshot{tid, kind, time, named});
    }
  }
  if (kept.size() <= kSnapshotLimit) return;
  // The oldest beyond the limit go, and the trees that only they named.
  // Most often each dropped snapshot names the tree just stored (the tree
  // seldom changes between tasks), which stays named: then no tree is
  // looked for.
  const std::size_t drop = kept.size() - kSnapshotLimit;
  bool others = false;
  for (std::size_t i = 0; i < drop; ++i) others |= kept[i].tree != named;
  {
    sqlite3_stmt* s = statement(kDropSnapshots);
    Use use(s);
    sqlite3_bind_int64(s, 1, kept[drop - 1].tid);
    done(s);
  }
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
  if (!others) return;
  sqlite3_stmt* prune = statement(kPruneTrees);
  Use use(prune);
  done(prune);
}

void StateStore::put_task(std::int64_t tid, const TaskInfo& t) {
  sqlite3_stmt* s = statement(kPutTask);
  Use use(s);
  sqlite3_bind_int64(s, 1, tid);
  bind_text(s, 2, t.title);
  bind_text(s, 3, t.signal);
  bind_text(s, 4, t.status);
  bind_text(s, 5, t.error);
  sqlite3_bind_int64(s, 6, t.rid);
  done(s);
  pending_tasks_.emplace_back(tid, t);
}

void StateStore::put_record(std::int64_t rid, const Value& record) {
  sqlite3_stmt* s = statement(kPutRecord);
  Use use(s);
  sqlite3_bind_int64(s, 1, rid);
  bind_text(s, 2, wire::encode(record));
  done(s);
}

void StateStore::commit() {
  sqlite3_stmt* s = statement(kCommit);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(s);
    rollback();
    throw base::OSError("cannot write the state " + base::repr_text(path_.empty() ? ":memory:" : path_) + ": " +
                        message);
  }
  sqlite3_reset(s);
  unsynced_ = unsynced_open_;
  full_sync();
  log_bytes_ += pending_bytes_;
  pending_bytes_ = 0;
  for (auto& row : pending_tasks_) {
    std::erase_if(kept_tasks_, [&](const auto& kept) { return kept.first == row.first; });
    if (kept_tasks_.size() == kKeptTasks) kept_tasks_.erase(kept_tasks_.begin());
    kept_tasks_.push_back(std::move(row));
  }
  pending_tasks_.clear();
  if (!pending_tree_.empty()) committed_tree_ = std::move(pending_tree_);
  pending_tree_.clear();
}

void StateStore::rollback() {
  sqlite3_stmt* s = statement(kRollback);
  sqlite3_step(s);
  sqlite3_reset(s);
  full_sync();
  pending_bytes_ = 0;
  pending_tasks_.clear();
  pending_tree_.clear();
  // What the transaction did to the kept snapshots is read again when next
  // needed.
  kept_snapshots_.reset();
}

void StateStore::full_sync() {
  if (!std::exchange(unsynced_open_, false)) return;
  // Fails only inside a transaction, which has ended here.
  sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
}

void StateStore::sync() {
  if (!unsynced_) return;
  // The commits are in the write-ahead log, in order: a sync of the log
  // makes them all durable, as the sync of a commit would.
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK && log && log->pMethods) rc = log->pMethods->xSync(log, SQLITE_SYNC_FULL);
  if (rc != SQLITE_OK) {
    throw base::OSError("cannot write the state " + base::repr_text(path_) + ": " + sqlite3_errstr(rc));
  }
  unsynced_ = false;
}

void StateStore::load(State& state) {
  State s;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db_, "SELECT seq, last_tid, last_rid, tree, instruments FROM base WHERE id = 1", -1, &q,
                       nullptr);
    const int rc = q ? sqlite3_step(q) : SQLITE_ERROR;
    if (rc != SQLITE_ROW) {
      sqlite3_finalize(q);
      throw base::ValueError("cannot read the state " + base::repr_text(path_) + ": it has no base");
    }
    s.seq = sqlite3_column_int64(q, 0);
    s.last_tid = sqlite3_column_int64(q, 1);
    s.last_rid = sqlite3_column_int64(q, 2);
    try {
      s.tree = wire::decode(text_of(q, 3)).as_dict();
      s.instruments = wire::decode(text_of(q, 4)).as_dict();
    } catch (const base::Error& e) {
      sqlite3_finalize(q);
      throw base::ValueError("cannot read the state " + base::repr_text(path_) + ": " + e.message());
    }
    sqlite3_finalize(q);
  }
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db_, "SELECT seq, change FROM changes WHERE seq > ? ORDER BY seq", -1, &q, nullptr);
  sqlite3_bind_int64(q, 1, s.seq);
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    const std::int64_t seq = sqlite3_column_int64(q, 0);
    const std::string text = text_of(q, 1);
    bytes += text.size();
    try {
      if (seq != s.seq + 1) {
        throw base::ValueError("it skips from change " + std::to_string(s.seq) + " to " + std::to_string(seq));
      }
      apply(s, wire::decode(text));
    } catch (const base::Error& e) {
      sqlite3_finalize(q);
      throw base::ValueError("cannot replay the changes of the state " + base::repr_text(path_) + " at change " +
                             std::to_string(seq) + ": " + e.message());
    }
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) fail("cannot read the state", rc);
  log_bytes_ = bytes;
  state = std::move(s);
}

void StateStore::compact_in_transaction(const State& state) {
  {
    sqlite3_stmt* s = statement(kPutBase);
    Use use(s);
    sqlite3_bind_int64(s, 1, state.seq);
    sqlite3_bind_int64(s, 2, state.last_tid);
    sqlite3_bind_int64(s, 3, state.last_rid);
    bind_text(s, 4, wire::encode(Value(state.tree)));
    bind_text(s, 5, wire::encode(Value(state.instruments)));
    done(s);
  }
  sqlite3_stmt* s = statement(kDropChanges);
  Use use(s);
  sqlite3_bind_int64(s, 1, state.seq);
  done(s);
  log_bytes_ = 0;
  next_compaction_ = 0;
}

void StateStore::compact(const State& state) {
  begin();
  try {
    compact_in_transaction(state);
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

void StateStore::applied(const State& state) {
  if (log_bytes_ <= std::max(compact_bytes, next_compaction_)) return;
  const std::size_t before = log_bytes_;
  try {
    compact(state);
  } catch (const base::Error& e) {
    // Try again once the log has grown as much again.
    log_bytes_ = before;
    next_compaction_ = log_bytes_ + compact_bytes;
    spdlog::warn("cannot compact the state {} ({}); the change log goes on", base::repr_text(path_), e.message());
  }
}

std::optional<TaskInfo> StateStore::task(std::int64_t tid) {
  for (const auto& [kept, info] : kept_tasks_)
    if (kept == tid) return info;
  sqlite3_stmt* s = statement(kGetTask);
  Use use(s);
  if (!row_by_id(s, tid)) return std::nullopt;
  return TaskInfo{text_of(s, 0), text_of(s, 1), text_of(s, 2), text_of(s, 3), sqlite3_column_int64(s, 4)};
}

std::optional<Value> StateStore::record(std::int64_t rid) {
  sqlite3_stmt* s = statement(kGetRecord);
  Use use(s);
  if (!row_by_id(s, rid)) return std::nullopt;
  return wire::decode(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
}

std::optional<Value> StateStore::snapshot_tree(std::int64_t tid) {
  std::string text;
  {
    sqlite3_stmt* s = statement(kGetSnapshot);
    Use use(s);
    if (!row_by_id(s, tid)) return std::nullopt;
    text = text_of(s, 0);
  }
  if (text.empty() || text.front() != kTreeReference) return wire::decode(text);
  sqlite3_stmt* s = statement(kGetTree);
  Use use(s);
  bind_text(s, 1, text.substr(1));
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    throw base::ValueError("cannot read the state " + base::repr_text(path_) + ": the tree of snapshot " +
                           std::to_string(tid) + " is missing");
  }
  if (rc != SQLITE_ROW) fail("cannot read the state", rc);
  return wire::decode(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
}

std::vector<Snapshot> StateStore::snapshots(std::size_t limit) {
  const std::deque<KeptSnapshot>& kept = kept_snapshots();
  std::vector<Snapshot> out;
  out.reserve(std::min(limit, kept.size()));
  for (auto it = kept.rbegin(); it != kept.rend() && out.size() < limit; ++it) {
    out.push_back(Snapshot{it->tid, it->kind, it->time, Value()});
  }
  return out;
}

}  // namespace platform::razud
