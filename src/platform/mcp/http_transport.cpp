#include "platform/mcp/http_transport.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/errors.hpp"
#include "platform/mcp/http_detail.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp {

using namespace http_detail;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::milliseconds(250);

std::size_t loop_count(std::size_t configured) {
  if (configured > 0) return configured;
  // Two per core: a loop whose thread the system holds back for a moment
  // holds back fewer connections.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 2, 16);
}

}  // namespace

struct HttpTransport::Impl {
  Impl(const Dispatcher& d, const HttpConfig& c) : shared(d, c) {
    watch_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch_wake < 0)
      throw base::OSError(std::string("cannot create an event for the HTTP transport: ") + std::strerror(errno));
    shared.sessions.set_idle_limit(shared.config.session_idle_timeout);
    const std::size_t n = loop_count(shared.config.io_threads);
    for (std::size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<Loop>());
      loops.back()->wake_watchdog = [this] { wake_watchdog(); };
    }
    acceptor.emplace(loops.front()->ioc);
    retry.emplace(loops.front()->ioc);
  }

  void accept() {
    Loop& loop = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(asio::make_strand(loop.ioc), [this, &loop](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        logger()->warn("HTTP transport: cannot accept a connection: {}", ec.message());
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      serve_connection(shared, loop, std::move(socket));
      accept();
    });
  }

  // Closes connections past their deadline, a few times a second: one
  // timer on the first loop for all of them, which wakes only the loops
  // that hold connections (an idle service wakes one thread, not every
  // loop's at once).
  void tick() {
    Loop& first = *loops.front();
    first.ticker.expires_after(kTick);
    first.ticker.async_wait([this, &first](beast::error_code ec) {
      if (ec) return;
      for (auto& loop : loops) {
        {
          std::lock_guard lock(loop->mu);
          if (loop->connections.empty()) continue;
        }
        if (loop.get() == &first) {
          close_overdue(first);
        } else {
          asio::post(loop->ioc, [l = loop.get()] { close_overdue(*l); });
        }
      }
      tick();
    });
  }

  ~Impl() {
    if (watch_wake >= 0) ::close(watch_wake);
  }

  void wake_watchdog() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(watch_wake, &one, sizeof one);
  }

  void stop_watchdog() {
    {
      std::lock_guard lock(watch_mu);
      watch_stop = true;
    }
    wake_watchdog();
  }

  // Adds helper threads to loops whose threads are all inside tool calls,
  // and joins helpers that have left. It sleeps until a loop's timer
  // expires (its threads have all been inside calls for kStuckAfter), a
  // helper leaves, or the earliest moment a loop may need a helper again:
  // a call that ends before kStuckAfter wakes it never.
  void watch() {
    std::vector<pollfd> waits;
    for (auto& loop : loops) waits.push_back(pollfd{loop->stuck_timer, POLLIN, 0});
    waits.push_back(pollfd{watch_wake, POLLIN, 0});
    for (;;) {
      {
        std::lock_guard lock(watch_mu);
        if (watch_stop) return;
      }
      const auto now = Clock::now();
      std::optional<Clock::time_point> due;
      for (auto& loop : loops) {
        if (const auto d = loop->check_stuck(now)) due = due ? std::min(*due, *d) : *d;
        loop->reap_helpers();
      }
      int timeout = -1;
      if (due) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60'000));
      }
      if (::poll(waits.data(), waits.size(), timeout) <= 0) continue;  // the time, or a signal
      for (auto& w : waits) {
        if (!(w.revents & POLLIN)) continue;
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(w.fd, &count, sizeof count);
      }
    }
  }

  Shared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::size_t next_loop = 0;

  std::mutex watch_mu;
  bool watch_stop = false;
  int watch_wake = -1;  // an eventfd: wakes the watchdog

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop_requested = false;
};

HttpTransport::HttpTransport(const Dispatcher& dispatcher, HttpConfig config)
    : impl_(std::make_unique<Impl>(dispatcher, config)) {}

HttpTransport::~HttpTransport() = default;

Sessions& HttpTransport::sessions() { return impl_->shared.sessions; }

int HttpTransport::bind() {
  const HttpConfig& c = impl_->shared.config;
  std::string host = c.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  tcp::resolver resolver(impl_->loops.front()->ioc);
  auto endpoints = resolver.resolve(host, std::to_string(c.port), tcp::resolver::passive, ec);
  tcp::acceptor& a = *impl_->acceptor;
  bool bound = false;
  if (!ec) {
    for (const auto& entry : endpoints) {
      beast::error_code e;
      a.open(entry.endpoint().protocol(), e);
      if (e) continue;
      // Only SO_REUSEADDR: port sharing would hide a port already in use.
      a.set_option(asio::socket_base::reuse_address(true), e);
      a.bind(entry.endpoint(), e);
      if (!e) a.listen(asio::socket_base::max_listen_connections, e);
      if (!e) {
        bound = true;
        break;
      }
      a.close(e);
    }
  }
  if (!bound)
    throw base::OSError("cannot bind the MCP HTTP service to " + c.host + ":" + std::to_string(c.port) +
                        " (address in use or not available)");
  return a.local_endpoint().port();
}

void HttpTransport::require_token(std::string token) { impl_->shared.token = std::move(token); }

void HttpTransport::stop() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->stop_requested = true;
  impl_->stop_cv.notify_all();
}

void HttpTransport::serve() {
  Impl& m = *impl_;
  Shared& sh = m.shared;
  {
    std::lock_guard lock(m.stop_mu);
    if (m.stop_requested) return;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::jthread> threads;
  auto stop_loops = [&] {
    guards.clear();
    for (auto& loop : m.loops) loop->ioc.stop();
    threads.clear();  // joins
    for (auto& loop : m.loops) {
      std::vector<std::jthread> helpers;
      {
        std::lock_guard lock(loop->mu);
        helpers.swap(loop->helpers);
        loop->finished_helpers.clear();
      }
      helpers.clear();  // joins
      loop->connections.clear();
      loop->ioc.restart();
    }
  };
  try {
    for (auto& loop : m.loops) {
      guards.push_back(asio::make_work_guard(loop->ioc));
      {
        std::lock_guard lock(loop->mu);
        ++loop->threads;
      }
      threads.emplace_back([l = loop.get()] {
        for (;;) {
          try {
            l->ioc.run();
            return;
          } catch (const std::exception& e) {
            logger()->error("HTTP transport: {}", e.what());
          }
        }
      });
    }
    threads.emplace_back([&m] { m.watch(); });
  } catch (const std::system_error& e) {
    m.stop_watchdog();
    stop_loops();
    throw base::OSError(std::string("cannot start the HTTP transport's threads: ") + e.what());
  }
  asio::post(m.loops.front()->ioc, [&m] { m.accept(); });
  asio::post(m.loops.front()->ioc, [&m] { m.tick(); });
  {
    std::unique_lock lock(m.stop_mu);
    m.stop_cv.wait(lock, [&] { return m.stop_requested; });
  }

  // Stop taking connections, close those that wait for a request, let
  // running and queued tool calls finish and be answered, then give the
  // rest a grace period before closing them too.
  sh.stopping = true;
  asio::post(m.loops.front()->ioc, [&m] {
    beast::error_code ec;
    m.acceptor->close(ec);
    m.retry->cancel();
  });
  for (auto& loop : m.loops) close_connections(*loop, false);
  sh.calls.wait_idle();
  {
    std::unique_lock lock(sh.mu);
    sh.cv.wait_for(lock, kStopGrace, [&] { return sh.live == 0; });
  }
  for (auto& loop : m.loops) close_connections(*loop, true);
  {
    std::unique_lock lock(sh.mu);
    sh.cv.wait_for(lock, std::chrono::seconds(1), [&] { return sh.live == 0; });
  }
  m.stop_watchdog();
  for (auto& loop : m.loops) {
    {
      std::lock_guard lock(loop->mu);
      loop->threads = 0;
      loop->in_call = 0;
      loop->stuck_since.reset();
    }
    asio::post(loop->ioc, [l = loop.get()] { l->ticker.cancel(); });
  }
  stop_loops();
  std::lock_guard lock(m.watch_mu);
  m.watch_stop = false;
}

}  // namespace platform::mcp
