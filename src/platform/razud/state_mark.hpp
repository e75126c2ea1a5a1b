// The mark of a state that a server keeps, and what a start refuses of a
// state's database file (see store.hpp).
//
// While a server keeps a state, the database file itself says so: its user
// version (in the header at the start of the file) is the server's process
// id, and the row 'running at' of `meta` is the path it runs on. A start
// writes them and copies them into the file before it serves; a clean stop
// clears them, and the close then copies the write-ahead log into the file
// and removes it. A file that bears the mark was left by a server that did
// not stop cleanly (or still runs), or is a copy made while one ran: what
// it acknowledged last may be only in the log beside the name it ran on.
#pragma once

#include <cstdint>
#include <string>

namespace platform::razud::state_mark {

// The row of `meta` that names the path a server runs on.
inline constexpr const char* kRunningAt = "running at";

// The mark in the database file that `fd` has open (0: none).
std::uint32_t mark_in(int fd);

// `path` made absolute and normal (as it is when that fails).
std::string absolute(const std::string& path);

// Refuses the state at `path` (whose database file `fd` has open) when it
// bears the mark and its write-ahead log is not beside it (or is empty: a
// server's log never is once it marked the state): served without it, the
// state would miss what that server acknowledged last. The refusal says
// what the file may be (a crash's, a copy's) and what to do. With
// `without_log`, it is served as its file holds it (a warning says so).
void check_log_beside(const std::string& path, int fd, bool without_log);

// What a start adds to an error of the database (its extended result code
// `rc`) that says the file is damaged ("database disk image is malformed",
// "file is not a database"): what such a file may be and what to do; ""
// for any other error.
std::string damaged_words(int rc);

}  // namespace platform::razud::state_mark
