#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace base::files {

namespace {

std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

constexpr int kAttempts = 10000;

}  // namespace

NewFile create_temporary(const std::string& dir, std::string_view prefix, mode_t mode) {
  NewFile f;
  const std::string stem = dir + "/" + std::string(prefix) + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    f.path = stem + std::to_string(counter().fetch_add(1)) + ".tmp";
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd >= 0) return f;
    f.error = errno;
    if (f.error != EEXIST && f.error != ELOOP) return f;
  }
  return f;
}

std::optional<pid_t> temporary_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  // ".<pid>.<n>"
  if (name.size() < 4 || name.front() != '.') return std::nullopt;
  const std::size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + dot, pid);
  if (ec != std::errc() || end != name.data() + dot || pid <= 0) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end2, ec2] = std::from_chars(name.data() + dot + 1, name.data() + name.size(), n);
  if (ec2 != std::errc() || end2 != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::size_t remove_stale_temporaries(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::optional<pid_t> owner = temporary_owner(e->d_name, prefix);
    if (!owner || *owner == ::getpid()) continue;
    // A process that runs (also one of another user: EPERM) keeps its file.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    if (::unlink((dir + "/" + e->d_name).c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::uint64_t next_temporary_number() { return counter().load(); }

}  // namespace base::files
