#include "support/test_environment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace test_support {

namespace {

namespace fs = std::filesystem;

// The HOME, made and set before the first lookup of the default
// configuration path, and removed with everything in it by the destructor of
// the static that holds it (so that the removal never runs after the path is
// gone), in the process that made it only: a forked child that exits
// normally leaves it to its parent.
class TempHome {
 public:
  TempHome() : owner_(::getpid()) {
    std::string templ = (fs::temp_directory_path() / "kv-config-home-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error("the tests' environment: cannot make a HOME in " + fs::temp_directory_path().string() +
                               ": " + std::strerror(errno));
    }
    path_ = fs::canonical(templ).string();
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t owner_;
};

// Whether the variable `name` is one the tests drop.
bool dropped(std::string_view name) {
  if (name == "YAML_MCP_PATH" || name == "XDG_RUNTIME_DIR") return true;
  if (name.starts_with("RAZUD_") || name.starts_with("VEDEZ_")) return true;
  return name.starts_with("KORVENDAL_") &&
         std::find(kTestsOwnVariables.begin(), kTestsOwnVariables.end(), name) == kTestsOwnVariables.end();
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("the tests' environment: cannot hold a refusing port: ") + what + ": " +
                           std::strerror(errno));
}

int bind_refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Bound without SO_REUSEADDR and never listening: nobody else can bind the
  // port, and a connection finds no listener.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

const std::string& own_home() {
  static const TempHome home;
  return home.path();
}

int refusing_port() {
  static const int port = bind_refusing_port();
  return port;
}

void enter_test_environment() {
  static const bool entered = [] {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (dropped(name)) names.emplace_back(name);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
    ::setenv("HOME", own_home().c_str(), 1);
    ::setenv("RAZUD_HOST", "127.0.0.1", 1);
    ::setenv("RAZUD_PORT", std::to_string(refusing_port()).c_str(), 1);
    return true;
  }();
  (void)entered;
}

}  // namespace test_support
