// Temporary files that are safe in a shared folder.
//
// A temporary is always a new file: it is created with O_CREAT | O_EXCL |
// O_NOFOLLOW, so a file or a symbolic link that another user placed under
// its name is never opened, followed or truncated; the next free name is
// taken instead. Names are "<prefix>.<pid>.<n>.tmp" (n counts up in the
// process), so the process that made a temporary can be told from its name,
// and temporaries left by a process that no longer runs (killed while
// writing) can be removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::files {

struct NewFile {
  int fd = -1;       // open for writing (close-on-exec); -1 on failure
  std::string path;  // dir + "/" + name
  int error = 0;     // errno when fd is -1
};

// Creates a new temporary in `dir` (permissions `mode`, less the umask).
NewFile create_temporary(const std::string& dir, std::string_view prefix, mode_t mode);

// The process id in a temporary's name made with `prefix`, or nothing when
// the name is not one of them exactly as create_temporary writes it: both
// numbers in decimal without a sign or a leading zero, the process id one
// that the system can give (below its pid_max).
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view prefix);

// Removes the temporaries with `prefix` in `dir` whose process no longer
// runs; returns how many were removed. Errors are ignored (a temporary that
// cannot be removed now is tried again next time).
std::size_t remove_stale_temporaries(const std::string& dir, std::string_view prefix);

// The number the next temporary of this process tries first (for tests that
// place links at the names to come).
std::uint64_t next_temporary_number();

}  // namespace base::files
