#include "korvendal/task/vedez/app/program.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/cli.hpp"

namespace korvendal::vedez::app {

namespace {

std::string stopped_by(int sig) { return "the workflow run was stopped by signal " + std::to_string(sig); }

// Turns SIGTERM and SIGINT (blocked in every thread of the process) into a
// cancellation of `cancel`, from its own thread, until `finish`. The signals
// come through a signal descriptor and the end through an event descriptor,
// so that the thread ends as soon as the run does.
class StopWatcher {
 public:
  StopWatcher(const sigset_t& signals, base::CancelSource& cancel) : signals_(signals), cancel_(cancel) {
    signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
    done_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ >= 0 && done_fd_ >= 0) {
      thread_ = std::thread([this] { watch_descriptors(); });
    } else {
      thread_ = std::thread([this] { watch_by_ticks(); });
    }
  }
  ~StopWatcher() { finish(); }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  void finish() {
    if (!thread_.joinable()) return;
    done_ = true;
    if (done_fd_ >= 0) ::eventfd_write(done_fd_, 1);
    thread_.join();
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (done_fd_ >= 0) ::close(done_fd_);
  }

 private:
  void watch_descriptors() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {done_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        watch_by_ticks();
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (fds[0].revents != 0 && ::read(signal_fd_, &info, sizeof info) == sizeof info) {
        cancel_.cancel(stopped_by(static_cast<int>(info.ssi_signo)));
      }
    }
  }

  // Without the descriptors: waits for the signals in short turns.
  void watch_by_ticks() {
    const timespec tick{0, 100'000'000};
    while (!done_) {
      const int sig = ::sigtimedwait(&signals_, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) cancel_.cancel(stopped_by(sig));
    }
  }

  sigset_t signals_;
  base::CancelSource& cancel_;
  int signal_fd_ = -1;
  int done_fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv, const std::function<void()>& install) {
  korvendal::logging::init_default();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  base::CancelSource cancel;
  StopWatcher watcher(stop_signals, cancel);
  int code;
  {
    base::CancelScope scope(cancel.token());
    load_package();
    if (install) install();
    code = platform::vedez::cli::main(std::vector<std::string>(argv + 1, argv + argc));
  }
  watcher.finish();
  return code;
}

}  // namespace korvendal::vedez::app
