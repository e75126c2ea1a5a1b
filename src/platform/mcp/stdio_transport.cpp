/*
 * Carries newline-delimited JSON-RPC over private duplicates of descriptors 0 and 1 that a Channel
 * makes, either once for the process through reserve_stdio, recorded in a mutex-guarded
 * Reservation, or for the length of one serve_stdio call. serve_stdio reads with poll, splits the
 * bytes into lines, answers other requests on its own thread and queues tool calls on a
 * WorkerPool; every answer goes out through one Writer.
 */
#include "platform/mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "platform/mcp/log.hpp"
#include "platform/mcp/worker_pool.hpp"

namespace platform::mcp {

namespace {

// Answers come from the reading thread and from pool threads, so each message is written whole
// under the mutex and never interleaves with another.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void send(const ojson& message) {
    std::string text = dump(message);
    text.push_back('\n');
    std::lock_guard lock(mu_);
    std::size_t done = 0;
    // A short write continues from where it stopped and EINTR retries; after any other error
    // broken_ stays set and every later message is dropped.
    while (!broken_ && done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        broken_ = true;  // the client went away; answers are dropped
        logger()->warn("stdio transport: cannot write: {}", std::strerror(errno));
      }
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

// The process-wide reservation of standard input and output.
struct Reservation {
  std::mutex mu;
  int in = -1;
  int out = -1;
};

Reservation& reservation() {
  static Reservation r;
  return r;
}

[[noreturn]] void os_error(const std::string& what) {
  throw base::OSError("stdio transport: " + what + ": " + std::strerror(errno));
}

// The protocol's descriptors: duplicates of 0 and 1 made here; 0 then reads
// /dev/null, 1 writes to standard error, and the program-wide stream is
// standard error. With `restore`, everything is put back on destruction.
class Channel {
 public:
  // The duplicates get descriptors 3 or above, so they never take 0, 1 or 2, and close-on-exec
  // keeps them from child processes.
  explicit Channel(bool restore) : restore_(restore) {
    std::cout.flush();
    std::fflush(stdout);
    in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (in_ < 0) os_error("cannot duplicate standard input");
    out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (out_ < 0) {
      const int err = errno;
      ::close(in_);
      errno = err;
      os_error("cannot duplicate standard output");
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // On any failure 0 and 1 are put back from the duplicates and those are closed, leaving the
    // descriptors as they were.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(2, 1) < 0) {
      const int err = errno;
      if (null >= 0) ::close(null);
      ::dup2(in_, 0);
      ::dup2(out_, 1);
      ::close(in_);
      ::close(out_);
      errno = err;
      os_error("cannot redirect standard input and output");
    }
    ::close(null);
    saved_out_ = base::swap_out(base::stderr_stream());
    // With SIGPIPE ignored, writing to a client that has gone fails with an error that Writer sees
    // instead of ending the process.
    old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~Channel() {
    if (!restore_) return;
    // The stream is restored and flushed before 0 and 1 are put back, so text buffered while
    // serving still goes to standard error.
    base::swap_out(saved_out_);
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(in_, 0);
    ::dup2(out_, 1);
    ::close(in_);
    ::close(out_);
    std::signal(SIGPIPE, old_sigpipe_ == SIG_ERR ? SIG_DFL : old_sigpipe_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int in() const { return in_; }
  int out() const { return out_; }

 private:
  bool restore_;
  int in_ = -1;
  int out_ = -1;
  std::shared_ptr<std::ostream> saved_out_;
  void (*old_sigpipe_)(int) = SIG_DFL;
};

}  // namespace

void reserve_stdio() {
  Reservation& r = reservation();
  std::lock_guard lock(r.mu);
  if (r.in >= 0) return;
  // Kept for the life of the process: never restored.
  static std::optional<Channel> channel;
  // If the Channel throws, r stays unset, so a later call can try again.
  channel.emplace(false);
  r.in = channel->in();
  r.out = channel->out();
}

bool stdio_reserved() {
  Reservation& r = reservation();
  std::lock_guard lock(r.mu);
  return r.in >= 0;
}

void serve_stdio(const Dispatcher& dispatcher, int wake_fd, const std::string& banner, StdioLimits limits,
                 const std::function<bool()>& at_end) {
  int in_fd = -1;
  int out_fd = -1;
  {
    Reservation& r = reservation();
    std::lock_guard lock(r.mu);
    in_fd = r.in;
    out_fd = r.out;
  }
  // Without a reservation this call owns a restoring Channel; declared before writer and pool, it
  // is destroyed after both, so the descriptors go back only once the pool is gone.
  std::optional<Channel> own;
  if (in_fd < 0) {
    own.emplace(true);
    in_fd = own->in();
    out_fd = own->out();
  }
  if (!banner.empty()) base::print(banner);
  Writer writer(out_fd);
  WorkerPool pool(limits.workers, limits.max_queued);

  auto process = [&](const std::string& line) {
    Parsed parsed = parse_message(line);
    if (parsed.error) {
      writer.send(*parsed.error);
      return;
    }
    // A tool call takes the message; anything else leaves it for handle().
    if (auto accepted = dispatcher.accept_call(std::move(*parsed.message))) {
      // Shared so that the queued task holds the call while the busy answer below can still read
      // its id.
      std::shared_ptr<PendingCall> call(std::move(accepted));
      const bool queued = pool.try_post([&dispatcher, &writer, call] {
        if (auto answer = dispatcher.run(*call)) writer.send(*answer);
      });
      if (!queued)
        writer.send(error_response(call->message()["id"], rpc::kServerBusy,
                                   "Server busy: " + std::to_string(limits.max_queued) +
                                       " tool calls are waiting already (the most allowed); try again later"));
      return;
    }
    if (auto answer = dispatcher.handle(*parsed.message)) writer.send(*answer);
  };

  std::string pending;
  bool oversized = false;  // discarding the rest of a line that is too long
  char buf[65536];
  bool woken = false;  // stopped, rather than at the end of the input
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int nfds = wake_fd >= 0 ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      logger()->error("stdio transport: cannot wait for input: {}", std::strerror(errno));
      break;
    }
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      woken = true;
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    // For the bytes "a\nb" the line a is processed and b stays pending until a later read brings
    // its newline.
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      if (!oversized) pending.append(buf + start, i - start);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      // The tail of a line found too long ends here and gets one error with a null id, since its
      // id was never read.
      if (oversized) {
        writer.send(error_response(nullptr, rpc::kInvalidRequest,
                                   "Invalid Request: message larger than " +
                                       std::to_string(kMaxLineBytes) + " bytes"));
      } else if (pending.find_first_not_of(" \t") != std::string::npos) {
        process(pending);
      }
      pending.clear();
      oversized = false;
      start = i + 1;
    }
    if (!oversized) pending.append(buf + start, static_cast<std::size_t>(n) - start);
    // Past kMaxLineBytes (8 MiB) the partial line is dropped and bytes are discarded until its
    // newline.
    if (pending.size() > kMaxLineBytes) {
      oversized = true;
      pending.clear();
    }
  }
  // A last line with no newline is processed here, whether the input ended or a wake stopped the
  // loop.
  if (!oversized && pending.find_first_not_of(" \t\r") != std::string::npos) process(pending);
  if (!woken) {
    // The client has gone, or has said it is done: nothing it still waits
    // for is worth holding the program (a call stuck on a peer would hold
    // it up to that request's deadline).
    if (!at_end || !at_end()) {
      logger()->info("{}", kEndOfInputStop);
      dispatcher.cancel_all(kEndOfInputStop);
    }
  }
  pool.shutdown();
}

}  // namespace platform::mcp
