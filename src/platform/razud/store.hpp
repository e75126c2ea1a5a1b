// Durable server state: a state file plus a journal of the changes since.
//
// `append` writes one change to the journal and syncs it to disk before it
// returns, so a change whose answer has been sent survives a crash. Now and
// then (and when opened) the store writes the whole state to a temporary
// file, syncs it and renames it over the state file (atomic on POSIX), then
// empties the journal. Each journal line carries the change's sequence
// number; replay skips those the state file already holds, so a crash
// between the rename and the emptying loses and repeats nothing. A torn last
// line (a crash in mid-write, never acknowledged) is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/value.hpp"
#include "platform/razud/state.hpp"

namespace platform::razud {

class StateStore {
 public:
  // Opens the state at `path`. When the file exists, `state` is replaced by
  // its content plus the journal; otherwise `state` is kept (the seed) and
  // written as the first state file. Errors name the path.
  static std::unique_ptr<StateStore> open(const std::string& path, State& state);
  ~StateStore();

  // Makes a change that `apply` has just applied to `state` durable.
  void append(const State& state, const base::Value& change);
  // Writes the whole state and empties the journal.
  void compact(const State& state);

  const std::string& path() const { return path_; }
  std::string journal_path() const { return path_ + ".journal"; }

  // Compaction threshold (journal bytes).
  std::size_t compact_bytes = 32u << 20;

 private:
  explicit StateStore(std::string path) : path_(std::move(path)) {}
  void open_journal();

  std::string path_;
  int journal_fd_ = -1;
  std::size_t journal_bytes_ = 0;
};

}  // namespace platform::razud
