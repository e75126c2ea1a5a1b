#include "korvendal/task/razud/lib/file_store.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/kind_words.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"

namespace korvendal::registry {

namespace {

std::mutex hook_mutex;
std::optional<std::size_t> fail_after;

std::optional<std::size_t> write_limit() {
  std::lock_guard lock(hook_mutex);
  return fail_after;
}

// The file's absolute name, for messages.
std::string shown_path() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) {
    std::string dir(buf);
    return dir == "/" ? "/parameters.pkl" : dir + "/" + PARAMETER_FILE;
  }
  return PARAMETER_FILE;
}

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

[[noreturn]] void raise_os(int err, const std::string& message) {
  switch (err) {
    case EACCES:
    case EPERM:
      throw base::PermissionError(message);
    case ENOENT:
      throw base::FileNotFoundError(message);
    case EISDIR:
      throw base::IsADirectoryError(message);
    case EEXIST:
      throw base::FileExistsError(message);
    default:
      throw base::OSError(message);
  }
}

// Whether `uid` is this user's or root's.
bool own(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether a folder others may write (group or everyone, a shared 1777 one
// included), or that another user owns.
bool open_folder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return !own(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Refuses an entry (the file, a link under its name, or the file a link of
// ours names) that another user owns in a folder others can write: such an
// entry could have been planted there to feed the experiments another
// user's parameters, or to make the next write land wherever its link
// points. The same rule that the configuration search applies to vedez.ini
// and uv.lock; here the file is the store itself, so it is an error
// (nothing is read or written) rather than a file passed over.
void refuse_planted() {
  struct stat st {};
  if (::lstat(PARAMETER_FILE, &st) != 0) return;
  const auto refuse = [](const std::string& what) {
    throw base::PermissionError("parameter file '" + shown_path() + "' " + what +
                                "; it was not used and nothing was read or written");
  };
  if (!own(st.st_uid) && open_folder(".")) {
    refuse(S_ISLNK(st.st_mode) ? "is a symbolic link owned by another user in a folder others can write"
                               : "is owned by another user in a folder others can write");
  }
  if (!S_ISLNK(st.st_mode)) return;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(PARAMETER_FILE, buf, sizeof buf - 1);
  if (n <= 0) return;
  const std::string target(buf, static_cast<std::size_t>(n));
  const std::size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat named {};
  if (::lstat(target.c_str(), &named) == 0 && !own(named.st_uid) && open_folder(dir)) {
    refuse("links to " + base::repr_text(target) +
           ", which is owned by another user in a folder others can write");
  }
}

// The file's bytes, read whole.
struct RawFile {
  enum Status { Missing, Ok, Failed } status = Missing;
  int err = 0;  // errno when Failed
};

// Reads the file into `bytes` (a buffer kept between calls, so its memory is
// reused).
RawFile read_raw(std::string& bytes) {
  RawFile r;
  bytes.clear();
  refuse_planted();
  int fd = ::open(PARAMETER_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) r = {RawFile::Failed, errno};
    return r;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else {
    std::size_t got = 0;
    bytes.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    for (;;) {
      if (got == bytes.size()) bytes.resize(got + 65536);
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (err) return {RawFile::Failed, err};
  r.status = RawFile::Ok;
  return r;
}

// The mapping in the bytes, or why there is none.
std::optional<std::string> decode(const std::string& bytes, base::Value& out) {
  try {
    out = pickle::loads(bytes);
  } catch (const base::Error& e) {
    return e.message();
  }
  if (!out.is_dict()) return "it holds " + base::kind_in_words(out) + ", not a mapping";
  return std::nullopt;
}

std::string& buffer_in() {
  static thread_local std::string b;
  return b;
}

std::string& buffer_out() {
  static thread_local std::string b;
  return b;
}

// The stored mapping for a query or an export: empty when the file is
// missing, empty with a warning when it cannot be read.
base::Value read_for_lookup() {
  std::string& bytes = buffer_in();
  const RawFile raw = read_raw(bytes);
  base::Value data;
  std::optional<std::string> problem;
  if (raw.status == RawFile::Failed) {
    problem = errno_text(raw.err);
  } else if (raw.status == RawFile::Ok) {
    problem = decode(bytes, data);
    if (!problem) return data;
  }
  if (problem) {
    spdlog::warn("parameter file '{}' cannot be read ({}); it counts as empty", shown_path(),
                 *problem);
  }
  return base::Value(base::Dict());
}

[[noreturn]] void raise_unreadable(int err, const std::string& reason) {
  const std::string message = "parameter file '" + shown_path() + "' cannot be read (" + reason +
                              "); it was left unchanged and nothing was written";
  if (err) raise_os(err, message);
  throw pickle::DecodeError(message);
}

// Where the bytes go: the file itself, or the file a symbolic link names.
std::string write_target() {
  refuse_planted();
  struct stat st {};
  if (::lstat(PARAMETER_FILE, &st) != 0 || !S_ISLNK(st.st_mode)) return PARAMETER_FILE;
  char buf[PATH_MAX];
  if (::realpath(PARAMETER_FILE, buf)) return buf;
  ssize_t n = ::readlink(PARAMETER_FILE, buf, sizeof buf - 1);
  if (n <= 0) return PARAMETER_FILE;
  return std::string(buf, static_cast<std::size_t>(n));  // a dangling link: create its target
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr const char* kTemporaryPrefix = ".parameters.pkl";

// Writers of the parameter file take turns: threads of this process on a
// mutex, processes on an exclusive flock of the file's folder (the folder,
// since no lock file may be added, and the file itself is replaced by each
// write). Readers need no lock: the rename that ends a write is atomic.
class WriteLock {
 public:
  explicit WriteLock(const std::string& dir) : guard_(process_mutex()) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      raise_os(err, "cannot lock the folder of parameter file '" + shown_path() + "': " +
                        errno_text(err));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      raise_os(err, "cannot lock the folder of parameter file '" + shown_path() + "': " +
                        errno_text(err));
    }
  }
  ~WriteLock() { ::close(fd_); }  // closing releases the lock
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  static std::mutex& process_mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Writes the encoded mapping whole (the caller holds the WriteLock of `dir`):
// a new temporary file in the target's folder, synced, renamed over the
// target. A failed write removes its temporary at once; those of writers
// that were killed are removed here.
void write_bytes(const std::string& bytes, const std::string& target, const std::string& dir) {
  auto fail = [&](int err, const std::string& tmp) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    raise_os(err, "cannot write parameter file '" + shown_path() + "': " + errno_text(err));
  };
  base::files::remove_stale_temporaries(dir, kTemporaryPrefix);

  base::files::NewFile tmp = base::files::create_temporary(dir, kTemporaryPrefix, 0666);
  if (tmp.fd < 0) fail(tmp.error ? tmp.error : EEXIST, "");
  const int fd = tmp.fd;

  // The new file keeps the old one's permissions.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

  // The test hook cuts the write short, as a full disk would.
  std::size_t allowed = bytes.size();
  const std::optional<std::size_t> limit = write_limit();
  const bool cut_short = limit && *limit < bytes.size();
  if (cut_short) allowed = *limit;
  std::size_t done = 0;
  while (done < allowed) {
    ssize_t n = ::write(fd, bytes.data() + done, allowed - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err, tmp.path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (cut_short) {
    ::close(fd);
    fail(ENOSPC, tmp.path);
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, tmp.path);
  }
  if (::close(fd) != 0) fail(errno, tmp.path);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail(errno, tmp.path);
}

// Where a write goes: the target and its folder.
struct Destination {
  std::string target = write_target();
  std::string dir = directory_of(target);
};

// Encodes and writes a whole mapping (a value that cannot be stored fails
// before any I/O).
void write_mapping(const base::Value& mapping, const Destination& to) {
  std::string& bytes = buffer_out();
  bytes.clear();
  pickle::dumps_to(bytes, mapping);
  write_bytes(bytes, to.target, to.dir);
}

// Applies a change to the stored mapping and writes the file. The entries
// that stay are copied as they are stored when the file allows it; else the
// mapping is decoded, changed and encoded whole.
void change(const base::Dict& updates, const std::optional<std::string>& remove) {
  const Destination to;
  const WriteLock lock(to.dir);
  std::string& bytes = buffer_in();
  const RawFile raw = read_raw(bytes);
  if (raw.status == RawFile::Failed) raise_unreadable(raw.err, errno_text(raw.err));
  if (raw.status == RawFile::Ok) {
    std::string& out = buffer_out();
    if (pickle::edit_mapping(bytes, updates, remove, out)) return write_bytes(out, to.target, to.dir);
  }
  base::Value data{base::Dict()};
  if (raw.status == RawFile::Ok) {
    if (auto problem = decode(bytes, data)) raise_unreadable(0, *problem);
  }
  base::Dict& d = data.as_dict();
  for (const auto& [key, value] : updates) d.set(key, value);
  if (remove) d.erase(base::Value(*remove));
  write_mapping(data, to);
}

}  // namespace

base::Value _query_config(const base::Value& name, const base::Value& default_value) {
  base::Value data = read_for_lookup();
  const base::Value* found = data.as_dict().find(name);
  return found ? *found : default_value;
}

base::Value _update_config(const base::Value& updates) {
  if (!updates.is_dict()) {
    throw base::AttributeError("'" + updates.type_name() + "' object has no attribute 'items'");
  }
  change(updates.as_dict(), std::nullopt);
  return {};
}

base::Value _delete_config(const base::Value& name) {
  if (name.is_text()) {
    change(base::Dict(), name.as_text());
    return {};
  }
  // A key of another kind: decode, remove, encode.
  const Destination to;
  const WriteLock lock(to.dir);
  std::string& bytes = buffer_in();
  const RawFile raw = read_raw(bytes);
  if (raw.status == RawFile::Failed) raise_unreadable(raw.err, errno_text(raw.err));
  base::Value data{base::Dict()};
  if (raw.status == RawFile::Ok) {
    if (auto problem = decode(bytes, data)) raise_unreadable(0, *problem);
  }
  data.as_dict().erase(name);
  write_mapping(data, to);
  return {};
}

base::Value _export_config() { return read_for_lookup(); }

base::Value _clear_config() {
  const Destination to;
  const WriteLock lock(to.dir);
  write_mapping(base::Value(base::Dict()), to);
  return {};
}

namespace testing {
void fail_writes_after(std::optional<std::size_t> bytes) {
  std::lock_guard lock(hook_mutex);
  fail_after = bytes;
}
}  // namespace testing

}  // namespace korvendal::registry
