/*
 * Decides whether the MCP service needs a bearer token, stores a generated one in a file only the
 * owner can read, and checks request headers against it. access_token returns nothing for a
 * loopback bind and the configured token when it is non-empty. Otherwise it returns a new random
 * token, written to token_file_path and announced on stderr and in the log. bearer_matches
 * compares each Authorization header with whatever token access_token returned.
 */
#include "platform/mcp/access.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/errors.hpp"
#include "platform/mcp/log.hpp"
#include "platform/mcp/origin.hpp"
#include "platform/mcp/sessions.hpp"

namespace platform::mcp {

namespace {

// An empty variable counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// HOME comes first, then the passwd entry, then the current directory.
std::string home() {
  if (auto h = env("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw base::OSError("cannot write the MCP access token to " + path + ": " + what + ": " +
                      std::strerror(err));
}

// Writes `text` to `path` readable by the owner only: a fresh temporary
// beside it (never through a link), then renamed over it.
void write_private(const std::string& path, const std::string& text) {
  // Only the last folder is made, with mode 0700. A missing parent further up makes mkdir fail and
  // the write abort, and an existing folder is accepted whatever its mode.
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make the folder", path, errno);
  }
  // The pid keeps concurrent processes apart. A leftover file with the same name is removed first,
  // because O_EXCL would otherwise fail on it.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + tmp, path, errno);
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write is retried; a zero-length write counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("write failed", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync runs before rename so that the file has its content on disk before it replaces path.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write failed", path, err);
  }
  // rename replaces path in one step, so a reader sees either the old token or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("rename failed", path, err);
  }
}

}  // namespace

std::string token_file_path(int port) {
  if (auto f = env("KORVENDAL_MCP_TOKEN_FILE")) return *f;
  const std::string name = "/mcp-token-" + std::to_string(port);
  if (auto run = env("XDG_RUNTIME_DIR")) return *run + "/korvendal" + name;
  return home() + "/.korvendal" + name;
}

std::optional<std::string> access_token(const std::string& bind_host, int port,
                                        const std::optional<std::string>& configured) {
  std::string h = bind_host;
  // Example: "[::1]" becomes "::1" before the host checks.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A wildcard host gets a token even if is_loopback_host also accepts it.
  if (!is_wildcard_host(h) && is_loopback_host(h)) return std::nullopt;
  // An empty configured token counts as none.
  if (configured && !configured->empty()) return configured;
  std::string token = random_hex(32);
  const std::string path = token_file_path(port);
  write_private(path, token);
  std::cerr << "MCP service on " << bind_host << ":" << port
            << " is reachable from other machines: clients must send the header\n"
            << "  Authorization: Bearer " << token << "\n"
            << std::flush;
  logger()->warn("bound to {}:{}: every request needs 'Authorization: Bearer <token>'; the token is in {}",
                 bind_host, port, path);
  return token;
}

bool bearer_matches(const std::string& authorization, const std::string& token) {
  constexpr std::string_view scheme = "bearer ";
  // The scheme is compared without regard to case, so "Bearer " and "BEARER " both pass.
  if (authorization.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(authorization[i]))) != scheme[i]) return false;
  std::string_view given(authorization);
  given.remove_prefix(scheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
  // Constant time in the token's length: no early exit on a mismatch.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  // The loop always covers the token's full length. A shorter header is padded with zeros, and a
  // length mismatch has already set diff.
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

}  // namespace platform::mcp
