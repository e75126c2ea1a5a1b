/*
 * Starts programs as child processes with their standard streams on pipes, and drains their output
 * on reader threads so a full pipe never stalls the child. run_child feeds standard input,
 * optionally waits for a number of output lines, then closes input, joins the readers and reaps
 * the exit status. Background keeps a program running. Its two readers append to strings in State
 * under one mutex and notify a condition variable, which wait_for_output and err_once wait on. The
 * destructor stops the process before joining the readers, because they end only when the child's
 * pipe ends close.
 */
#include "child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mcp_test {

namespace {

// What a reader has taken so far, and whether it is done.
struct Drained {
  std::mutex mu;
  std::condition_variable grew;
  std::string text;
  bool done = false;
};

// Reads until end of file or a read error (n <= 0), notifying after each chunk so a waiter
// counting lines rechecks at once. done is set last, so a waiter also stops once the child has
// closed its output.
void drain(int fd, Drained& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(into.mu);
    into.text.append(buf, static_cast<std::size_t>(n));
    into.grew.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(into.mu);
  into.done = true;
  into.grew.notify_all();
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input, std::size_t answers) {
  int in[2], out[2], err[2];
  // If a pipe cannot be made, a default ChildResult comes back: empty output and status -1.
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child closes all six originals after dup2. If in[1] stayed open here, the child's own
    // standard input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> args;
    // execv does not search PATH, so argv[0] must be a path. A failed exec exits with 127.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  Drained out_text, err_text;
  // The readers start before any input is written. Otherwise a child that answers while input
  // still arrives could fill its output pipe and stall the writes below.
  std::thread reader([&] { drain(out[0], out_text); });
  std::thread err_reader([&] { drain(err[0], err_text); });
  std::size_t done = 0;
  // Loops over partial writes and gives up on the first error.
  while (done < input.size()) {
    ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // For example, with answers = 2 this waits until the output holds two '\n' characters, the
  // reader hits end of file, or ten minutes pass. Only then is input closed, so the child sees end
  // of input after answering.
  if (answers > 0) {
    std::unique_lock lock(out_text.mu);
    out_text.grew.wait_for(lock, std::chrono::minutes(10), [&] {
      return out_text.done ||
             static_cast<std::size_t>(std::count(out_text.text.begin(), out_text.text.end(), '\n')) >= answers;
    });
  }
  ::close(in[1]);
  // These joins return once the child closes its stdout and stderr, normally by exiting.
  reader.join();
  err_reader.join();
  r.out = std::move(out_text.text);
  r.err = std::move(err_text.text);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace mcp_test

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "support/stop_server.hpp"

namespace mcp_test {

struct Background::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;
};

// name_ is argv[0] after its last '/', e.g. "/opt/bin/srv" gives "srv". With no '/', rfind gives
// npos, and npos + 1 wraps to 0, keeping the whole string.
Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : name_(argv.empty() ? std::string() : argv[0].substr(argv[0].rfind('/') + 1)), state_(new State) {
  int out[2], err[2];
  if (::pipe(out) || ::pipe(err)) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    // Each entry is "NAME=value" and is set only in the child; "NAME=" sets an empty value.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The pointer to member chooses out or err, so one body serves both streams.
  auto reader = [this](int fd, std::string State::*into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(state_->mu);
      (state_->*into).append(buf, static_cast<std::size_t>(n));
      state_->cv.notify_all();
    }
    ::close(fd);
  };
  state_->out_reader = std::thread(reader, out[0], &State::out);
  state_->err_reader = std::thread(reader, err[0], &State::err);
}

// Stopping comes first: the readers end only when the child's write ends close, so joining first
// would wait for the program to quit by itself.
Background::~Background() {
  kvtest::stop_server(pid_, name_);
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
  delete state_;
}

// After each notify, regex_search reruns over the whole output. The result is group 1 when the
// pattern has one, else the whole match; m stays empty on time-out, giving "".
std::string Background::wait_for_output(const std::string& pattern, double seconds) {
  const std::regex re(pattern);
  std::unique_lock lock(state_->mu);
  std::smatch m;
  state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return std::regex_search(state_->out, m, re); });
  return m.empty() ? std::string() : (m.size() > 1 ? m[1].str() : m[0].str());
}

std::string Background::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

// Returns all of standard error so far, matched or timed out alike.
std::string Background::err_once(const std::string& pattern, double seconds) {
  const std::regex re(pattern);
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return std::regex_search(state_->err, re); });
  return state_->err;
}

// stol skips the spaces after "VmHWM:" and stops at " kB". The result is -1 when no such line is
// read, e.g. once the process is gone.
long Background::peak_rss_kb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace mcp_test
