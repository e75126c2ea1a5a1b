// Durable server state: a state file plus a journal of the changes since.
//
// A change is recorded before it is applied: `append` writes its journal
// record and syncs it, and only then does the server change its state and
// answer. A record that cannot be written whole (a full disk, a failed sync)
// is cut off again, so the journal always ends with a complete record, and
// the error reaches the client; a change that turns out not to apply is taken
// back the same way (`undo_last`).
//
// Now and then (and when opened) the store writes the whole state to a new
// temporary file, syncs it and renames it over the state file (atomic on
// POSIX), then starts an empty journal. Each journal record carries its
// change number; replay skips those the state file already holds, so a crash
// between the two renames loses and repeats nothing. At start, a torn or
// unreadable last record (a crash in mid-write, never acknowledged) is
// dropped with a warning, and tasks that were running when the server
// stopped are marked failed ("interrupted by a restart").
//
// The journal and the temporaries are never opened through a symbolic link
// (O_NOFOLLOW; temporaries are new files) and are readable by their owner
// only (mode 0600).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "platform/razud/state.hpp"

namespace platform::razud {

inline constexpr const char* kInterruptedByRestart = "interrupted by a restart";

class StateStore {
 public:
  // Opens the state at `path`. When the file exists, `state` is replaced by
  // its content plus the journal; otherwise `state` is kept (the seed) and
  // written as the first state file. Errors name the path.
  static std::unique_ptr<StateStore> open(const std::string& path, State& state);
  ~StateStore();

  // Writes the record of change number `seq` and syncs it; OSError naming
  // the journal when it cannot (nothing is recorded then).
  void append(std::int64_t seq, const base::Value& change);
  // Takes back the record that the last append wrote.
  void undo_last();
  // Called once a recorded change is applied: compacts when the journal has
  // grown past compact_bytes (a failure there is logged; the journal goes on).
  void applied(const State& state);
  // Writes the whole state and starts an empty journal.
  void compact(const State& state);

  const std::string& path() const { return path_; }
  std::string journal_path() const { return path_ + ".journal"; }

  // Compaction threshold (journal bytes).
  std::size_t compact_bytes = 32u << 20;

 private:
  explicit StateStore(std::string path) : path_(std::move(path)) {}
  void cut_back();

  std::string path_;
  int journal_fd_ = -1;
  std::size_t journal_bytes_ = 0;   // up to the end of the last complete record
  std::size_t before_last_ = 0;     // where the last record begins
  std::size_t next_compaction_ = 0; // journal size that triggers the next try
  bool damaged_ = false;            // a failed write could not be cut off yet
};

namespace testing {
// Makes the next journal write fail as a full disk would: after `write_after`
// bytes of its record with `error` (errno), or, with `fail_sync`, at the sync
// after a whole record. One use; nullopt clears it.
struct JournalFault {
  std::size_t write_after = 0;
  bool fail_sync = false;
  int error = 28;  // ENOSPC
};
void fail_next_journal_write(std::optional<JournalFault> fault);
// Writes synced to disk by every store of the process so far.
std::uint64_t synced_writes();
}  // namespace testing

}  // namespace platform::razud
