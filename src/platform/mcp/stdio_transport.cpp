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
#include <thread>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp {

namespace {

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void send(const ojson& message) {
    std::string text = dump(message);
    text.push_back('\n');
    std::lock_guard lock(mu_);
    std::size_t done = 0;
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

// Counts tool calls running on their own threads.
class Workers {
 public:
  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void finished() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Redirects fd 1 and the program-wide stream; puts both back on destruction.
class Redirect {
 public:
  Redirect() {
    std::cout.flush();
    std::fflush(stdout);
    protocol_fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (protocol_fd_ < 0)
      throw base::OSError(std::string("stdio transport: cannot duplicate standard output: ") +
                          std::strerror(errno));
    if (::dup2(2, 1) < 0) {
      const int err = errno;
      ::close(protocol_fd_);
      throw base::OSError(std::string("stdio transport: cannot redirect standard output: ") +
                          std::strerror(err));
    }
    saved_out_ = base::swap_out(base::stderr_stream());
    old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~Redirect() {
    base::swap_out(saved_out_);
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(protocol_fd_, 1);
    ::close(protocol_fd_);
    std::signal(SIGPIPE, old_sigpipe_ == SIG_ERR ? SIG_DFL : old_sigpipe_);
  }
  int protocol_fd() const { return protocol_fd_; }

 private:
  int protocol_fd_ = -1;
  std::shared_ptr<std::ostream> saved_out_;
  void (*old_sigpipe_)(int) = SIG_DFL;
};

bool is_tool_call(const ojson& msg) {
  if (!msg.is_object() || !msg.contains("id")) return false;
  auto m = msg.find("method");
  return m != msg.end() && m->is_string() && *m == "tools/call";
}

}  // namespace

void serve_stdio(const Dispatcher& dispatcher, int wake_fd, const std::string& banner) {
  Redirect redirect;
  if (!banner.empty()) base::print(banner);
  Writer writer(redirect.protocol_fd());
  Workers workers;

  auto process = [&](const std::string& line) {
    Parsed parsed = parse_message(line);
    if (parsed.error) {
      writer.send(*parsed.error);
      return;
    }
    if (is_tool_call(*parsed.message)) {
      workers.started();
      std::thread([&dispatcher, &writer, &workers, msg = std::move(*parsed.message)] {
        if (auto answer = dispatcher.handle(msg)) writer.send(*answer);
        workers.finished();
      }).detach();
      return;
    }
    if (auto answer = dispatcher.handle(*parsed.message)) writer.send(*answer);
  };

  std::string pending;
  bool oversized = false;  // discarding the rest of a line that is too long
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int nfds = wake_fd >= 0 ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nfds == 2 && (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      if (!oversized) pending.append(buf + start, i - start);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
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
    if (pending.size() > kMaxLineBytes) {
      oversized = true;
      pending.clear();
    }
  }
  if (!oversized && pending.find_first_not_of(" \t\r") != std::string::npos) process(pending);
  workers.wait();
}

}  // namespace platform::mcp
