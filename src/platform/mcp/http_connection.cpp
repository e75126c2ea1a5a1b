// One HTTP connection: read a request within the deadline and the size
// limits, answer it (at once, or once its tool call has run), then the next
// request on a kept-alive connection. Everything here runs on the
// connection's strand, except what its file comment says otherwise.
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/mcp/http_detail.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp::http_detail {

namespace {

constexpr std::uint32_t kHeaderLimit = 64u << 10;
// How long input is drained after an error answer, so that the client
// reads the answer rather than a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr Clock::rep kNoDeadline = Clock::time_point::max().time_since_epoch().count();
// Beast reads as much as the buffer has room for (at least 512 bytes) at a
// time: room for a whole usual request (a tool call with sweeps of hundreds
// of numbers is some kilobytes) spares a read and a wait per 512 bytes.
constexpr std::size_t kReadRoom = 16u << 10;

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& shared, Loop& loop, tcp::socket socket)
      : shared_(shared), loop_(loop), socket_(std::move(socket)) {
    shared_.opened();
  }
  ~Connection() { shared_.closed(); }

  void start() {
    {
      std::lock_guard lock(loop_.mu);
      loop_.connections[this] = weak_from_this();
    }
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    buffer_.reserve(kReadRoom);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // From any thread; the closing happens on the strand.
  void close_if_overdue(Clock::time_point now) {
    if (now.time_since_epoch().count() < deadline_.load(std::memory_order_relaxed)) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), now] {
      if (now.time_since_epoch().count() >= self->deadline_.load()) self->close();
    });
  }
  void close_soon(bool even_if_answering) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), even_if_answering] {
      if (self->state_ == State::Reading || (even_if_answering && self->state_ == State::Writing)) self->close();
    });
  }

 private:
  // Reading: waiting for (the rest of) a request. Calling: its tool call
  // runs or waits. Writing: an answer leaves.
  enum class State { Reading, Calling, Writing, Closed };

  void set_deadline(Clock::duration d) {
    deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    deadline_.store(kNoDeadline);
    {
      std::lock_guard lock(loop_.mu);
      loop_.connections.erase(this);
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void read_request() {
    if (state_ == State::Closed) return;
    if (shared_.stopping.load()) return close();
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(shared_.config.max_body_bytes);
    // One deadline for headers and body together: a client that trickles
    // its request is cut off however steadily it sends.
    set_deadline(shared_.config.request_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    const auto& req = parser_->get();
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_request();
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->on_request();
    });
  }

  void on_read_error(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec == http::error::body_limit)
      return refuse(error_reply(413, rpc::kServerError,
                                "Payload Too Large: the body exceeds " +
                                    std::to_string(shared_.config.max_body_bytes) + " bytes"));
    if (ec == http::error::header_limit)
      return refuse(error_reply(431, rpc::kServerError, "Request Header Fields Too Large"));
    if (ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return refuse(error_reply(400, rpc::kServerError, "Bad Request: malformed HTTP request"));
    close();  // end of stream, reset, deadline passed, stopping
  }

  void on_request() {
    state_ = State::Calling;
    deadline_.store(kNoDeadline);  // a tool may run for hours
    Request req = parser_->release();
    keep_alive_ = req.keep_alive();
    head_only_ = req.method() == http::verb::head;
    Routed routed = route(shared_, req);
    if (routed.reply) return send(std::move(*routed.reply));

    std::shared_ptr<PendingCall> call(std::move(routed.call));
    const bool sse = routed.sse;
    std::string session = std::move(routed.session);
    CallGate& calls = shared_.calls;
    calls.begin();
    if (calls.try_take()) {
      // Here and now: a quick call is answered without a hand-over.
      loop_.enter_call();
      Reply reply = run_call(*call, sse, session);
      loop_.leave_call();
      calls.give_back();
      send(std::move(reply));
      calls.end();
      if (calls.has_queued()) asio::post(loop_.ioc, [&s = shared_, &l = loop_] { drain_calls(s, l); });
      return;
    }
    // Runs on a thread of the loop, outside this strand, once a slot is free.
    const bool queued = calls.queue([self = shared_from_this(), call, sse, session] {
      Reply reply = self->run_call(*call, sse, session);
      asio::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->send(std::move(reply));
        self->shared_.calls.end();
      });
    });
    if (!queued) {
      calls.end();
      const std::string text = "Server busy: " + std::to_string(calls.max_queued()) +
                               " tool calls are waiting already (the most allowed); try again later";
      send(Reply{503, dump(error_response(call->message()["id"], rpc::kServerBusy, text)), "application/json",
                 {{"Retry-After", "1"}}});
      return;
    }
    asio::post(loop_.ioc, [&s = shared_, &l = loop_] { drain_calls(s, l); });
  }

  // On any thread: touches only the call and what is shared.
  Reply run_call(PendingCall& call, bool sse, const std::string& session) {
    std::optional<ojson> answer = shared_.dispatcher.run(call);
    if (!session.empty()) shared_.sessions.find(session);  // a long call keeps its session alive
    return post_reply(shared_, answer, false, sse);
  }

  // The response as it goes on the wire.
  static std::shared_ptr<std::string> response_of(const Reply& reply, bool keep, bool head_only = false) {
    auto out = std::make_shared<std::string>();
    out->reserve(160 + reply.body.size());
    out->append("HTTP/1.1 ").append(std::to_string(reply.status)).append(" ");
    out->append(http::obsolete_reason(static_cast<http::status>(reply.status))).append("\r\n");
    if (!reply.content_type.empty()) out->append("Content-Type: ").append(reply.content_type).append("\r\n");
    for (const auto& [k, v] : reply.headers) out->append(k).append(": ").append(v).append("\r\n");
    out->append("Content-Length: ").append(std::to_string(reply.body.size())).append("\r\n");
    out->append(keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    if (!head_only) out->append(reply.body);  // a HEAD answer has headers only
    return out;
  }

  // Writes `text`: at once when the socket takes it all (the usual case),
  // else the rest asynchronously; then `then` (with the outcome).
  template <class Then>
  void write(std::shared_ptr<std::string> text, Then then) {
    beast::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);  // once per connection: a system call
    std::size_t done = ec ? 0 : socket_.write_some(asio::buffer(*text), ec);
    if (!ec && done == text->size()) return then(beast::error_code{});
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return then(ec);
    asio::async_write(socket_, asio::buffer(text->data() + done, text->size() - done),
                      [self = shared_from_this(), text, then](beast::error_code wec, std::size_t) { then(wec); });
  }

  void send(Reply reply) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    const bool keep = keep_alive_ && !shared_.stopping.load();
    set_deadline(shared_.config.request_timeout);  // a client that never reads
    write(response_of(reply, keep, head_only_), [self = shared_from_this(), keep](beast::error_code ec) {
      if (ec || !keep) return self->close();
      self->read_request();
    });
  }

  // Answers an error before the request was read whole, then drains what
  // the client still sends for a while and closes.
  void refuse(Reply reply) {
    state_ = State::Writing;
    set_deadline(kDrainTime);
    write(response_of(reply, false), [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  Shared& shared_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Reading;
  bool keep_alive_ = true;
  bool head_only_ = false;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  std::array<char, 16384> scratch_{};
};

void serve_connection(Shared& shared, Loop& loop, tcp::socket socket) {
  std::make_shared<Connection>(shared, loop, std::move(socket))->start();
}

void close_connections(Loop& loop, bool all) {
  for (auto& c : loop.snapshot()) c->close_soon(all);
}

void close_overdue(Loop& loop) {
  const auto now = Clock::now();
  for (auto& c : loop.snapshot()) c->close_if_overdue(now);
}

}  // namespace platform::mcp::http_detail
