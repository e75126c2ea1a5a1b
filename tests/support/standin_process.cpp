/*
 * Runs the build's razud-standin as a child process on a free loopback port, optionally on a chip
 * file changed by a JSON merge patch, and stops it afterwards. SetUp picks the port, forks and
 * execs the binary, and polls until the port accepts connections. Then it sets PATH, RAZUD_HOST,
 * RAZUD_PORT and VEDEZ_API through env_. TearDown stops the child and deletes any patched chip
 * file.
 */
#include "support/standin_process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/stop_server.hpp"

namespace test_support {

namespace {

// Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
// closing the socket frees it for the child to bind.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

void StandinProcess::SetUp() {
  port_ = free_port();
  const std::string bin = std::string(KORVENDAL_BINARY_DIR) + "/bin";
  std::string chip = std::string(KORVENDAL_SOURCE_DIR) + "/" + chip_;
  if (!chip_patch_.empty()) {
    std::ifstream in(chip);
    nlohmann::ordered_json tree = nlohmann::ordered_json::parse(in);
    tree.merge_patch(nlohmann::ordered_json::parse(chip_patch_));
    char path[] = "/tmp/kv-chip-XXXXXX.json";
    // The suffix length 5 keeps ".json" and fills in only the six X's.
    const int fd = ::mkstemps(path, 5);
    if (fd >= 0) ::close(fd);
    patched_chip_ = chip = path;
    std::ofstream(chip) << tree.dump();
  }
  const std::string port = std::to_string(port_);
  pid_ = ::fork();
  // The child's branch: execl replaces the process, so _exit(127) runs only when the exec fails.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the tests
    // (A fixed noise seed: the tests' records are the same at every run.)
    ::execl((bin + "/razud-standin").c_str(), "razud-standin", "--port", port.c_str(), "--chip", chip.c_str(),
            "--seed", "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to a minute for a start on a busy machine.
  for (int i = 0; i < 2400 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const char* path = std::getenv("PATH");
  // The build's bin goes first, so its vedez is found before any other on PATH.
  env_.set("PATH", bin + ":" + (path ? path : ""));
  env_.set("RAZUD_HOST", "127.0.0.1");
  env_.set("RAZUD_PORT", port);
  env_.set("VEDEZ_API", api_);
}

void StandinProcess::TearDown() {
  kvtest::stop_server(pid_, "razud-standin");
  // patched_chip_ is set only when a patch was given, so only that temporary file is deleted.
  if (!patched_chip_.empty()) ::unlink(patched_chip_.c_str());
}

}  // namespace test_support
