/*
 * Forks a child that enters user and mount namespaces of its own, makes the folder a read-only
 * bind mount there, runs the function and pipes its text back; the reply's first byte says whether
 * the view was set up.
 */
#include "support/read_only_mount.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace test_support {

namespace {

// These are the first byte of the child's reply: kUnavailable when the view failed, kDone when the
// function's text follows.
constexpr char kUnavailable = 'N';
constexpr char kDone = 'Y';

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a namespace of its own in which `folder` is read-only.
bool enter_read_only_view(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // The kernel refuses an unprivileged gid_map until setgroups is denied; each map makes the
  // caller's own id root inside.
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
  if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
  // Making the whole tree private keeps the bind mounts from propagating back to the parent's
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const char* at = folder.c_str();
  if (::mount(at, at, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  return ::mount(nullptr, at, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace

std::optional<std::string> with_read_only(const std::filesystem::path& folder, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Flushing before the fork keeps stdio buffers from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out(1, kUnavailable);
    if (enter_read_only_view(folder, uid, gid)) {
      out[0] = kDone;
      try {
        out += fn();
      } catch (const std::exception& e) {
        out += e.what();
      }
    }
    // The loop writes until the whole reply is out; the _exit that follows skips atexit handlers
    // and destructors copied from the parent.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Reads until end of file, which comes once the child exits and its write end closes; EINTR is
  // retried, and other errors end the read.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An empty reply means the child ended before writing.
  if (got.empty() || got[0] != kDone) return std::nullopt;
  return got.substr(1);
}

}  // namespace test_support
