#include "support/test_environment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

extern char** environ;

namespace test_support {

namespace {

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
    ::setenv("HOME", kvtest::test_home().c_str(), 1);
    ::setenv("RAZUD_HOST", "127.0.0.1", 1);
    ::setenv("RAZUD_PORT", std::to_string(refusing_port()).c_str(), 1);
    return true;
  }();
  (void)entered;
}

}  // namespace test_support
