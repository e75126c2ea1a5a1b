#include "platform/razud/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace platform::razud::state_files {

namespace {

[[noreturn]] void os_error(const std::string& what, const std::string& path, int err = errno) {
  throw base::OSError(what + " " + base::repr_text(path) + ": " + std::strerror(err));
}

// ---- Which files may be used ---------------------------------------------

// Whether `uid` is this user's or root's.
bool own(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The folder that holds `path`.
std::string folder_of(const std::string& path) {
  const std::filesystem::path p(path);
  return p.parent_path().empty() ? "." : p.parent_path().string();
}

// Whether a folder others may write (group or everyone, a shared sticky one
// like /tmp included), or that another user owns.
bool open_folder(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return !own(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// How a refusal ends, by what made the file unfit; `planted` ones are a
// PermissionError, the others an OSError. "{}" stands for the file's type.
struct RefusalText {
  Unfit why;
  bool planted;
  const char* text;
};
constexpr RefusalText kRefusals[] = {
    {Unfit::kOtherOwner, true,
     " is owned by another user in a folder others can write; it was not used and nothing was read or written"},
    {Unfit::kOthersWrite, true,
     " may be written by group or others in a folder others can write; it was not used and nothing was read or "
     "written"},
    {Unfit::kLink, false, " is a symbolic link; it is not followed (move it away to start)"},
    {Unfit::kNotRegular, false, " is {}, not a regular file; it was not used (move it away to start)"},
};

// The types of file that are not regular files, as refusals name them.
constexpr std::pair<mode_t, const char*> kTypes[] = {
    {S_IFIFO, "a FIFO"},           {S_IFDIR, "a folder"},  {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"},   {S_IFSOCK, "a socket"}, {S_IFLNK, "a symbolic link"},
};

std::string type_name(mode_t type) {
  for (const auto& [t, name] : kTypes)
    if ((type & S_IFMT) == t) return name;
  return "a file of an unknown type";
}

// ---- The lock ------------------------------------------------------------

// State files that a lock of this process holds, by device and inode, each
// with the descriptors that refused starts opened on it: closing one of
// those would drop the holder's database locks (POSIX record locks belong
// to the process, not to a descriptor), so they stay open until the holder
// lets go.
using FileKey = std::pair<dev_t, ino_t>;
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<FileKey, std::vector<int>>& held_files() {
  static auto* held = new std::map<FileKey, std::vector<int>>();
  return *held;
}

// The process id at the start of the file `fd` has open ("" when none).
std::string pid_in(int fd) {
  char buf[24] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
  return pid;
}

// The process that holds a flock on the file (`dev`, `ino`), as the system
// lists its locks ("" when it does not show).
std::string flock_holder(dev_t dev, ino_t ino) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(dev), ::minor(dev), static_cast<unsigned long long>(ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5316704 0 EOF"; a waiter's line
    // has "->" after the number.
    std::istringstream in(line);
    std::string number, type, advisory, mode, pid, at;
    if (!(in >> number >> type >> advisory >> mode >> pid >> at)) continue;
    if (type != "FLOCK" || at != file) continue;
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
  }
  return "";
}

[[noreturn]] void refuse_in_use(const std::string& path, const std::string& holder) {
  throw base::OSError("the state " + base::repr_text(path) + " is in use by another razud server" +
                      (holder.empty() ? std::string() : " (process " + holder + ")") +
                      "; only one server at a time may keep a state, so this one did not start on it");
}

// flock(LOCK_EX | LOCK_NB), again when interrupted: 0, or errno.
int try_lock(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : errno;
}

// Closes `fd` on the way out unless it was handed on (set to -1).
struct Closing {
  int fd;
  ~Closing() {
    if (fd >= 0) ::close(fd);
  }
};

// Attempts at a state that another keeps replacing under its name.
constexpr int kLockAttempts = 100;

[[noreturn]] void refuse_names(const std::string& path, nlink_t names) {
  throw base::OSError("the state " + base::repr_text(path) + " has " + std::to_string(names) +
                      " names (hard links to one file); a server keeps its write-ahead log beside the name it was "
                      "started on, so a start by another name would not see every write it acknowledged; it was not "
                      "used (keep one name, the one with a '-wal' file beside it if there is one, remove the others, "
                      "and start on it)");
}

// ---- Leftovers of a start that died ---------------------------------------

// What SQLite makes beside a database, by the database's name.
constexpr std::string_view kBeside[] = {"-wal", "-shm", "-journal"};

std::function<void(const char*)>& step_hook() {
  static std::function<void(const char*)> hook;
  return hook;
}

// Removes `file` when it still is the file (`st`) that was looked at.
bool remove_same(const std::string& file, const struct stat& st) {
  struct stat now{};
  if (::lstat(file.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
  return ::unlink(file.c_str()) == 0;
}

// Whether the process `pid` has ended (one of another user's runs still).
bool ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes what dead starts left beside the state `path`: temporary files
// ("FILE.<pid>.<n>.tmp") and SQLite's files beside them. A temporary file
// is removed when it is this user's regular file and either is `held` (the
// state file this process has just locked: the start that named it holds
// its lock for as long as it runs, so it has gone) or its process has ended
// and no one holds it locked (a start in another process namespace would).
// What SQLite made beside one goes once the temporary file has gone and its
// process has ended or the file was removed here. Returns how many files
// were removed.
std::size_t remove_leftovers(const std::string& path, const FileKey* held) {
  const std::string dir = folder_of(path);
  const std::string prefix = std::filesystem::path(path).filename().string();
  if (prefix.empty() || prefix == "." || prefix == "..") return 0;  // not a file's name
  std::vector<std::pair<std::string, pid_t>> made;
  std::vector<std::tuple<std::string, std::string, pid_t>> beside;  // file, its temporary file, pid
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string_view of = name;
      for (const std::string_view s : kBeside) {
        if (of.ends_with(s)) {
          of.remove_suffix(s.size());
          break;
        }
      }
      const std::optional<pid_t> pid = base::files::temporary_owner(of, prefix);
      if (!pid) continue;
      if (of.size() == name.size()) {
        made.emplace_back(dir + "/" + std::string(name), *pid);
      } else {
        beside.emplace_back(dir + "/" + std::string(name), dir + "/" + std::string(of), *pid);
      }
    }
    ::closedir(d);
  }
  std::size_t removed = 0;
  std::vector<std::string> gone;
  for (const auto& [file, pid] : made) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !own(st.st_uid)) continue;
    const FileKey key{st.st_dev, st.st_ino};
    if (!held || key != *held) {
      if (pid == ::getpid() || !ended(pid)) continue;
      std::lock_guard guard(held_mutex());
      // A file of this process's own states is not opened here (closing a
      // descriptor of it would drop its database's locks).
      if (held_files().count(key)) continue;
      Closing opened{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
      struct stat at{};
      if (opened.fd < 0 || ::fstat(opened.fd, &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) continue;
      if (try_lock(opened.fd) != 0) continue;
      if (!remove_same(file, st)) continue;
    } else if (!remove_same(file, st)) {
      continue;
    }
    ++removed;
    gone.push_back(file);
    spdlog::info("removed {}, left by a start of the state {} that did not end", base::repr_text(file),
                 base::repr_text(path));
  }
  for (const auto& [file, of, pid] : beside) {
    struct stat st{};
    if (::lstat(of.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (std::find(gone.begin(), gone.end(), of) == gone.end() && (pid == ::getpid() || !ended(pid))) continue;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !own(st.st_uid)) continue;
    if (remove_same(file, st)) ++removed;
  }
  return removed;
}

// ---- Log files without their state ---------------------------------------

// `files` as a list in words: "'A'", "'A' and 'B'", "'A', 'B' and 'C'".
std::string listed(const std::vector<std::string>& files) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += i + 1 == files.size() ? " and " : ", ";
    text += base::repr_text(files[i]);
  }
  return text;
}

// Refuses a first start on `path` when the log files of a state of that
// name are there without it: they are what is left of a state that was
// deleted or moved, and a database made at the name would take them for
// its own (serving another state's writes, or a damaged one). They are
// looked for before the name is looked at again: a server gives the state
// its name before it makes a log beside it, so a state that another start
// is making at this moment is never taken for a removed one. False, with
// nothing done, when the state has its name by now.
bool refuse_logs_without_state(const std::string& path) {
  std::vector<std::string> found;
  struct stat st{};
  for (const std::string_view s : kBeside) {
    const std::string file = path + std::string(s);
    if (::lstat(file.c_str(), &st) == 0) found.push_back(file);
  }
  if (found.empty()) return true;
  if (::lstat(path.c_str(), &st) == 0) return false;
  const bool one = found.size() == 1;
  throw base::OSError(
      "the state " + base::repr_text(path) + " is not there, but " + (one ? "its log file " : "its log files ") +
      listed(found) + (one ? " is" : " are") +
      ": what is left of a state that was deleted or moved while a server ran on it or after one ended without a "
      "clean stop (a crash or a kill), which may hold its last writes; " +
      (one ? "it was" : "they were") +
      " not used and no state was made (to start anew, remove " + (one ? "it" : "them") +
      "; to go on with that state, put its file back as " + base::repr_text(path) + ", or move " +
      (one ? "it" : "them") + " beside it under its new name, with the same ending)");
}

// Syncs the folder of `path`, so that a name given there stays.
void sync_folder(const std::string& path) {
  const std::string dir = folder_of(path);
  Closing folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) os_error("cannot sync the folder of the state", path);
  int rc;
  while ((rc = ::fsync(folder.fd)) != 0 && errno == EINTR) {
  }
  // A file system that cannot sync a folder (EINVAL) keeps names as it can.
  if (rc != 0 && errno != EINVAL) os_error("cannot sync the folder of the state", path);
}

}  // namespace

void new_state_step(const char* step) {
  if (const auto& hook = step_hook()) hook(step);
}

Unfit unfit(const struct stat& st, const std::string& file) {
  const bool link = S_ISLNK(st.st_mode);
  if (!link && !S_ISREG(st.st_mode)) return Unfit::kNotRegular;
  if (open_folder(folder_of(file))) {
    if (!own(st.st_uid)) return Unfit::kOtherOwner;
    if (!link && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Unfit::kOthersWrite;
  }
  return link ? Unfit::kLink : Unfit::kFit;
}

void refuse(const std::string& state, const std::string& file, Unfit why, mode_t type) {
  const std::string what = file == state ? "the state " + base::repr_text(state)
                                         : "the file " + base::repr_text(file) + " of the state";
  for (const RefusalText& r : kRefusals) {
    if (r.why != why) continue;
    std::string text = r.text;
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, type_name(type));
    if (r.planted) throw base::PermissionError(what + text);
    throw base::OSError(what + text);
  }
  throw base::OSError(what + " cannot be used");
}

void check_at_start(const std::string& state, const std::string& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return;
  const Unfit why = unfit(st, file);
  if (why != Unfit::kFit && why != Unfit::kLink) refuse(state, file, why, st.st_mode);
}

StateLock StateLock::take(const std::string& path) {
  remove_leftovers(path, nullptr);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    StateLock lock;
    Closing opened{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (opened.fd < 0 && errno == ENOENT) {
      if (!refuse_logs_without_state(path)) continue;
      // A new state is made under a name of its own, locked, and gets the
      // state's name only when it is whole (name()).
      const std::filesystem::path p(path);
      base::files::NewFile tmp = base::files::create_temporary(folder_of(path), p.filename().string(), 0600);
      if (tmp.fd < 0) os_error("cannot create the state", path, tmp.error);
      try {
        new_state_step("created");
        lock = adopt(std::exchange(tmp.fd, -1), tmp.path);
      } catch (...) {
        if (tmp.fd >= 0) ::close(tmp.fd);
        ::unlink(tmp.path.c_str());
        throw;
      }
      lock.temporary_ = tmp.path;
    } else {
      if (opened.fd < 0) {
        if (errno == ELOOP) refuse(path, path, Unfit::kLink);
        os_error("cannot open the state", path);
      }
      struct stat st{};
      if (::fstat(opened.fd, &st) != 0) os_error("cannot open the state", path);
      const FileKey key{st.st_dev, st.st_ino};
      {
        std::lock_guard guard(held_mutex());
        if (auto it = held_files().find(key); it != held_files().end()) {
          // Held by a state of this process: the descriptor stays open
          // until that one lets go.
          it->second.push_back(std::exchange(opened.fd, -1));
          refuse_in_use(path, std::to_string(::getpid()));
        }
        if (const Unfit why = unfit(st, path); why != Unfit::kFit) refuse(path, path, why, st.st_mode);
        if (const int err = try_lock(opened.fd); err != 0) {
          if (err != EWOULDBLOCK) os_error("cannot lock the state", path, err);
          std::string holder = flock_holder(st.st_dev, st.st_ino);
          if (holder.empty()) {
            // An earlier version's server told it in the lock file.
            const int beside = ::open((path + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (beside >= 0) {
              holder = pid_in(beside);
              ::close(beside);
            }
          }
          refuse_in_use(path, holder);
        }
        held_files().emplace(key, std::vector<int>());
      }
      lock.fd_ = std::exchange(opened.fd, -1);
      lock.device_ = st.st_dev;
      lock.inode_ = st.st_ino;
      // The file locked is the one that has the state's name now (not one
      // that another start removed or replaced meanwhile).
      struct stat named{};
      if (::lstat(path.c_str(), &named) != 0 || named.st_dev != lock.device_ || named.st_ino != lock.inode_) continue;
      if (named.st_nlink > 1) {
        // A start that died as it named the state may have left the
        // temporary name; any other name is refused.
        remove_leftovers(path, &key);
        if (::fstat(lock.fd_, &st) != 0) os_error("cannot open the state", path);
        if (st.st_nlink > 1) refuse_names(path, st.st_nlink);
      }
    }

    const std::string lock_path = path + ".lock";
    // Made here, or opened as it is (and made again if it goes meanwhile).
    constexpr int kLockFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Closing lock_file{-1};
    bool created = false;
    for (int tries = 0; tries < kLockAttempts; ++tries) {
      lock_file.fd = ::open(lock_path.c_str(), kLockFlags | O_CREAT | O_EXCL, 0600);
      created = lock_file.fd >= 0;
      if (created || errno != EEXIST) break;
      lock_file.fd = ::open(lock_path.c_str(), kLockFlags);
      if (lock_file.fd >= 0 || errno != ENOENT) break;
    }
    if (lock_file.fd < 0) {
      if (errno == ELOOP) {
        throw base::OSError("the lock file " + base::repr_text(lock_path) +
                            " of the state is a symbolic link; it is not followed (move it away to start)");
      }
      os_error("cannot open the lock file of the state", lock_path);
    }
    struct stat st{};
    if (::fstat(lock_file.fd, &st) != 0) os_error("cannot open the lock file of the state", lock_path);
    if (const Unfit why = unfit(st, lock_path); why != Unfit::kFit) refuse(path, lock_path, why, st.st_mode);
    if (const int err = try_lock(lock_file.fd); err != 0) {
      // Held by a server of an earlier version, which locks only this file.
      if (err != EWOULDBLOCK) os_error("cannot lock the state", path, err);
      refuse_in_use(path, pid_in(lock_file.fd));
    }
    lock.lock_file_ = std::exchange(lock_file.fd, -1);
    lock.lock_path_ = lock_path;
    lock.remove_lock_file_ = created;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.lock_file_, 0) != 0 ||
        ::pwrite(lock.lock_file_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds all the same; only the message of a refused start
      // by an earlier version misses the process id.
      spdlog::warn("cannot write the process id into {}: {}", base::repr_text(lock_path), std::strerror(errno));
    }
    if (lock.made()) new_state_step("made");
    return lock;
  }
  throw base::OSError("cannot lock the state " + base::repr_text(path) +
                      ": it was replaced again and again while it was being locked");
}

StateLock StateLock::adopt(int fd, const std::string& path) {
  StateLock lock;
  Closing made{fd};
  // The lock keeps a descriptor that can also read the file.
  Closing opened{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st{};
  struct stat named{};
  if (opened.fd < 0 || ::fstat(opened.fd, &named) != 0 || ::fstat(fd, &st) != 0) {
    os_error("cannot lock the new state file", path);
  }
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    throw base::OSError("cannot lock the new state file " + base::repr_text(path) +
                        ": it was replaced while it was being made");
  }
  if (const int err = try_lock(opened.fd); err != 0) os_error("cannot lock the new state file", path, err);
  {
    std::lock_guard guard(held_mutex());
    held_files().emplace(FileKey{st.st_dev, st.st_ino}, std::vector<int>());
  }
  lock.fd_ = std::exchange(opened.fd, -1);
  lock.device_ = st.st_dev;
  lock.inode_ = st.st_ino;
  return lock;
}

bool StateLock::name(const std::string& path) {
  if (::link(temporary_.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    os_error("cannot create the state", path);
  }
  new_state_step("linked");
  // The state has one name before the start goes on.
  if (::unlink(temporary_.c_str()) != 0) os_error("cannot remove the temporary name of the new state", temporary_);
  temporary_.clear();
  new_state_step("unlinked");
  sync_folder(path);
  new_state_step("named");
  return true;
}

StateLock::StateLock(StateLock&& other) noexcept { *this = std::move(other); }

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_file_ = std::exchange(other.lock_file_, -1);
    lock_path_ = std::exchange(other.lock_path_, std::string());
    remove_lock_file_ = std::exchange(other.remove_lock_file_, false);
    device_ = other.device_;
    inode_ = other.inode_;
    temporary_ = std::exchange(other.temporary_, std::string());
  }
  return *this;
}

StateLock::~StateLock() { release(); }

void StateLock::release() {
  if (!temporary_.empty() && fd_ >= 0) {
    // A new state that never got its name goes, with what SQLite made
    // beside it (its database is closed by now).
    struct stat st{};
    if (::fstat(fd_, &st) == 0) remove_same(temporary_, st);
    for (const std::string_view s : kBeside) {
      const std::string file = temporary_ + std::string(s);
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && own(st.st_uid)) remove_same(file, st);
    }
  }
  temporary_.clear();
  if (lock_file_ >= 0 && remove_lock_file_) {
    // The lock file tells only while the lock is held: it goes while it
    // still is (a start that comes next makes its own).
    struct stat st{};
    if (::fstat(lock_file_, &st) == 0) remove_same(lock_path_, st);
  }
  if (fd_ >= 0) {
    std::vector<int> parked;
    {
      std::lock_guard guard(held_mutex());
      if (auto it = held_files().find(FileKey{device_, inode_}); it != held_files().end()) {
        parked = std::move(it->second);
        held_files().erase(it);
      }
    }
    ::close(std::exchange(fd_, -1));
    for (const int fd : parked) ::close(fd);
  }
  if (lock_file_ >= 0) ::close(std::exchange(lock_file_, -1));
  lock_path_.clear();
  remove_lock_file_ = false;
}

void StateLock::exchange_files(StateLock& other) {
  std::swap(fd_, other.fd_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
  std::swap(temporary_, other.temporary_);
}

}  // namespace platform::razud::state_files

namespace platform::razud::testing {
void at_new_state_step(std::function<void(const char* step)> hook) {
  state_files::step_hook() = std::move(hook);
}
}  // namespace platform::razud::testing
