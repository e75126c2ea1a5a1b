// The file layer under a state's database: SQLite's own, with three
// duties added.
//
// - Every file that the database opens by name (the database, its -wal,
//   -journal and -shm) is checked as it is opened, on the opened
//   descriptor, never through a link: a file unfit for a state (see
//   state_files::unfit) is closed unread and the open fails; the refusal
//   waits in take_refused() for the store to name it.
// - A write-ahead log's frame (its header and its page) goes out in one
//   system call.
// - Syncs are counted, and a test can make the next write or sync fail.
//
// The layer learns of the opened descriptor through the default layer's
// replaceable `open` system call, which it takes over for the files it is
// opening (every other open goes through unchanged).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/razud/state_files.hpp"

struct sqlite3;

namespace platform::razud::state_vfs {

// The layer's name to open a database with (registered at the first call).
const char* name();

// A file of a database that the layer refused to open, by the names the
// database gave (its full path and its database's, "" when unknown).
struct Refused {
  std::string file;
  std::string database;
  state_files::Unfit why = state_files::Unfit::kFit;
  mode_t type = 0;
};
// The last refusal on this thread since the last call, if any.
std::optional<Refused> take_refused();

// The device and inode of the file that `db` has open as its main
// database, when the layer opened it.
std::optional<std::pair<dev_t, ino_t>> database_file(sqlite3* db);

}  // namespace platform::razud::state_vfs

namespace platform::razud::testing {
// Makes the next write (or, with fail_sync, the next sync) of a database
// file fail as a full disk or a broken device would. One use; nullopt
// clears it.
struct WriteFault {
  bool fail_sync = false;
};
void fail_next_write(std::optional<WriteFault> fault);
// Syncs of database files by every store of the process so far.
std::uint64_t synced_writes();
}  // namespace platform::razud::testing
