#include "platform/razud/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/razud/state_mark.hpp"
#include "platform/razud/store_legacy.hpp"
#include "platform/razud/state_vfs.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

using base::Value;

namespace {

[[noreturn]] void os_error(const std::string& what, const std::string& path, int err = errno) {
  throw base::OSError(what + " " + base::repr_text(path) + ": " + std::strerror(err));
}

// Starts that make a new state, each finding that another one named its
// own first and then that it is gone again.
constexpr int kNamingAttempts = 100;

std::function<void()>& locked_hook() {
  static std::function<void()> hook;
  return hook;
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

// The same without a copy, for a text that outlives the statement's step
// (a change or a tree can be long).
void bind_long_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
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

// What the state that `lock` holds is (`legacy_text`: an earlier form's).
Found what_is_at(const std::string& path, const state_files::StateLock& lock, std::string* legacy_text) {
  if (lock.made()) return Found::None;
  struct stat st{};
  if (::fstat(lock.fd(), &st) != 0) os_error("cannot open the state", path);
  // A state gets its name only once it is written whole: an empty file was
  // made by something else (or by a start of an earlier version that died
  // before its first write), and holds nothing to keep.
  if (st.st_size == 0) {
    throw base::ValueError("cannot read the state " + base::repr_text(path) +
                           ": it is an empty file, not a razud state; it was not used (remove it to start anew)");
  }
  char head[sizeof kSqliteHeader] = {};
  if (::pread(lock.fd(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, kSqliteHeader, sizeof head) == 0) {
    return Found::Database;
  }
  *legacy_text = read_from(lock.fd(), path);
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
void after_lock(std::function<void()> hook) { locked_hook() = std::move(hook); }
}  // namespace testing

void StateStore::raise_refused() {
  std::optional<state_vfs::Refused> refused = state_vfs::take_refused();
  if (!refused) return;
  // Named as this store named its database ("FILE-wal" beside "FILE").
  std::string file = refused->file;
  if (!refused->database.empty() && file.starts_with(refused->database)) {
    file = db_path_ + file.substr(refused->database.size());
  }
  state_files::refuse(path_, file, refused->why, refused->type);
}

void StateStore::fail(const std::string& what, int rc) {
  raise_refused();
  std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (opening_) detail += state_mark::damaged_words(db_ ? sqlite3_extended_errcode(db_) : rc);
  throw base::OSError(what + " " + base::repr_text(path_.empty() ? ":memory:" : path_) + ": " + detail);
}

void StateStore::exec(const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if (opening_) message += state_mark::damaged_words(sqlite3_extended_errcode(db_));
    raise_refused();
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

std::unique_ptr<StateStore> StateStore::open(const std::string& path, State& state, StoreOptions options) {
  state_vfs::take_refused();  // what an earlier open left is not this one's
  state_files::StateLock lock;
  if (path.empty()) {
    std::unique_ptr<StateStore> store = open_locked(path, state, lock, options);
    store->opening_ = false;
    return store;
  }
  // What is unfit for a state (another user could have put it there, or it
  // is not a regular file) is refused before anything of it is read; then
  // the state is this server's alone.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
    state_files::check_at_start(path, path + suffix);
  }
  // A new state is written whole under a name of its own and then named;
  // when another start named its own first, this one takes that as any
  // state (and is refused while its maker serves on it).
  for (int attempt = 0; attempt < kNamingAttempts; ++attempt) {
    lock = state_files::StateLock::take(path);
    if (const std::function<void()>& hook = locked_hook()) hook();
    if (std::unique_ptr<StateStore> store = open_locked(path, state, lock, options)) {
      store->opening_ = false;
      return store;
    }
  }
  throw base::OSError("cannot create the state " + base::repr_text(path) +
                      ": other starts kept making it at the same moment");
}

std::unique_ptr<StateStore> StateStore::open_locked(const std::string& path, State& state,
                                                    state_files::StateLock& lock, StoreOptions options) {
  std::unique_ptr<StateStore> store(new StateStore(path));
  store->statements_.assign(kStatementCount, nullptr);
  std::string legacy_text;
  const Found found = path.empty() ? Found::None : what_is_at(path, lock, &legacy_text);
  if (found == Found::Database) state_mark::check_log_beside(path, lock.fd(), options.without_log);

  // A new state is written in the temporary file that the lock holds.
  const bool made = lock.made();
  std::string db_path = path.empty() ? ":memory:" : made ? lock.temporary() : path;
  std::optional<Legacy> legacy;
  std::string migrated;  // the temporary database of a migration
  state_files::StateLock fresh;  // its lock
  if (found == Found::Legacy) {
    legacy = read_legacy(path, legacy_text);
    legacy_text.clear();
    const std::filesystem::path p(path);
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    base::files::NewFile tmp = base::files::create_temporary(dir, p.filename().string(), 0600);
    if (tmp.fd < 0) os_error("cannot create a database beside", path, tmp.error);
    migrated = db_path = tmp.path;
    // Locked before it is opened: it takes the state's name locked.
    try {
      fresh = state_files::StateLock::adopt(tmp.fd, tmp.path);
    } catch (...) {
      ::unlink(migrated.c_str());
      throw;
    }
  }
  store->db_path_ = db_path;

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(db_path.c_str(), &store->db_, flags, path.empty() ? nullptr : state_vfs::name());
  if (rc != SQLITE_OK) {
    if (!migrated.empty()) ::unlink(migrated.c_str());
    store->fail("cannot open the state", rc);
  }
  if (!path.empty()) {
    // The database opened is the file locked (not one put under its name
    // meanwhile).
    const state_files::StateLock& locked = migrated.empty() ? lock : fresh;
    const auto opened = state_vfs::database_file(store->db_);
    if (opened && (opened->first != locked.device() || opened->second != locked.inode())) {
      if (!migrated.empty()) ::unlink(migrated.c_str());
      throw base::OSError("the state " + base::repr_text(path) +
                          " was replaced by another file while it was being opened; it was not used (start again)");
    }
  }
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
      const std::string message =
          sqlite3_errmsg(store->db_) + state_mark::damaged_words(sqlite3_extended_errcode(store->db_));
      if (!migrated.empty()) ::unlink(migrated.c_str());
      store->raise_refused();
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
  // The state is kept at its name, with its write-ahead log beside it (not
  // written under a temporary name first).
  const bool kept = !path.empty() && migrated.empty() && !made;
  if (!path.empty()) {
    // A database written under a temporary name keeps its journal beside
    // that name only while it is written (it is closed before it is named).
    store->exec(kept ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    store->exec("PRAGMA synchronous=FULL");
    // The log is copied into the database every 200 pages (about 40 tasks)
    // rather than every 1,000, and then written again from its start: most
    // commits write over blocks the log file already has, which syncs
    // without a file-system journal commit (a log that keeps growing pays
    // one at every commit).
    store->exec("PRAGMA wal_autocheckpoint=200");
  }

  try {
    if (kept) {
      // The start's change, which writes the mark, is synced by the copy
      // of the mark into the file (mark_in_file) rather than by its commit.
      store->exec("PRAGMA synchronous=NORMAL");
      store->unsynced_open_ = true;
    }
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
      if (made) state_files::new_state_step("tables");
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
    if (kept) store->mark(true);
    store->commit();
    store->marked_ = kept;
  } catch (...) {
    sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!migrated.empty()) {
      store.reset();
      ::unlink(migrated.c_str());
    }
    throw;
  }

  if (made) {
    // Whole and synced (a commit in the journal's mode syncs the file);
    // the database is closed, in the mode the state is kept in, and synced
    // again through the lock before it takes the state's name.
    state_files::new_state_step("written");
    for (auto& s : store->statements_) sqlite3_finalize(std::exchange(s, nullptr));
    store->exec("PRAGMA journal_mode=WAL");
    sqlite3_close(std::exchange(store->db_, nullptr));
    state_files::new_state_step("closed");
    if (::fsync(lock.fd()) != 0) os_error("cannot write the state", path);
    state_files::new_state_step("synced");
    if (!lock.name(path)) return nullptr;
    // The base is written once more at the state's name: its write-ahead
    // log is begun again, and its header synced, by the start rather than
    // by the first change (which then takes one synced write, as every
    // change).
    std::unique_ptr<StateStore> named = open_locked(path, state, lock, options);
    named->compact(state);
    return named;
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
    // A copy, not a second name: a start after a crash here finds the
    // earlier state with its one name, and migrates it again.
    std::error_code ec;
    std::filesystem::copy_file(path, backup, ec);
    if (!ec) {
      const int copy = ::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (copy < 0 || ::fsync(copy) != 0) ec = std::error_code(errno, std::generic_category());
      if (copy >= 0) ::close(copy);
    }
    if (ec) {
      ::unlink(migrated.c_str());
      throw base::OSError("cannot keep the earlier state " + base::repr_text(path) + " as " +
                          base::repr_text(backup) + ": " + ec.message());
    }
    if (::rename(migrated.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(migrated.c_str());
      os_error("cannot replace", path, err);
    }
    // The state's lock goes on with the new database; the earlier file is
    // let go.
    lock.exchange_files(fresh);
    fresh = state_files::StateLock();
    const std::string journal = path + ".journal";
    if (::rename(journal.c_str(), (backup + ".journal").c_str()) != 0 && errno != ENOENT) {
      spdlog::warn("cannot move the migrated journal {} aside: {}", base::repr_text(journal), std::strerror(errno));
    }
    spdlog::info("migrated the state {} into a database; the earlier file is kept as {}", base::repr_text(path),
                 base::repr_text(backup));
    return open_locked(path, state, lock, options);
  }

  if (kept) store->mark_in_file();
  if (found == Found::Database) {
    // A journal of the earlier form beside a database was migrated already
    // (a crash came between the two renames of the migration).
    const std::string journal = path + ".journal";
    if (std::filesystem::exists(std::filesystem::symlink_status(journal)) &&
        !std::filesystem::exists(path + ".v1.journal")) {
      ::rename(journal.c_str(), (path + ".v1.journal").c_str());
    }
  }
  store->lock_ = std::move(lock);
  // Served: the state is its file alone once the store is closed.
  store->lock_.keep_lock_file(false);
  return store;
}

void StateStore::mark(bool running) {
  const std::string version = "PRAGMA user_version = " + std::to_string(running ? ::getpid() : 0);
  exec(version.c_str());
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db_,
                     running ? "INSERT OR REPLACE INTO meta(name, value) VALUES (?, ?)"
                             : "DELETE FROM meta WHERE name = ?",
                     -1, &s, nullptr);
  if (!s) fail("cannot write the state", sqlite3_errcode(db_));
  const std::string at = state_mark::absolute(path_);
  sqlite3_bind_text(s, 1, state_mark::kRunningAt, -1, SQLITE_STATIC);
  if (running) bind_text(s, 2, at);
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) fail("cannot write the state", rc);
}

void StateStore::mark_in_file() {
  // Copied from the log into the file, waiting a while for readers of an
  // older snapshot of the database (whose pages must stay) to let go.
  sqlite3_busy_timeout(db_, kReadersWaitMs);
  int frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_FULL, &frames, &copied);
  sqlite3_busy_timeout(db_, 0);
  if (rc == SQLITE_BUSY || (rc == SQLITE_OK && copied != frames)) {
    throw base::OSError("cannot start on the state " + base::repr_text(path_) + ": a reader of its database kept it for " +
                        std::to_string(kReadersWaitMs / 1000) +
                        " s, so the mark that a server keeps it could not be written into its file; it was not "
                        "served (start again once the reader has let go)");
  }
  if (rc != SQLITE_OK) fail("cannot write the state", rc);
  // The copy synced the log first.
  unsynced_ = false;
}

void StateStore::unmark() noexcept {
  // A clean stop: the mark goes in a synced change, and the close then
  // copies the log into the file and removes it (and the shared memory).
  try {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    full_sync();
    exec("BEGIN IMMEDIATE");
    try {
      mark(false);
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    commit();
  } catch (const std::exception& e) {
    // The file keeps the mark, and its log stays beside it: the next start
    // goes on from both.
    int keep = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    spdlog::warn("cannot mark the state {} as stopped ({}); its write-ahead log is kept beside it",
                 base::repr_text(path_), e.what());
  }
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
  if (db_ && marked_) unmark();
  for (auto* s : statements_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
  // The lock goes last (with the member), after the database's own
  // descriptors: the next server may have the state.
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
  bind_long_text(s, 2, text);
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
  const std::string text = wire::encode(record);
  bind_long_text(s, 2, text);
  done(s);
}

void StateStore::commit() {
  sqlite3_stmt* s = statement(kCommit);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(s);
    rollback();
    raise_refused();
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
      s.tree = std::move(wire::decode_stored(text_of(q, 3)).as_dict());
      s.instruments = std::move(wire::decode_stored(text_of(q, 4)).as_dict());
      recount(s);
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
      apply(s, wire::decode_stored(text));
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
    std::string tree, instruments;
    wire::encode_to(tree, state.tree);
    wire::encode_to(instruments, state.instruments);
    bind_long_text(s, 4, tree);
    bind_long_text(s, 5, instruments);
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
  return wire::decode_stored(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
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
  if (text.empty() || text.front() != kTreeReference) return wire::decode_stored(text);
  sqlite3_stmt* s = statement(kGetTree);
  Use use(s);
  bind_text(s, 1, text.substr(1));
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    throw base::ValueError("cannot read the state " + base::repr_text(path_) + ": the tree of snapshot " +
                           std::to_string(tid) + " is missing");
  }
  if (rc != SQLITE_ROW) fail("cannot read the state", rc);
  return wire::decode_stored(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                              static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
}

std::string StateStore::snapshot_tree_id(std::int64_t tid) {
  const std::deque<KeptSnapshot>& kept = kept_snapshots();
  const auto at = std::lower_bound(kept.begin(), kept.end(), tid,
                                   [](const KeptSnapshot& k, std::int64_t t) { return k.tid < t; });
  if (at == kept.end() || at->tid != tid || at->tree.empty() || at->tree.front() != kTreeReference) return {};
  return at->tree.substr(1);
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
