#include "platform/mcp/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/mcp/log.hpp"
#include "platform/mcp/server.hpp"
#include "platform/mcp/stdio_transport.hpp"

namespace platform::mcp {

namespace {

struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};

// Written to the handler's pipe, as a signal's number is, for the end of a
// stdio program's input (no signal has the number 0).
constexpr unsigned char kEndOfInputByte = 0;

std::string name_of(int sig) {
  for (const auto& s : kSignals) {
    if (s.number == sig) return s.name;
  }
  return "signal " + std::to_string(sig);
}

[[noreturn]] void raise_os_error(const std::string& what) {
  throw base::OSError("cannot stop the servers on signals: " + what + ": " + std::strerror(errno));
}

// The handler's pipe, made once and kept for the process's life, so that a
// handler running while a StopOnSignals ends still writes to it.
std::atomic<int> g_signal_read{-1};
std::atomic<int> g_signal_write{-1};
// A signal came and its stop is under way.
std::atomic<bool> g_stopping{false};
// A StopOnSignals lives.
std::atomic<bool> g_live{false};
// Its stop is under way (`stopping`).
std::atomic<bool> g_stop_begun{false};

void make_signal_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) raise_os_error("no pipe");
    g_signal_read = fds[0];
    g_signal_write = fds[1];
  });
}

void on_signal(int sig) {
  const int saved = errno;
  if (g_stopping.exchange(true)) {
    // The second signal: its default action, once this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  } else {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_write.load(), &byte, 1);
  }
  errno = saved;
}

// The servers that run, and the reason they stop with once a signal came.
struct Running {
  std::mutex mu;
  std::vector<Server*> servers;
  std::optional<std::string> stopping;
};

Running& running() {
  static Running r;
  return r;
}

void stop_all(const std::string& reason) {
  logger()->info("{}", reason);
  Running& r = running();
  std::lock_guard lock(r.mu);
  r.stopping = reason;
  for (Server* server : r.servers) server->stop_now(reason);
}

}  // namespace

struct StopOnSignals::Impl {
  std::function<void()> first;
  // Cancelled as the servers stop, for the waits of the program outside its
  // calls.
  base::CancelSource program_stop;
  std::optional<base::ProgramStopScope> program_stop_scope;
  int quit_fd = -1;
  std::atomic<int> stopped_by{0};
  struct sigaction old[std::size(kSignals)] = {};
  std::jthread thread;

  void watch() {
    pollfd fds[2] = {{g_signal_read.load(), POLLIN, 0}, {quit_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logger()->error("the stop on signals ends: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      unsigned char byte = 0;
      if (fds[0].revents != 0 && ::read(fds[0].fd, &byte, 1) == 1) {
        std::string reason = kEndOfInputStop;
        if (byte != kEndOfInputByte) {
          stopped_by = byte;
          reason = "the server is stopping on " + name_of(byte);
        }
        // No call begins its work while what runs first ends the runs and
        // the calls whose runs end answer: the stop is known before then.
        g_stop_begun = true;
        if (first) first();
        // The calls are cancelled as the stop's before the program's stop
        // reaches what they wait for, so that each is answered as the stop's.
        stop_all(reason);
        program_stop.cancel(reason);
      }
    }
  }
};

StopOnSignals::StopOnSignals(std::function<void()> first) : impl_(std::make_unique<Impl>()) {
  impl_->first = std::move(first);
  if (g_live.exchange(true)) throw base::RuntimeError("another StopOnSignals is in use");
  try {
    make_signal_pipe();
    unsigned char stale[64];
    while (::read(g_signal_read.load(), stale, sizeof stale) > 0) {
    }
    impl_->program_stop_scope.emplace(impl_->program_stop.token());
    impl_->quit_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->quit_fd < 0) raise_os_error("no event descriptor");
    try {
      impl_->thread = std::jthread([impl = impl_.get()] { impl->watch(); });
    } catch (const std::system_error& e) {
      throw base::OSError(std::string("cannot stop the servers on signals: no thread: ") + e.what());
    }
  } catch (...) {
    if (impl_->quit_fd >= 0) ::close(impl_->quit_fd);
    impl_->program_stop_scope.reset();
    g_live = false;
    throw;
  }
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i].number, &act, &impl_->old[i]);
  }
}

StopOnSignals::~StopOnSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i].number, &impl_->old[i], nullptr);
  (void)!::eventfd_write(impl_->quit_fd, 1);
  impl_->thread.join();
  ::close(impl_->quit_fd);
  impl_->program_stop_scope.reset();
  {
    Running& r = running();
    std::lock_guard lock(r.mu);
    r.stopping.reset();
  }
  g_stopping = false;
  g_stop_begun = false;
  g_live = false;
}

int StopOnSignals::signal() const { return impl_->stopped_by.load(); }

bool stopping() { return g_stop_begun.load(); }

namespace detail {

bool stop_at_end_of_input() {
  if (!g_live.load()) return false;
  return ::write(g_signal_write.load(), &kEndOfInputByte, 1) == 1;
}

RunningServer::RunningServer(Server& server) : server_(server) {
  Running& r = running();
  std::lock_guard lock(r.mu);
  r.servers.push_back(&server_);
  if (r.stopping) server_.stop_now(*r.stopping);
}

RunningServer::~RunningServer() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  r.servers.erase(std::find(r.servers.begin(), r.servers.end(), &server_));
}

}  // namespace detail

}  // namespace platform::mcp
