#include "platform/razud/record_reader.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "platform/razud/state_vfs.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

namespace {

// A read of a record waits at most this long for the database (a reader of
// a log waits only while the log is being begun again).
constexpr int kBusyMs = 2000;

std::mutex hook_mutex;
std::function<void()> read_hook;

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

std::unique_ptr<RecordReader> RecordReader::open(const std::string& path, dev_t device, ino_t inode) {
  std::unique_ptr<RecordReader> r(new RecordReader());
  const auto not_here = [&](const std::string& why) -> std::unique_ptr<RecordReader> {
    spdlog::warn("the records of the state {} are read under the server's lock: {}", base::repr_text(path), why);
    return nullptr;
  };
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &r->db_, flags, state_vfs::name());
  // (A file that the layer refused is the server's own concern: it has the
  // state open already.)
  state_vfs::take_refused();
  if (rc != SQLITE_OK) return not_here(sqlite3_errstr(rc));
  const auto opened = state_vfs::database_file(r->db_);
  if (!opened || opened->first != device || opened->second != inode) {
    return not_here("another file has its name now");
  }
  sqlite3_busy_timeout(r->db_, kBusyMs);
  sqlite3_extended_result_codes(r->db_, 1);
  if (sqlite3_exec(r->db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return not_here(sqlite3_errmsg(r->db_));
  }
  // Only a log lets the reader read while the server writes.
  sqlite3_stmt* mode = nullptr;
  std::string journal;
  if (sqlite3_prepare_v2(r->db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW) {
    if (const unsigned char* t = sqlite3_column_text(mode, 0)) journal = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(mode);
  if (journal != "wal") return not_here("its journal is no write-ahead log");
  if (sqlite3_prepare_v2(r->db_, "SELECT 1 FROM records WHERE rid = ?", -1, &r->exists_, nullptr) != SQLITE_OK) {
    return not_here(sqlite3_errmsg(r->db_));
  }
  return r;
}

RecordReader::~RecordReader() { close(); }

void RecordReader::close() {
  std::lock_guard lock(mu_);
  if (exists_) sqlite3_finalize(std::exchange(exists_, nullptr));
  if (db_) sqlite3_close(std::exchange(db_, nullptr));
}

RecordReader::Read RecordReader::read(std::int64_t rid, const std::function<void(std::size_t)>& room) {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  sqlite3_blob* blob = nullptr;
  struct Closer {
    sqlite3_blob*& b;
    ~Closer() {
      if (b) sqlite3_blob_close(b);
    }
  } closer{blob};
  if (sqlite3_blob_open(db_, "main", "records", "record", rid, 0, &blob) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db_);
    // No such row, or something the server's own read will name.
    sqlite3_bind_int64(exists_, 1, rid);
    const int rc = sqlite3_step(exists_);
    sqlite3_reset(exists_);
    if (rc == SQLITE_DONE) return {Found::no, {}};
    spdlog::warn("record {} is read under the server's lock: {}", rid, why);
    return {};
  }
  const int n = sqlite3_blob_bytes(blob);
  if (n <= 0) return {};
  if (room) room(static_cast<std::size_t>(n));
  run_read_hook();
  std::string text;
  text.reserve(static_cast<std::size_t>(n) + wire::kAnswerRoom);
  text.resize(static_cast<std::size_t>(n));
  if (const int rc = sqlite3_blob_read(blob, text.data(), n, 0); rc != SQLITE_OK) {
    spdlog::warn("record {} is read under the server's lock: {}", rid, sqlite3_errstr(rc));
    return {};
  }
  // What the server writes is one mapping on one line; anything else (a
  // state written by hand) is read whole and written out again.
  if (text.front() != '{' || std::memchr(text.data(), '\n', text.size()) != nullptr) return {};
  return {Found::yes, std::move(text)};
}

}  // namespace platform::razud
