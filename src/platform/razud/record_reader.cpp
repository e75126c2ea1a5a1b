/*
 * Reads a record's text, or a snapshot's tree, straight from the state's SQLite file on a pool of
 * query-only connections, without the server's lock. open() makes the first connection; take()
 * lends a free one or opens another up to kConnections, and give_back() returns it. opened_ counts
 * every connection, lent_ those lent, and free_ + lent_ == opened_ is checked on each return. A
 * read that fails returns an empty Read after a warning that it is read under the server's lock;
 * close() waits until every lent connection is back.
 */
#include "platform/razud/record_reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "platform/razud/invariant.hpp"
#include "platform/razud/state_vfs.hpp"
#include "platform/razud/store.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

namespace {

// A read of a record waits at most this long for the database (a reader of
// a log waits only while the log is being begun again).
constexpr int kBusyMs = 2000;

// Pages a reader's connection keeps (in KiB, as SQLite counts a negative
// size): a record's text passes through them once.
constexpr const char* kReaderCache = "PRAGMA cache_size=-512";

std::mutex hook_mutex;
std::function<void()> read_hook;

// The hook is copied under the lock and run outside it, so it may block or replace itself without
// holding hook_mutex.
void run_read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = read_hook;
  }
  if (hook) hook();
}

}  // namespace

namespace testing {
void before_record_read(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  read_hook = std::move(hook);
}
}  // namespace testing

// The blob and statements go before the database, which sqlite3_close does not close while they
// are open.
RecordReader::Connection::~Connection() {
  if (blob) sqlite3_blob_close(blob);
  if (exists) sqlite3_finalize(exists);
  if (snapshot_exists) sqlite3_finalize(snapshot_exists);
  if (tree_row) sqlite3_finalize(tree_row);
  if (db) sqlite3_close(db);
}

RecordReader::RecordReader(std::string path, dev_t device, ino_t inode)
    : path_(std::move(path)), device_(device), inode_(inode) {}

std::unique_ptr<RecordReader::Connection> RecordReader::connect(std::string& why) const {
  auto c = std::make_unique<Connection>();
  // NOMUTEX: a connection is used only by the read that took it from the pool. NOFOLLOW refuses a
  // symbolic link at the path.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &c->db, flags, state_vfs::name());
  // (A file that the layer refused is the server's own concern: it has the
  // state open already.)
  state_vfs::take_refused();
  if (rc != SQLITE_OK) {
    why = sqlite3_errstr(rc);
    return nullptr;
  }
  const auto opened = state_vfs::database_file(c->db);
  // The file opened must be the one the server holds, by device and inode; another file put under
  // the same name is refused.
  if (!opened || opened->first != device_ || opened->second != inode_) {
    why = "another file has its name now";
    return nullptr;
  }
  sqlite3_busy_timeout(c->db, kBusyMs);
  sqlite3_extended_result_codes(c->db, 1);
  if (sqlite3_exec(c->db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(c->db, kReaderCache, nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(c->db);
    return nullptr;
  }
  // Only a log lets the reader read while the server writes.
  sqlite3_stmt* mode = nullptr;
  std::string journal;
  if (sqlite3_prepare_v2(c->db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW) {
    if (const unsigned char* t = sqlite3_column_text(mode, 0)) journal = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(mode);
  // A failed query of the mode leaves journal empty and is refused the same way.
  if (journal != "wal") {
    why = "its journal is no write-ahead log";
    return nullptr;
  }
  if (sqlite3_prepare_v2(c->db, "SELECT 1 FROM records WHERE rid = ?", -1, &c->exists, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(c->db);
    return nullptr;
  }
  return c;
}

std::unique_ptr<RecordReader> RecordReader::open(const std::string& path, dev_t device, ino_t inode) {
  std::unique_ptr<RecordReader> r(new RecordReader(path, device, inode));
  std::string why;
  auto first = r->connect(why);
  // Without a first connection there is no reader at all.
  if (!first) {
    spdlog::warn("the records of the state {} are read under the server's lock: {}", base::repr_text(path), why);
    return nullptr;
  }
  r->free_.push_back(std::move(first));
  r->opened_ = 1;
  return r;
}

RecordReader::~RecordReader() { close(); }

void RecordReader::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // Free connections close here at once; lent ones are closed by give_back once closed_ is set,
  // each lowering opened_ until the wait below ends.
  opened_ -= free_.size();
  free_.clear();
  // A read under way gives its connection back, which is then closed.
  returned_.wait(lock, [this] { return opened_ == 0; });
}

std::size_t RecordReader::connections() {
  const std::lock_guard lock(mu_);
  return opened_;
}

std::unique_ptr<RecordReader::Connection> RecordReader::take(const std::function<bool()>& gone, bool& unwanted) {
  constexpr auto kLook = std::chrono::milliseconds(50);
  std::unique_lock lock(mu_);
  while (true) {
    // After close() nothing is lent; with_connection reports the null as elsewhere.
    if (closed_) return nullptr;
    if (!free_.empty()) {
      auto c = std::move(free_.back());
      free_.pop_back();
      ++lent_;
      return c;
    }
    if (opened_ < kConnections) break;
    // Every connection is lent: waits up to 50 ms for one to come back, and asks whether the
    // request is gone only after each wait.
    returned_.wait_for(lock, kLook);
    if (gone && gone()) {
      unwanted = true;
      return nullptr;
    }
  }
  // Counted as opened and lent before the lock is released, so concurrent takers cannot open more
  // than kConnections; a connect that fails or throws undoes both counts through
  // give_back(nullptr).
  ++opened_;
  ++lent_;
  lock.unlock();
  // Opened outside the lock: the other reads go on meanwhile.
  std::string why;
  std::unique_ptr<Connection> c;
  try {
    c = connect(why);
  } catch (...) {
    give_back(nullptr);
    throw;
  }
  if (!c) {
    spdlog::warn("a record is read under the server's lock: a reader of the state {} does not open: {}",
                 base::repr_text(path_), why);
    give_back(nullptr);
  }
  return c;
}

void RecordReader::give_back(std::unique_ptr<Connection> c) {
  // Given back once, with no record's text open on it.
  RAZUD_KEEPS(!c || c->blob == nullptr);
  {
    const std::lock_guard lock(mu_);
    // Checked before either branch: the counts must still hold this connection as lent.
    RAZUD_KEEPS(lent_ > 0 && free_.size() + lent_ == opened_);
    // Kept for the next take, waking one waiter; a null (a failed connect) or a closed reader
    // falls through to lower the counts.
    if (c && !closed_) {
      --lent_;
      free_.push_back(std::move(c));
      returned_.notify_one();
      return;
    }
  }
  // Closed before it counts as given back: close() waits for that.
  c.reset();
  {
    const std::lock_guard lock(mu_);
    --lent_;
    --opened_;
  }
  // All waiters are woken: close() waits for opened_ to reach 0, and a taker may now open a
  // connection in the freed place.
  returned_.notify_all();
}

RecordReader::Read RecordReader::with_connection(const std::function<bool()>& gone,
                                                 const std::function<Read(Connection&)>& on) {
  if (gone && gone()) return {Found::unwanted, {}};
  bool unwanted = false;
  std::unique_ptr<Connection> c = take(gone, unwanted);
  if (!c) return {unwanted ? Found::unwanted : Found::elsewhere, {}};
  // Back gives the connection back as the read ends, by a return or by an exception from on.
  struct Back {
    RecordReader& r;
    std::unique_ptr<Connection>& c;
    ~Back() { r.give_back(std::move(c)); }
  } back{*this, c};
  return on(*c);
}

RecordReader::Read RecordReader::read(std::int64_t rid, const std::function<void(std::size_t)>& room,
                                      const std::function<bool()>& gone) {
  return with_connection(gone, [&](Connection& c) { return read_on(c, rid, room, gone); });
}

RecordReader::Read RecordReader::read_tree(std::int64_t tid, const std::function<void(std::size_t)>& room,
                                           const std::function<bool()>& gone) {
  return with_connection(gone, [&](Connection& c) { return read_tree_on(c, tid, room, gone); });
}

namespace {

// The blob open on a connection, closed as a read of it ends, however it
// ends.
struct BlobCloser {
  sqlite3_blob*& b;
  ~BlobCloser() {
    if (b) sqlite3_blob_close(b);
    b = nullptr;
  }
};

}  // namespace

RecordReader::Read RecordReader::read_on(Connection& c, std::int64_t rid,
                                         const std::function<void(std::size_t)>& room,
                                         const std::function<bool()>& gone) {
  // Closes the blob on every return, so give_back never sees one open.
  BlobCloser closer{c.blob};
  if (sqlite3_blob_open(c.db, "main", "records", "record", rid, 0, &c.blob) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(c.db);
    // No such row, or something the server's own read will name.
    sqlite3_bind_int64(c.exists, 1, rid);
    const int rc = sqlite3_step(c.exists);
    sqlite3_reset(c.exists);
    if (rc == SQLITE_DONE) return {Found::no, {}};
    spdlog::warn("record {} is read under the server's lock: {}", rid, why);
    return {};
  }
  return read_open(c, "record " + std::to_string(rid), room, gone);
}

RecordReader::Read RecordReader::read_tree_on(Connection& c, std::int64_t tid,
                                              const std::function<void(std::size_t)>& room,
                                              const std::function<bool()>& gone) {
  const std::string what = "the tree of snapshot " + std::to_string(tid);
  const auto elsewhere = [&](const char* why) {
    spdlog::warn("{} is read under the server's lock: {}", what, why);
    return Read{};
  };
  // Both statements are prepared on a connection's first tree read and kept for later ones.
  if (!c.snapshot_exists &&
      (sqlite3_prepare_v2(c.db, "SELECT 1 FROM snapshots WHERE tid = ?", -1, &c.snapshot_exists, nullptr) !=
           SQLITE_OK ||
       sqlite3_prepare_v2(c.db, "SELECT rowid FROM trees WHERE id = ?", -1, &c.tree_row, nullptr) != SQLITE_OK)) {
    return elsewhere(sqlite3_errmsg(c.db));
  }
  // The snapshot's row and the tree it names, as one commit left them.
  if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return elsewhere(sqlite3_errmsg(c.db));
  // Ended commits the read transaction as the function returns, rolling back when the commit
  // fails, so the connection goes back with no transaction open; the closer below is declared
  // after it and so is destroyed first.
  struct Ended {
    sqlite3* db;
    ~Ended() {
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
  } ended{c.db};
  // (Closed before the transaction ends.)
  BlobCloser closer{c.blob};
  if (sqlite3_blob_open(c.db, "main", "snapshots", "tree", tid, 0, &c.blob) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(c.db);
    sqlite3_bind_int64(c.snapshot_exists, 1, tid);
    const int rc = sqlite3_step(c.snapshot_exists);
    sqlite3_reset(c.snapshot_exists);
    if (rc == SQLITE_DONE) return {Found::no, {}};
    return elsewhere(why.c_str());
  }
  const int n = sqlite3_blob_bytes(c.blob);
  char first = 0;
  if (n <= 0 || sqlite3_blob_read(c.blob, &first, 1, 0) != SQLITE_OK) return elsewhere("its row is not read");
  // A row whose first byte is not kTreeReference holds the tree's text itself, read from offset 0.
  if (first == StateStore::kTreeReference) {
    // The snapshot names its tree (by an id of a few bytes).
    std::string id(static_cast<std::size_t>(n - 1), '\0');
    if (sqlite3_blob_read(c.blob, id.data(), n - 1, 1) != SQLITE_OK) return elsewhere("its row is not read");
    // Closed before the tree's row is looked up, and set to null so the closer does not close it
    // again.
    sqlite3_blob_close(c.blob);
    c.blob = nullptr;
    // SQLITE_STATIC holds because id outlives the step; clearing the bindings after the reset
    // leaves the statement no pointer into id.
    sqlite3_bind_text(c.tree_row, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(c.tree_row);
    const sqlite3_int64 row = rc == SQLITE_ROW ? sqlite3_column_int64(c.tree_row, 0) : 0;
    sqlite3_reset(c.tree_row);
    sqlite3_clear_bindings(c.tree_row);
    if (rc != SQLITE_ROW) return elsewhere(rc == SQLITE_DONE ? "the tree it names is missing" : sqlite3_errstr(rc));
    if (sqlite3_blob_open(c.db, "main", "trees", "tree", row, 0, &c.blob) != SQLITE_OK) {
      return elsewhere(sqlite3_errmsg(c.db));
    }
  }
  return read_open(c, what, room, gone);
}

RecordReader::Read RecordReader::read_open(Connection& c, const std::string& what,
                                           const std::function<void(std::size_t)>& room,
                                           const std::function<bool()>& gone) {
  sqlite3_blob* blob = c.blob;
  const int n = sqlite3_blob_bytes(blob);
  if (n <= 0) return {};
  const auto size = static_cast<std::size_t>(n);
  // room hears the size before any byte is read or any memory reserved.
  if (room) room(size);
  run_read_hook();
  std::string text;
  // Capacity is the text plus wire::kAnswerRoom; the string's size is the text's alone.
  text.reserve(size + wire::kAnswerRoom);
  text.resize(size);
  for (std::size_t at = 0; at < size; at += kPiece) {
    // Asked between pieces, not before the first, since with_connection asked before taking the
    // connection; a text of two and a half pieces takes three reads, at 0, kPiece and 2*kPiece,
    // the last half a piece.
    if (at > 0 && gone && gone()) return {Found::unwanted, {}};
    const std::size_t piece = std::min(kPiece, size - at);
    const int rc = sqlite3_blob_read(blob, text.data() + at, static_cast<int>(piece), static_cast<int>(at));
    if (rc != SQLITE_OK) {
      spdlog::warn("{} is read under the server's lock: {}", what, sqlite3_errstr(rc));
      return {};
    }
  }
  // What the server writes is one mapping on one line; anything else (a
  // state written by hand) is read whole and written out again.
  if (text.front() != '{' || std::memchr(text.data(), '\n', text.size()) != nullptr) return {};
  return {Found::yes, std::move(text)};
}

}  // namespace platform::razud
