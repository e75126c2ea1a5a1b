// razud-standin given a host name listens on every address the name gives,
// as its clients may reach it at any of them. The name is looked up in a
// hosts file of the test's own (Debian's usual one, where localhost is
// both 127.0.0.1 and ::1), bound over /etc/hosts in a user and mount
// namespace that the stand-in alone runs in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link_reader.hpp"
#include "standin_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using razud_test::LinkReader;
using razud_test::StandinProcess;

constexpr const char* kDebianHosts =
    "127.0.0.1\tlocalhost\n"
    "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
    "ff02::1\t\tip6-allnodes\n";

// Runs what follows it with `hosts` in the place of /etc/hosts.
std::vector<std::string> with_hosts(const std::string& hosts) {
  return {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount --bind '" + hosts + "' /etc/hosts && exec \"$@\"",
          "sh"};
}

bool namespaces_allowed() {
  return test_support::run_program({"/usr/bin/unshare", "-rm", "/bin/true"}).exit_code == 0;
}

// A link to the loopback address of `family` at `port`, or -1.
int open_loopback(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof v4;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether this machine has an IPv6 loopback address to listen on.
bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Every address of the name is listened on, at one port, and the log names
// them; a client at either is served. One of them taken by another program
// ends the start, naming it: the server does not serve on the others alone.
TEST(Standin, AHostNameIsListenedOnAtEveryAddressItGives) {
  if (!namespaces_allowed()) GTEST_SKIP() << "this system allows no user and mount namespaces";
  if (!ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  const test_support::TempDir dir;
  const std::string hosts = dir.write("hosts", kDebianHosts).string();
  const std::string log = dir.str() + "/log";
  int port = 0;
  {
    StandinProcess server(
        {"--host", "localhost", "--port", "0"},
        [&log] {
          const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          ::dup2(fd, 2);
        },
        with_hosts(hosts));
    port = server.port();
    for (const int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
      const int fd = open_loopback(family, port);
      ASSERT_GE(fd, 0);
      const std::string ask = "{\"id\":1,\"method\":\"query\",\"args\":[\".\"]}\n";
      ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
      EXPECT_EQ(LinkReader(fd).next(), "{\"id\":1,\"result\":{}}");
      ::close(fd);
    }
    // The log's line comes once it serves, the addresses in the order the
    // lookup gave them.
    std::string text;
    for (int attempt = 0; attempt < 3000 && text.find("noise seed") == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = read_file(log);
    }
    const auto serving = [&](const std::string& first, const std::string& second) {
      std::string line = "serving on ";
      line.append(first).append(":").append(std::to_string(port));
      line.append(" and ").append(second).append(":").append(std::to_string(port));
      line.append(" (localhost), noise seed");
      return text.find(line) != std::string::npos;
    };
    EXPECT_TRUE(serving("[::1]", "127.0.0.1") || serving("127.0.0.1", "[::1]")) << text;
  }
  // Its port on 127.0.0.1 held by another program (the links of a moment
  // ago may still wait out their end there).
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  std::vector<std::string> argv = with_hosts(hosts);
  argv.insert(argv.end(), {test_support::built_program("razud-standin"), "--host", "localhost", "--port",
                           std::to_string(port)});
  const test_support::ProgramResult r = test_support::run_program(argv);
  ::close(taken);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot listen on localhost:" + std::to_string(port) + " at 127.0.0.1:" + std::to_string(port) +
                       ": Address already in use"),
            std::string::npos)
      << r.err;
}

// "::" serves clients of both families, whatever the system's default for
// IPv6 sockets: 127.0.0.1 (the clients' default host) and ::1 alike.
TEST(Standin, TheIpv6AnyAddressServesIpv4ClientsToo) {
  if (!ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  StandinProcess server({"--host", "::", "--port", "0"});
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
    const int fd = open_loopback(family, server.port());
    ASSERT_GE(fd, 0);
    const std::string ask = "{\"id\":1,\"method\":\"query\",\"args\":[\".\"]}\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    EXPECT_EQ(LinkReader(fd).next(), "{\"id\":1,\"result\":{}}");
    ::close(fd);
  }
}
