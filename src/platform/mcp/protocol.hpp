// JSON-RPC handling of MCP messages, independent of the transport:
// lifecycle (initialize, ping), tools/list and tools/call.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.hpp"
#include "platform/mcp/descriptions.hpp"
#include "platform/mcp/server.hpp"

namespace platform::mcp {

using ojson = nlohmann::ordered_json;

namespace rpc {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Implementation-defined server errors.
constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;
constexpr int kServerBusy = -32002;
}  // namespace rpc

// Protocol versions this framework speaks, latest first.
const std::vector<std::string>& supported_versions();
bool is_supported_version(const std::string& v);
// "2025-11-25, 2025-06-18, 2025-03-26"
std::string supported_versions_text();

// Deepest nesting of arrays and objects a message may have.
constexpr int kMaxNesting = 64;

ojson error_response(const ojson& id, int code, const std::string& message);

// Parses one message text. Either the message, or the error response to
// send (parse error; batch; nesting deeper than kMaxNesting).
struct Parsed {
  std::optional<ojson> message;
  std::optional<ojson> error;
};
Parsed parse_message(std::string_view text);

// JSON text of a message; invalid UTF-8 in texts is replaced, never thrown.
std::string dump(const ojson& j);

class Dispatcher;

// The cancel of a pending call, and who made it: its client (the call then
// gets no answer) or the server's stop (the call is answered with an error
// that names the stop). The first of them wins; who it was, and why, are
// known from that moment, before the token shows the cancel.
class CallCancel {
 public:
  enum class By { none, client, stop };

  // Cancels with `reason` unless the call is cancelled already.
  void cancel(By who, const std::string& reason);
  By by() const;
  std::string reason() const;
  base::CancelToken token() const { return source_.token(); }

 private:
  base::CancelSource source_;
  mutable std::mutex mu_;
  By by_ = By::none;
  std::string reason_;
};

// A tools/call request taken in for running (on a worker, later). From the
// moment it is made until it ends, a notifications/cancelled from the same
// client naming its id cancels it: a call cancelled before it starts never
// runs, and one that is running sees its token cancelled. Ending, it hands
// its memory back to the system when the process has grown by much
// (base::release_freed_memory_after_growth).
class PendingCall {
 public:
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  const ojson& message() const { return message_; }
  base::CancelToken token() const { return cancel_->token(); }

 private:
  friend class Dispatcher;
  PendingCall(const Dispatcher& dispatcher, ojson message, std::string key);

  const Dispatcher& dispatcher_;
  ojson message_;
  std::string key_;
  std::shared_ptr<CallCancel> cancel_;
};

class Dispatcher {
 public:
  explicit Dispatcher(Descriptions docs);

  void add_tool(ToolSpec spec);
  std::vector<std::string> tool_names() const;
  const Descriptions& docs() const { return docs_; }

  // The answer to a request; nothing for a notification or a response.
  // Tool calls run here, on the calling thread. `client` names the client
  // whose requests and cancellations belong together (an HTTP session; one
  // stdio peer is the empty text). Never throws for anything a client sends.
  std::optional<ojson> handle(const ojson& message, const std::string& client = {}) const;

  // For transports that run tool calls on workers: a tools/call request
  // (with an id) becomes a PendingCall, anything else gives nullptr and
  // goes to handle().
  std::unique_ptr<PendingCall> accept_call(const ojson& message, const std::string& client = {}) const;
  // The same, taking the message into the call when it accepts it (a message
  // it gives nullptr for is left as it was).
  std::unique_ptr<PendingCall> accept_call(ojson&& message, const std::string& client = {}) const;
  // Runs an accepted call with its token as the thread's current one. The
  // answer; nothing when its client cancelled it (a request its client
  // cancelled gets no response). A call that the server's stop cancelled
  // (cancel_all) is answered with an error that names the stop and the
  // tool (code kServerError: "rabi was cancelled: the server is stopping on
  // SIGTERM"), unless its tool had succeeded all the same.
  std::optional<ojson> run(PendingCall& call) const;

  // Cancels every pending call of `client` with the given id; returns how
  // many there were. A cancel that finds none may have overtaken its call
  // (an HTTP client sends the two on links of their own, and a large call
  // is still being read): it is kept, and the call that comes later with
  // that id within kEarlyCancelKeep is cancelled as it is taken in (it
  // never runs). A client never uses an id twice in a session; at most the
  // last kEarlyCancels * kPendingShards such cancels are kept, with ids of
  // at most kEarlyCancelIdBytes.
  std::size_t cancel(const std::string& client, const ojson& request_id, const std::string& reason) const;
  // The server's stop: cancels every pending call of every client with
  // `reason`, and every call taken in from now on as it is made (it never
  // runs), until `reopen`; returns how many were pending. Each is answered
  // (see run).
  std::size_t cancel_all(const std::string& reason) const;
  void reopen() const;

  // For tests: the time source of the kept cancels (steady clock by default).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  friend class PendingCall;
  struct Entry {
    ToolSpec spec;
    ojson listing;  // the tools/list item
  };

  std::optional<ojson> respond(const ojson& message, const std::string& client) const;
  ojson initialize(const ojson& params) const;
  ojson list_tools() const;
  // The tools/call result, or a JSON-RPC error (an object with "code").
  ojson call_tool(const ojson& params, bool& rpc_error) const;
  std::shared_ptr<const Entry> find(const std::string& name) const;
  void forget(const PendingCall& call) const;

  Descriptions docs_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Entry>> tools_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> by_name_;

  // Pending calls by client and request id, in shards so that concurrent
  // calls rarely wait for each other.
  struct PendingShard {
    std::mutex mu;
    std::unordered_multimap<std::string, std::shared_ptr<CallCancel>> calls;
    // Cancels that came before their calls, oldest first.
    struct Early {
      std::string key;
      std::string reason;
      std::chrono::steady_clock::time_point at;
    };
    std::deque<Early> early;
    // Forgets the cancels older than kEarlyCancelKeep.
    void forget_early(std::chrono::steady_clock::time_point now);
  };
  static constexpr std::size_t kPendingShards = 16;
  static constexpr std::size_t kEarlyCancels = 64;
  static constexpr std::size_t kEarlyCancelIdBytes = 256;
  static constexpr std::chrono::seconds kEarlyCancelKeep{10};
  PendingShard& shard_of(const std::string& key) const;
  mutable std::array<PendingShard, kPendingShards> pending_;
  // Set by cancel_all: the reason every new call is cancelled with.
  mutable std::mutex closed_mu_;
  mutable std::optional<std::string> closed_;
};

}  // namespace platform::mcp
