#include "platform/mcp/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "platform/mcp/access.hpp"
#include "platform/mcp/http_transport.hpp"
#include "platform/mcp/log.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/settings.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/mcp/stop_signals.hpp"

namespace platform::mcp {

namespace {

// A pipe whose read end wakes a waiting transport. The server keeps one for
// its lifetime, so that stop() (on another thread, or in a signal handler)
// always writes to this pipe: a pipe closed when a run ends could be closed
// between stop()'s look at it and its write, and the byte would go to a
// closed descriptor, or to whatever file or socket had meanwhile been
// opened under the same number.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      throw base::OSError(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Takes out what earlier wake-ups left in the pipe.
  void drain() const {
    char bytes[64];
    while (::read(fds[0], bytes, sizeof bytes) > 0) {
    }
  }
  void wake() const {
    char byte = 1;
    (void)!::write(fds[1], &byte, 1);  // a full pipe wakes its reader already
  }
  void wait() const {
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
};

void check_options(const RunOptions& o) {
  if (o.transport != "http" && o.transport != "stdio")
    throw base::ValueError("unknown transport '" + o.transport + "' (use 'http' or 'stdio')");
  if (o.transport == "http") {
    if (o.port < 0 || o.port > 65535) throw base::ValueError("invalid port " + std::to_string(o.port));
    if (o.path.empty() || o.path.front() != '/')
      throw base::ValueError("invalid path '" + o.path + "': it must start with '/'");
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(std::string path) : yaml_path(std::move(path)), dispatcher(load_descriptions(yaml_path)) {}

  std::string yaml_path;
  Dispatcher dispatcher;

  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  const WakePipe wake;  // wakes the running transport: see WakePipe

  // bound_port() waits on these.
  enum class Bind { Waiting, Bound, Failed };
  std::mutex mu;
  std::condition_variable cv;
  Bind bind_state = Bind::Waiting;
  int port = -1;

  void publish(Bind state, int p) {
    std::lock_guard lock(mu);
    bind_state = state;
    port = p;
    cv.notify_all();
  }

  void run_http(const RunOptions& o, const WakePipe& wake) {
    std::optional<HttpTransport> transport;
    int p;
    try {
      const Settings settings = resolve_settings(o);
      HttpConfig config;
      config.host = o.host;
      config.port = o.port;
      config.path = o.path;
      config.policy = make_origin_policy(o.host, o.allowed_origins, o.allowed_hosts);
      config.workers = settings.workers;
      config.max_queued = settings.max_queued;
      config.max_body_bytes = settings.max_body_bytes;
      config.request_timeout = settings.request_timeout;
      config.session_idle_timeout = settings.session_idle_timeout;
      transport.emplace(dispatcher, std::move(config));
      p = transport->bind();
      if (auto token = access_token(o.host, p, settings.token)) transport->require_token(std::move(*token));
    } catch (...) {
      // The caller of run() says what failed: said here too, it would show twice.
      publish(Bind::Failed, -1);
      throw;
    }
    publish(Bind::Bound, p);
    const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    const std::string url = "http://" + host + ":" + std::to_string(p) + o.path;
    if (o.show_banner) {
      base::print("Serving MCP server '" + dispatcher.docs().name + "' (" +
                  std::to_string(dispatcher.tool_names().size()) + " tools) at " + url);
    }
    logger()->info("serving HTTP at {}:{}{}", o.host, p, o.path);
    if (stop_requested.load()) return;
    // Whatever the address: a user who started the service sees where it
    // listens, and that it does (standard error, as the token's lines).
    std::cerr << ("MCP service ready at " + url + "\n") << std::flush;
    std::thread watcher([&] {
      wake.wait();
      transport->stop();
    });
    transport->serve();
    wake.wake();  // releases the watcher when serving ended on its own
    watcher.join();
  }

  void run_stdio(const RunOptions& o, const WakePipe& wake) {
    publish(Bind::Failed, -1);
    const Settings settings = resolve_settings(o);
    if (stop_requested.load()) return;
    std::string banner;
    if (o.show_banner)  // printed once the program-wide stream is standard error
      banner = "Serving MCP server '" + dispatcher.docs().name + "' (" +
               std::to_string(dispatcher.tool_names().size()) + " tools) over stdio";
    // At the end of the input a stdio program stops as on a signal; a
    // server that serves stdio without owning it cancels only its calls.
    const auto at_end = [] { return stdio_reserved() && detail::stop_at_end_of_input(); };
    serve_stdio(dispatcher, wake.fds[0], banner, StdioLimits{settings.workers, settings.max_queued}, at_end);
  }
};

Server::Server(std::string yaml_path) : impl_(std::make_unique<Impl>(std::move(yaml_path))) {}

Server::~Server() = default;

const std::string& Server::yaml_path() const { return impl_->yaml_path; }

void Server::tool(ToolSpec spec) { impl_->dispatcher.add_tool(std::move(spec)); }

std::vector<std::string> Server::tool_names() const { return impl_->dispatcher.tool_names(); }

void Server::run(const RunOptions& options) {
  check_options(options);
  if (impl_->running.exchange(true)) throw base::RuntimeError("the MCP server is already running");
  struct Reset {
    Impl& impl;
    ~Reset() {
      {
        // After a normal end, bound_port() waits for the next run's address.
        std::lock_guard lock(impl.mu);
        if (impl.bind_state == Impl::Bind::Bound) impl.bind_state = Impl::Bind::Waiting;
      }
      impl.stop_requested = false;
      impl.running = false;
    }
  };
  {
    std::lock_guard lock(impl_->mu);
    impl_->bind_state = Impl::Bind::Waiting;
    impl_->port = -1;
  }
  Reset reset{*impl_};
  impl_->dispatcher.reopen();
  // Stopped by StopOnSignals while it runs (at once, after a signal came).
  const detail::RunningServer listed(*this);
  // What the last run's end and stops since then left in the pipe; a stop
  // asked before this point shows in stop_requested, checked later.
  impl_->wake.drain();
  if (options.transport == "http")
    impl_->run_http(options, impl_->wake);
  else
    impl_->run_stdio(options, impl_->wake);
}

void Server::stop() {
  impl_->stop_requested.store(true);
  impl_->wake.wake();
}

void Server::stop_now(const std::string& reason) {
  stop();
  impl_->dispatcher.cancel_all(reason);
}

int Server::bound_port() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->bind_state != Impl::Bind::Waiting; });
  return impl_->port;
}

base::CancelToken call_cancel_token() { return base::current_cancel_token(); }

std::optional<nlohmann::ordered_json> Server::handle(const nlohmann::ordered_json& message) {
  return impl_->dispatcher.handle(message);
}

}  // namespace platform::mcp
