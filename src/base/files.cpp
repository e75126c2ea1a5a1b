#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>

namespace base::files {

namespace {

std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

constexpr int kAttempts = 10000;

// The number that `text` is when it is written as std::to_string writes
// one (decimal digits, no sign, no leading zero), and nothing otherwise.
std::optional<std::uint64_t> written_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One more than the largest process id the system gives (its pid_max;
// the kernel's own limit when that cannot be read).
std::uint64_t pid_limit() {
  constexpr std::uint64_t kKernelLimit = std::uint64_t{1} << 22;
  static const std::uint64_t limit = [] {
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::uint64_t n = 0;
    return in >> n && n > 1 && n <= kKernelLimit ? n : kKernelLimit;
  }();
  return limit;
}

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
  // ".<pid>.<n>", each number as create_temporary writes it.
  if (name.size() < 4 || name.front() != '.') return std::nullopt;
  const std::size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> pid = written_number(name.substr(1, dot - 1));
  if (!pid || *pid == 0 || *pid >= pid_limit()) return std::nullopt;
  if (!written_number(name.substr(dot + 1))) return std::nullopt;
  return static_cast<pid_t>(*pid);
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
