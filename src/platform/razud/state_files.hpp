// The files of a durable state: which may be used, and the lock that lets
// one server at a time keep a state.
//
// A file of the state (the database FILE, its -wal, -shm and -journal, the
// lock file FILE.lock, an earlier form's FILE.journal) is used only when it
// is a regular file, and, in a folder that others can write (group or
// everyone, a shared sticky one like /tmp included) or that another user
// owns, only when this user (or root) owns it and neither group nor others
// may write it: another user could have planted it there to feed the
// server a tree and records, or could rewrite it under the server. A file
// is refused by its name, with an OSError ("the file 'F' of the state is a
// FIFO, not a regular file; it was not used (move it away to start)") or,
// when another could have planted it, a PermissionError ("the state 'P' is
// owned by another user in a folder others can write; it was not used and
// nothing was read or written"). Links are never followed.
//
// The lock belongs to the database file itself (a `flock` on a descriptor
// of the file), so every road to it meets the same lock: any spelling of
// its path, a hard link in any folder, and a removed or renamed lock file.
// FILE.lock is locked too, and holds the process id of the holder, as
// earlier versions lock it. It is removed as the lock is let go when the
// start made it, or when the state was served (keep_lock_file(false)), so
// a state that no server keeps is its database file alone; a server that
// was killed leaves it, the next start takes it over, and a start that is
// refused leaves it as it found it. A state held by another server is
// refused with an OSError naming the path and the holder ("the state 'P' is
// in use by another razud server (process N); only one server at a time
// may keep a state, so this one did not start on it").
//
// A state has one name. A server keeps the database's write-ahead log
// beside the name it was started on, so a start by another name (a hard
// link) would not see what that server acknowledged: a state file with
// more than one name is refused with an OSError that says so ("the state
// 'P' has 2 names (hard links to one file); ..."). A new state gets its
// name only when it is whole: it is made as a temporary file beside the
// name ("FILE.<pid>.<n>.tmp"), locked, written and synced, then linked to
// the name, and the temporary name is removed before the start goes on. A
// start that died on the way leaves at most that temporary file (and what
// SQLite made beside it); the next start removes such leftovers of starts
// that no longer run, and never a file that a live start is making, nor
// one whose name is not exactly of that form (base::files::temporary_owner).
//
// A server makes the database's logs (FILE-wal, FILE-shm; FILE-journal)
// only once FILE has its name, and a clean stop removes them. A first
// start that finds them without FILE is refused naming them, before
// anything is made ("the state 'P' is not there, but its log files 'P-wal'
// and 'P-shm' are: what is left of a state that was deleted or moved ...;
// they were not used and no state was made (...)"): a database made at the
// name would take them for its own, and serve another state's writes or a
// damaged one.
//
// SQLite keeps the database's locks as POSIX record locks, which belong to
// the process and are all dropped when any descriptor of the file closes.
// The lock therefore keeps its descriptor open until the database has been
// closed, and a start refused because a state of this same process holds
// the file keeps the descriptor it opened until that holder lets go.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace platform::razud::state_files {

// What makes a file of the state unfit for use.
enum class Unfit {
  kFit,
  kOtherOwner,   // another user owns it, in a folder others can write
  kOthersWrite,  // group or others may write it, in a folder others can write
  kLink,         // a symbolic link
  kNotRegular,   // a FIFO, a folder, a device or a socket
};

// Whether the file `st` (found at `file`, at its name, not through a link)
// may be used as a file of a state.
Unfit unfit(const struct stat& st, const std::string& file);

// Refuses `file`, a file of the state `state` (or the state itself), for
// `why`; `type` is the file's type (st_mode) for kNotRegular.
[[noreturn]] void refuse(const std::string& state, const std::string& file, Unfit why, mode_t type = 0);

// Refuses, before anything of it is opened or read, what is at `file` (a
// file of `state`, not through a link) when it is unfit; nothing when no
// file is there. A symbolic link of this user's is left to the one who
// opens it, who does not follow it.
void check_at_start(const std::string& state, const std::string& file);

// The lock of a state: the state file's own descriptor, locked, and the
// lock file beside it.
class StateLock {
 public:
  StateLock() = default;
  // Opens the state at `path`, checks it on its descriptor and locks it,
  // then the lock file beside it; refused as above. When there is no state
  // at `path`, the lock holds a new empty temporary file instead (made(),
  // temporary()), to be written and then given the name (name()). Leftovers
  // of starts that died are removed first.
  static StateLock take(const std::string& path);
  // Locks the new file at `path` that `fd` has open (made by this
  // process, not yet opened by another), without a lock file; the lock
  // closes `fd`. A file about to take a state's name is locked so.
  static StateLock adopt(int fd, const std::string& path);
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

  bool held() const { return fd_ >= 0; }
  // The state file's descriptor (open for reading; not to be closed).
  int fd() const { return fd_; }
  // The state file's device and inode.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // Whether this lock holds a new state that has no name yet, and the
  // temporary file's path.
  bool made() const { return !temporary_.empty(); }
  const std::string& temporary() const { return temporary_; }
  // Gives the new state (written and synced in temporary()) the name
  // `path`: links it there, removes the temporary name and syncs the
  // folder. False, with nothing changed, when a state has that name already
  // (another start named its own first). While the lock holds a file with
  // no name, the file and what SQLite made beside it are removed with the
  // lock.
  bool name(const std::string& path);
  // Whether the lock file stays when the lock is let go (by default, when
  // it was there before the lock was taken); false once the state is
  // served.
  void keep_lock_file(bool keep) { remove_lock_file_ = !keep && lock_file_ >= 0; }
  // Swaps the state files (descriptor, identity, temporary name) of the two
  // locks; each keeps its lock file. After a new file has taken the state's
  // name, the lock of the state takes it over from the lock that adopted it.
  void exchange_files(StateLock& other);

 private:
  void release();

  int fd_ = -1;
  int lock_file_ = -1;  // open (and locked) only while held
  std::string lock_path_;
  bool remove_lock_file_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string temporary_;
};

// A step of a start that makes a new state (for testing::at_new_state_step).
void new_state_step(const char* step);

}  // namespace platform::razud::state_files

namespace platform::razud::testing {
// Runs `hook` at each step of a start that makes a new state, with the
// step's name ("created", "made", "tables", "written", "closed", "synced",
// "linked", "unlinked", "named"); empty: none. A test stops the start there
// (a kill).
void at_new_state_step(std::function<void(const char* step)> hook);
}  // namespace platform::razud::testing
