// vedez: runs workflow files (`vedez run FILE [-p] [key=value...]`); see
// platform/vedez/cli.hpp for the options.
//
// SIGTERM and SIGINT cancel the run instead of ending the process at once: a
// measurement task in progress stops before its next point and ends
// cancelled on the measurement server, then the program ends with its error.
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/cli.hpp"

int main(int argc, char** argv) {
  korvendal::logging::init_default();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  base::CancelSource cancel;
  std::atomic<bool> done{false};
  std::jthread watcher([&] {
    const timespec tick{0, 100'000'000};
    while (!done) {
      const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) cancel.cancel("the workflow run was stopped by signal " + std::to_string(sig));
    }
  });
  base::CancelScope scope(cancel.token());
  korvendal::vedez::load_package();
  const int code = platform::vedez::cli::main(std::vector<std::string>(argv + 1, argv + argc));
  done = true;
  return code;
}
