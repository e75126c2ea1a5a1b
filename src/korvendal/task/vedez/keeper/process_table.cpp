#include "korvendal/task/vedez/keeper/process_table.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace korvendal::vedez::proc {

namespace {

// A descriptor closed with the object.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "/proc/<pid>/<leaf>" into `out` (64 bytes are enough).
void proc_path(char* out, pid_t pid, const char* leaf) {
  char digits[24];
  int n = 0;
  for (auto v = static_cast<unsigned long>(pid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::memcpy(out, "/proc/", 6);
  std::size_t at = 6;
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '/';
  const std::size_t leaf_size = std::strlen(leaf);
  std::memcpy(out + at, leaf, leaf_size + 1);
}

ssize_t read_some(int fd, char* buf, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buf, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The next space-separated field of [*at, end) as a signed number.
bool next_number(const char*& at, const char* end, long long& value) {
  while (at < end && *at == ' ') ++at;
  bool negative = false;
  if (at < end && *at == '-') {
    negative = true;
    ++at;
  }
  if (at >= end || *at < '0' || *at > '9') return false;
  unsigned long long v = 0;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) v = v * 10 + static_cast<unsigned>(*at - '0');
  value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

}  // namespace

bool read(pid_t pid, Process& out) {
  char path[64];
  proc_path(path, pid, "stat");
  const Fd f{::open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buf[1024];
  const ssize_t got = read_some(f.fd, buf, sizeof buf);
  if (got <= 0) return false;
  const char* end = buf + got;
  // The command name, in parentheses, may hold anything: the fields after
  // it follow its last closing parenthesis.
  const char* at = end;
  while (at > buf && at[-1] != ')') --at;
  if (at == buf || at + 2 > end) return false;
  ++at;  // the space after ')'
  out.pid = pid;
  out.state = *at++;
  // Fields 4 to 22: parent, group, session, ..., the start.
  long long fields[19];
  for (int i = 0; i < 19; ++i) {
    if (!next_number(at, end, fields[i])) return false;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.group = static_cast<pid_t>(fields[1]);
  out.session = static_cast<pid_t>(fields[2]);
  out.started = static_cast<std::uint64_t>(fields[18]);
  return true;
}

void each(void (*visit)(const Process&, void*), void* context) {
  const Fd dir{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return;
  const pid_t self = ::getpid();
  alignas(8) char buf[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir.fd, buf, sizeof buf);
    if (got <= 0) return;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2),
      // type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buf + at + 16, sizeof length);
      const char* name = buf + at + 19;
      at += length;
      long long pid = 0;
      const char* p = name;
      const char* name_end = name + std::strlen(name);
      if (!next_number(p, name_end, pid) || p != name_end || pid <= 0 || pid == self) continue;
      Process process;
      if (read(static_cast<pid_t>(pid), process)) visit(process, context);
    }
  }
}

bool continue_if_stopped(const Process& p) {
  return p.state == 'T' && ::kill(p.pid, SIGCONT) == 0;
}

bool environment_has(pid_t pid, std::string_view entry, bool prefix) {
  char path[64];
  proc_path(path, pid, "environ");
  const Fd f{::open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  // Entries end with a NUL; `matched` counts the bytes of the current entry
  // that agree with `entry`, -1 once one differs.
  long matched = 0;
  const long whole = static_cast<long>(entry.size());
  char buf[4096];
  for (ssize_t got; (got = read_some(f.fd, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buf[i];
      if (c == '\0') {
        if (matched == whole) return true;
        matched = 0;
      } else if (matched >= 0 && matched < whole && c == entry[static_cast<std::size_t>(matched)]) {
        if (++matched == whole && prefix) return true;
      } else {
        matched = -1;
      }
    }
  }
  return matched == whole;
}

}  // namespace korvendal::vedez::proc
