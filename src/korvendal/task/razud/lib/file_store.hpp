// The default storage of the parameter registry: one file, "parameters.pkl"
// in the working directory (resolved anew at every call), holding one flat
// mapping from keys (kept whole, never split at ".") to values. The file is a
// Python pickle (see pickle.hpp), so the lab's Python tools share it.
//
// Nothing is held in memory: every operation reads the whole file, and
// update, delete and clear write the whole file again. A write goes to a new
// temporary file in the same directory (never through a link placed under
// its name), is flushed and synced, and is then renamed over the file, so a
// failed or interrupted write leaves the old file as it was. A failed write
// removes its temporary at once; the temporaries of a writer that was killed
// are removed by the next write.
//
// Writers never lose each other's changes: every read-modify-write holds a
// process-wide mutex and an exclusive flock on the file's folder, so any
// number of threads and processes take turns. Readers take no lock.
//
// A missing file is an empty store. A file that exists but cannot be read or
// decoded (or holds something other than a mapping, a value that no Value
// kind holds such as bytes, or more data than the decoder's limit, see
// pickle.hpp):
//  - query and export treat it as empty and log a warning naming the file;
//  - update and delete raise an error naming the file (and where the value
//    that cannot be held lies, with its kind) and write nothing;
//  - clear writes an empty mapping over it.
//
// A file, or a symbolic link under its name, that another user owns in a
// folder others can write (and a file that such a link of ours names, in
// such a folder) is refused by every operation: PermissionError naming the
// file, and nothing is read or written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/value.hpp"

namespace korvendal::registry {

inline constexpr const char* PARAMETER_FILE = "parameters.pkl";

// The value stored under `name` (compared whole), else `default_value`.
base::Value _query_config(const base::Value& name, const base::Value& default_value = {});
// Sets every (key, value) of the mapping `updates`, in order, replacing old
// values whole; returns none. Not a mapping: AttributeError, nothing written.
base::Value _update_config(const base::Value& updates);
// Removes the entry with exactly this key (if any) and writes the file;
// returns none.
base::Value _delete_config(const base::Value& name);
// A fresh copy of the whole stored mapping.
base::Value _export_config();
// Writes an empty mapping; returns none.
base::Value _clear_config();

namespace testing {
// Makes the next writes of the parameter file fail with "No space left on
// device" after `bytes` bytes of the temporary file (nullopt: writes work).
void fail_writes_after(std::optional<std::size_t> bytes);
}  // namespace testing

}  // namespace korvendal::registry
