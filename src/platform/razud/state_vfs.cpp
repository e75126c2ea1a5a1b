#include "platform/razud/state_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace platform::razud::state_vfs {

namespace {

using state_files::Unfit;

// ---- Counted syncs and failures on demand ------------------------------

std::atomic<std::uint64_t> synced{0};
std::mutex fault_mutex;
std::optional<testing::WriteFault> fault;

bool take_fault(bool sync) {
  std::lock_guard lock(fault_mutex);
  if (!fault || fault->fail_sync != sync) return false;
  fault.reset();
  return true;
}

// ---- Files checked as they are opened -----------------------------------

// A file that the layer is opening on this thread: the default layer's
// open of exactly that name is checked on its descriptor.
struct Opening {
  const char* name;
  bool opened = false;
  dev_t device = 0;
  ino_t inode = 0;
  Unfit why = Unfit::kFit;
  mode_t type = 0;
};
thread_local Opening* opening = nullptr;
thread_local std::optional<Refused> refused;

using OpenCall = int (*)(const char*, int, int);
OpenCall system_open = nullptr;  // the default layer's own

// The default layer's `open`, as this layer has it.
int checked_open(const char* path, int flags, int mode) {
  Opening* const o = opening;
  if (!o || !path || std::strcmp(path, o->name) != 0) return system_open(path, flags, mode);
  // Not through a link, and without waiting for the writer of a FIFO.
  const int fd = system_open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    if (errno == ELOOP) o->why = Unfit::kLink;
    return fd;
  }
  struct stat st{};
  const Unfit why = ::fstat(fd, &st) != 0 ? Unfit::kNotRegular : state_files::unfit(st, path);
  if (why != Unfit::kFit) {
    // A file of another's is closed unread (none of the database's locks
    // are on it, so none are dropped).
    ::close(fd);
    o->why = why;
    o->type = st.st_mode;
    errno = EPERM;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *o = Opening{o->name, true, st.st_dev, st.st_ino};
  return fd;
}

// Runs `open` (an open by the default layer) with the opens of `name`
// checked; the refusal, if any, is kept for take_refused().
template <class Open>
int checking(const char* name, const char* database, Opening& check, Open open) {
  check.name = name;
  Opening* const outer = std::exchange(opening, name ? &check : nullptr);
  const int rc = open();
  opening = outer;
  if (check.why != Unfit::kFit) refused = Refused{name, database ? database : "", check.why, check.type};
  return rc;
}

// ---- A file ------------------------------------------------------------

// A write-ahead log's frame is written as its 24-byte header and then its
// page, two writes at adjacent offsets that the database always makes one
// right after the other. The layer holds the header back and writes it with
// its page in one system call (half the writes of a commit). Anything else
// done to the file first writes what is held, so a read, a size, a sync or
// a close sees every write made; and a commit ends with a page, so nothing
// is ever held once a change is acknowledged or made visible to readers.
constexpr int kFrameHeader = 24;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;   // as opened (valid until closed); null for a temporary
  bool log;           // a write-ahead log
  bool checked;       // opened by name and checked: device and inode known
  dev_t device;
  ino_t inode;
  int held;           // bytes of a frame header held back (0: none)
  sqlite3_int64 held_at;
  unsigned char header[kFrameHeader];
};

sqlite3_vfs* real_vfs = nullptr;

File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return file_of(f)->real; }

// Writes the held header, if any.
int settle(sqlite3_file* f) {
  File* file = file_of(f);
  if (!file->held) return SQLITE_OK;
  const int n = std::exchange(file->held, 0);
  return file->real->pMethods->xWrite(file->real, file->header, n, file->held_at);
}

int f_close(sqlite3_file* f) {
  const int settled = settle(f);
  const int rc = real_of(f)->pMethods->xClose(real_of(f));
  return settled != SQLITE_OK ? settled : rc;
}
int f_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int f_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  File* file = file_of(f);
  if (take_fault(false)) {
    file->held = 0;
    return SQLITE_FULL;
  }
  if (file->held && off == file->held_at + file->held) {
    // The page of the held header: both in one write.
    thread_local std::vector<unsigned char> frame;
    const int held = std::exchange(file->held, 0);
    frame.resize(static_cast<std::size_t>(held + n));
    std::memcpy(frame.data(), file->header, static_cast<std::size_t>(held));
    std::memcpy(frame.data() + held, buf, static_cast<std::size_t>(n));
    return file->real->pMethods->xWrite(file->real, frame.data(), held + n, file->held_at);
  }
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  if (file->log && n == kFrameHeader) {
    std::memcpy(file->header, buf, kFrameHeader);
    file->held = kFrameHeader;
    file->held_at = off;
    return SQLITE_OK;
  }
  return file->real->pMethods->xWrite(file->real, buf, n, off);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int f_sync(sqlite3_file* f, int flags) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  ++synced;
  if (take_fault(true)) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int f_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int f_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int f_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int f_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int f_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  // The shared memory is opened (by the database's name and "-shm") at
  // its first mapping.
  const File* file = file_of(f);
  const std::string shm = file->name ? std::string(file->name) + "-shm" : std::string();
  Opening check{};
  return checking(file->name ? shm.c_str() : nullptr, file->name, check, [&] {
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
  });
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int f_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods file_methods = {
    3,        f_close,  f_read,   f_write,     f_truncate,    f_sync,      f_size,
    f_lock,   f_unlock, f_reserved, f_control, f_sector,      f_device,    f_shm_map,
    f_shm_lock, f_shm_barrier, f_shm_unmap, f_fetch, f_unfetch};

// The name of the database of the file `name` opened with `flags`, when
// the database gave it one that says so.
const char* database_of(sqlite3_filename name, int flags) {
  if (!name) return nullptr;
  if (flags & SQLITE_OPEN_MAIN_DB) return name;
  if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) return sqlite3_filename_database(name);
  return nullptr;
}

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->name = name;
  file->log = (flags & SQLITE_OPEN_WAL) != 0;
  file->held = 0;
  file->held_at = 0;
  Opening check{};
  const int rc = checking(name, database_of(name, flags), check,
                          [&] { return real_vfs->xOpen(real_vfs, name, file->real, flags, out); });
  file->checked = check.opened;
  file->device = check.device;
  file->inode = check.inode;
  f->pMethods = file->real->pMethods ? &file_methods : nullptr;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync) { return real_vfs->xDelete(real_vfs, name, sync); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int v_full(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { real_vfs->xDlClose(real_vfs, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int v_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int v_error(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

constexpr const char* kVfsName = "razud-store";

}  // namespace

const char* name() {
  static std::once_flag once;
  static sqlite3_vfs vfs{};
  static bool checks = false;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    // Opens by the default layer go through checked_open, which passes
    // every one unchanged but those of the files this layer opens.
    if (real_vfs->iVersion >= 3 && real_vfs->xGetSystemCall && real_vfs->xSetSystemCall) {
      system_open = reinterpret_cast<OpenCall>(real_vfs->xGetSystemCall(real_vfs, "open"));
      checks = system_open &&
               real_vfs->xSetSystemCall(real_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(checked_open)) ==
                   SQLITE_OK;
    }
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full;
    vfs.xDlOpen = v_dlopen;
    vfs.xDlError = v_dlerror;
    vfs.xDlSym = v_dlsym;
    vfs.xDlClose = v_dlclose;
    vfs.xRandomness = v_random;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_time;
    vfs.xGetLastError = v_error;
    vfs.xCurrentTimeInt64 = v_time64;
    sqlite3_vfs_register(&vfs, 0);
  });
  if (!checks) {
    throw base::RuntimeError("the state's files cannot be checked as they are opened: SQLite's file layer '" +
                             std::string(real_vfs->zName) + "' does not let its open be replaced");
  }
  return kVfsName;
}

std::optional<Refused> take_refused() { return std::exchange(refused, std::nullopt); }

std::optional<std::pair<dev_t, ino_t>> database_file(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f ||
      f->pMethods != &file_methods) {
    return std::nullopt;
  }
  const File* file = file_of(f);
  if (!file->checked) return std::nullopt;
  return std::make_pair(file->device, file->inode);
}

}  // namespace platform::razud::state_vfs

namespace platform::razud::testing {
void fail_next_write(std::optional<WriteFault> f) {
  std::lock_guard lock(state_vfs::fault_mutex);
  state_vfs::fault = f;
}
std::uint64_t synced_writes() { return state_vfs::synced.load(); }
}  // namespace platform::razud::testing
