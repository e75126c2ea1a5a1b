// Durable server state: an embedded SQLite database.
//
// The database holds the tree as of its last compaction (table `base`), the
// changes since (`changes`, replayed at start onto the base), the last
// kSnapshotLimit snapshots, every task and every record. Only the tree, the
// instrument settings, the counters and the list of kept snapshots (ids,
// kinds and times, at most kSnapshotLimit) are kept in memory; tasks,
// snapshot trees and records are read on demand, so memory and start time
// do not grow with history (the change log is compacted into the base once
// it passes compact_bytes).
//
// A change is one transaction: `begin`, the change itself (`log`) with what
// it does to snapshots, tasks and records, then `commit`, which returns once
// the transaction is synced to disk (write-ahead log, synchronous=FULL), so
// an acknowledged change survives kill -9 and a power cut. (A change begun
// unsynced is synced with the next, before either is acknowledged.) A commit that
// fails (a full disk, a failed sync) records nothing and raises OSError
// naming the database.
//
// A snapshot's tree is stored once per content (table `trees`, by the
// content's id) and the snapshot names it ("@" and the id), so that tasks
// that start on the same tree write it once; a tree no snapshot names is
// dropped with the last one that did. Snapshots stored whole (by an earlier
// version) are read as they are.
//
// Without a path the database lives in memory (a server without --state).
// The database file is created readable by its owner only (mode 0600) and
// never opened through a symbolic link.
//
// One store keeps a state at a time: it locks the database file itself,
// and FILE.lock beside it (made when missing, holding the process id of
// the holder), for as long as it is open; a second one on the same file,
// by any path or hard link, is refused with an OSError naming the path and
// that process ("... is in use by another razud server (process N) ...").
// Readers of the database are not kept out. A file of the state (the
// database, its -wal, -shm and -journal, the lock file, an earlier form's
// journal) is checked before anything is read and again on its descriptor
// as it is opened: one that is not a regular file, or, in a folder that
// others can write, that another user owns or group or others may write,
// is refused naming it (see state_files.hpp), and so is a state file with
// more than one name (a hard link). A new state is written whole under a
// temporary name, synced, and only then given its name, so that a crash at
// any moment of the first start leaves no state or a whole one (the next
// start removes what the crashed one left). An empty file at the state's
// path is not a state (a ValueError naming it); a database of a newer
// version of the state says so. A state file of the earlier form (a
// JSON state file with its journal beside it) is migrated at open: its
// content goes into a new database that takes its name, and the old file
// and journal are kept beside it as FILE.v1 and FILE.v1.journal (a copy of
// the earlier file, not a second name of it). Tasks that
// were running when the server stopped are marked failed ("interrupted by a
// restart") at open.
//
// While a store keeps a state, the database file itself bears a mark (its
// header's user version is the process id, and meta's row 'running at'
// the path), written into the file at open, before anything is served; a
// clean close clears it, and the database's close then copies the
// write-ahead log into the file and removes it and the shared memory, as
// the lock goes with its lock file: the state is its one file, which can be
// moved, copied or removed alone. A file that bears the mark was left by a
// server that did not close it (killed, crashed, or still running), and
// its last writes may be only in the log beside the name it ran on: a start
// on it without a log beside it (or with an empty one) is refused with an
// OSError naming the log and how to bring it back ("the state 'P' was not
// stopped cleanly: ..."), unless StoreOptions::without_log says to serve
// what the file holds. A state of an earlier version bears no mark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/state.hpp"
#include "platform/razud/state_files.hpp"
#include "platform/razud/state_vfs.hpp"  // testing::fail_next_write, synced_writes

struct sqlite3;
struct sqlite3_stmt;

namespace platform::razud {

inline constexpr const char* kInterruptedByRestart = "interrupted by a restart";

// An id of a text's content: two 64-bit hashes of it (FNV-1a, and a
// multiply-rotate hash of its 8-byte words) and its length. Texts that
// differ get different ids unless both hashes collide at once.
std::string content_id(std::string_view text);

// How StateStore::open takes a state.
struct StoreOptions {
  // A state that a server left without a clean stop, whose write-ahead log
  // is not beside it, is served as its file holds it (without the writes
  // that only the log had) rather than refused.
  bool without_log = false;
};

class StateStore {
 public:
  // Opens the state at `path` ("" for one in memory). When the database
  // exists, `state` is replaced by its content; otherwise `state` is kept
  // (the seed) and written as the first base. Errors name the path.
  static std::unique_ptr<StateStore> open(const std::string& path, State& state, StoreOptions options = {});
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // One change: begin, log and the effects, then commit (synced) or rollback.
  // A change begun with synced = false is committed without a sync of its
  // own: it is made durable by the next synced commit, which syncs it with
  // its own, or by sync(). Its answer waits for either.
  void begin(bool synced = true);
  void log(std::int64_t seq, const base::Value& change);
  void put_snapshot(const Snapshot& snapshot);  // keeps the newest kSnapshotLimit
  // The same with the tree already in its wire encoding and its content id
  // (content_id of the text).
  void put_snapshot(std::int64_t tid, const std::string& kind, double time, const std::string& tree_text,
                    const std::string& tree_id);
  void put_task(std::int64_t tid, const TaskInfo& task);
  void put_record(std::int64_t rid, const base::Value& record);
  void commit();
  void rollback();
  // Makes the changes committed without a sync durable (nothing when there
  // are none).
  void sync();
  // Reads the recorded state again (after a change that failed half-way).
  void load(State& state);
  // Called after a commit: compacts once the change log has passed
  // compact_bytes (a failure there is logged; the log goes on).
  void applied(const State& state);
  // Writes the tree, the instruments and the counters as the new base and
  // empties the change log.
  void compact(const State& state);

  std::optional<TaskInfo> task(std::int64_t tid);
  std::optional<base::Value> record(std::int64_t rid);
  std::optional<base::Value> snapshot_tree(std::int64_t tid);
  // A snapshot's tree column holding this and an id names a row of `trees`
  // (by its column `id`); anything else is the tree itself (a wire-encoded
  // mapping begins with "{").
  static constexpr char kTreeReference = '@';
  // The content id of the tree that a kept snapshot names (empty for one
  // stored whole, or not kept): without reading the tree.
  std::string snapshot_tree_id(std::int64_t tid);
  // tid, kind and time of the kept snapshots, newest first (no trees).
  // The newest `limit` (all by default), newest first.
  std::vector<Snapshot> snapshots(std::size_t limit = static_cast<std::size_t>(-1));

  const std::string& path() const { return path_; }
  // The database file that the store locked (its device and inode; none for
  // a state in memory).
  std::optional<std::pair<dev_t, ino_t>> file() const {
    if (path_.empty()) return std::nullopt;
    return std::make_pair(lock_.device(), lock_.inode());
  }

  // Change-log bytes that trigger a compaction.
  std::size_t compact_bytes = std::size_t{8} << 20;

 private:
  explicit StateStore(std::string path) : path_(std::move(path)) {}
  // open() once the state's lock is held (none for a state in memory); the
  // store takes the lock over when it opens.
  static std::unique_ptr<StateStore> open_locked(const std::string& path, State& state,
                                                 state_files::StateLock& lock, StoreOptions options);
  // Writes (running) or clears the mark that a server keeps the state, in
  // the open transaction.
  void mark(bool running);
  // Copies the committed mark from the log into the database file.
  void mark_in_file();
  // Clears the mark as the store closes (the log is kept when it cannot).
  void unmark() noexcept;
  // How long the start waits for readers of an older snapshot before it
  // gives up on writing the mark into the file.
  static constexpr int kReadersWaitMs = 10'000;
  sqlite3_stmt* statement(int which);
  void compact_in_transaction(const State& state);
  // Steps a writing statement to its end (OSError naming the state if not).
  void done(sqlite3_stmt* s);
  // Binds `id` and steps to the row; false when there is none.
  bool row_by_id(sqlite3_stmt* s, std::int64_t id);
  void exec(const char* sql);
  // Back to synced commits after a transaction begun unsynced.
  void full_sync();
  [[noreturn]] void fail(const std::string& what, int rc);
  // Raises the refusal of a file of the state that the file layer did not
  // open, if there is one.
  void raise_refused();

  std::string path_;
  std::string db_path_;  // the database's path as opened (a migration's own)
  // Declared before the database: released after it is closed.
  state_files::StateLock lock_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::size_t log_bytes_ = 0;          // change-log bytes since the base
  std::size_t next_compaction_ = 0;    // log size that triggers the next try
  std::size_t pending_bytes_ = 0;      // bytes logged by the open transaction
  bool unsynced_open_ = false;         // the open transaction commits unsynced
  bool unsynced_ = false;              // a commit awaits a sync
  bool marked_ = false;                // the file bears this server's mark
  bool opening_ = true;                // a start: a damaged file is refused in words
  // Task rows that this store's committed changes wrote, the newest last
  // (at most kKeptTasks): task() answers them without reading the
  // database (a task's end looks up its start). Rows of the open
  // transaction wait in pending_tasks_ until it commits.
  static constexpr std::size_t kKeptTasks = 16;
  std::vector<std::pair<std::int64_t, TaskInfo>> kept_tasks_;
  std::vector<std::pair<std::int64_t, TaskInfo>> pending_tasks_;
  // The id of the tree that the last committed snapshot named (stored, and
  // kept while that snapshot is), and of the open transaction's.
  std::string committed_tree_;
  std::string pending_tree_;
  // The kept snapshots as the table holds them, oldest first, without their
  // trees ("tree" is the column when it names a stored tree, else empty):
  // read once, then kept in step with every write, and read again after a
  // rollback. `lookup` and the dropping of the oldest need no search.
  struct KeptSnapshot {
    std::int64_t tid;
    std::string kind;
    double time;
    std::string tree;
  };
  std::deque<KeptSnapshot>& kept_snapshots();
  std::optional<std::deque<KeptSnapshot>> kept_snapshots_;
};

namespace testing {
// Runs `hook` in every open of a state once its lock is taken, before its
// database is opened (empty: none).
void after_lock(std::function<void()> hook);
}  // namespace testing

}  // namespace platform::razud
