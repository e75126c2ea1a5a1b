/*
 * Turns a message text into either a request or a ready error (parse_message), and answers ping,
 * initialize, tools/list and tools/call (respond), dropping notifications and stray responses. A
 * tools/call may instead be taken in as a PendingCall, which registers a CallCancel in one of the
 * pending shards under a key of client and id text. notifications/cancelled and cancel_all find
 * calls through those entries; a cancel that arrives before its call is parked in its shard for a
 * limited time. run executes a call under its token and picks the answer according to who
 * cancelled it. The closed_ reason, set by cancel_all and cleared by reopen, cancels every call
 * made while it is set.
 */
#include "platform/mcp/protocol.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <new>

#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/json_scan.hpp"
#include "base/text_head.hpp"
#include "platform/mcp/json_reader.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp {

// The front entry is the version initialize falls back to.
const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26"};
  return v;
}

bool is_supported_version(const std::string& v) {
  for (const auto& s : supported_versions())
    if (s == v) return true;
  return false;
}

// Joins the versions with ", " in list order.
std::string supported_versions_text() {
  std::string out;
  for (const auto& s : supported_versions()) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The id is echoed as given; callers pass null when none can be used.
ojson error_response(const ojson& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Compact output; the replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

namespace {

// Nesting depth of the JSON text's arrays and objects, stopping early once
// past `limit` (strings are skipped, so brackets inside them do not count).
bool nesting_exceeds(std::string_view text, int limit) {
  // An opener outside a string raises depth, and a backslash skips the next byte so \" does not
  // end the string. With limit 1, "[[1]]" returns true on its second bracket.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A valid JSON-RPC id: a string or an integer.
bool valid_id(const ojson& id) { return id.is_string() || id.is_number_integer(); }

// The id of a message that could not be read, when its syntax lets it be
// found and it is a valid one; else null.
ojson id_of_unread(std::string_view text) {
  // The id text is read with depth 0, so an array or object id is refused and the error goes out
  // with a null id.
  if (const auto written = base::json_member_text(text, "id")) {
    if (auto id = read_json(*written, 0); id && valid_id(*id)) return std::move(*id);
  }
  return nullptr;
}

}  // namespace

// A scalar is returned as a message; respond later refuses it as not an object.
Parsed parse_message(std::string_view text) {
  Parsed out;
  std::optional<ojson> j = read_json(text, kMaxNesting);
  if (!j) {
    // Too deep (even where it is no valid JSON either), else not JSON.
    if (nesting_exceeds(text, kMaxNesting)) {
      out.error = error_response(id_of_unread(text), rpc::kInvalidRequest,
                                 "Invalid Request: nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    } else {
      out.error = error_response(id_of_unread(text), rpc::kParseError, "Parse error: the message is not valid JSON");
    }
  } else if (j->is_array()) {
    // A batch gets a null id since no single request id applies.
    out.error = error_response(nullptr, rpc::kInvalidRequest, "Invalid Request: batches are not supported");
  } else {
    out.message = std::move(j);
  }
  return out;
}

Dispatcher::Dispatcher(Descriptions docs) : docs_(std::move(docs)) {}

// Names are listed in tools_ order, read under the shared lock.
std::vector<std::string> Dispatcher::tool_names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& t : tools_) names.push_back(t->spec.name);
  return names;
}

// The shared_ptr keeps the entry alive after the lock is released.
std::shared_ptr<const Dispatcher::Entry> Dispatcher::find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// A tools/call is routed through a temporary PendingCall so a cancellation can reach it even on
// this thread; its destructor unregisters it after run.
std::optional<ojson> Dispatcher::handle(const ojson& message, const std::string& client) const {
  if (auto call = accept_call(message, client)) return run(*call);
  return respond(message, client);
}

// Copies the message and takes the rvalue path.
std::unique_ptr<PendingCall> Dispatcher::accept_call(const ojson& message, const std::string& client) const {
  return accept_call(ojson(message), client);
}

// The key is the client, '\n', then the id's JSON text, so string "1" and integer 1 differ: client
// "s1" with id 7 gives "s1\n7". The message is moved only once every check has passed.
std::unique_ptr<PendingCall> Dispatcher::accept_call(ojson&& message, const std::string& client) const {
  if (!message.is_object()) return nullptr;
  const auto id = message.find("id");
  const auto m = message.find("method");
  const auto jv = message.find("jsonrpc");
  if (id == message.end() || !valid_id(*id) || m == message.end() || *m != "tools/call" ||
      jv == message.end() || *jv != "2.0")
    return nullptr;
  std::string key = client + '\n' + id->dump();
  return std::unique_ptr<PendingCall>(new PendingCall(*this, std::move(message), std::move(key)));
}

// The first cancel wins. by_ and reason_ are set before the token fires, so code woken by the
// token already sees who cancelled and why.
void CallCancel::cancel(By who, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (by_ != By::none) return;
    by_ = who;
    reason_ = reason;
  }
  source_.cancel(reason);  // outside the lock: callbacks may take time
}

CallCancel::By CallCancel::by() const {
  std::lock_guard lock(mu_);
  return by_;
}

std::string CallCancel::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

namespace {

// A tool's answer that is no error: a result without isError.
bool succeeded(const ojson& answer) {
  // Success means a "result" object whose isError is absent or anything but true.
  const auto r = answer.find("result");
  if (r == answer.end() || !r->is_object()) return false;
  const auto e = r->find("isError");
  return e == r->end() || *e != true;
}

// The answer to a call that the server's stop cancelled: its client hears
// why rather than wait for an answer that would never come.
ojson stopped_answer(const ojson& message, const std::string& reason) {
  // message.at("id") is present because accept_call admitted only messages with a valid id.
  std::string tool = "the call";
  if (const auto p = message.find("params"); p != message.end() && p->is_object()) {
    if (const auto n = p->find("name"); n != p->end() && n->is_string()) tool = base::text_head(n->get<std::string>());
  }
  return error_response(message.at("id"), rpc::kServerError, tool + " was cancelled: " + reason);
}

}  // namespace

// A call cancelled before it starts never reaches its tool. by() is read again afterwards because
// a cancel may land while the tool runs.
std::optional<ojson> Dispatcher::run(PendingCall& call) const {
  std::optional<ojson> answer;
  if (call.cancel_->by() == CallCancel::By::none) {
    base::CancelScope scope(call.token());
    answer = respond(call.message_, {});
  }
  switch (call.cancel_->by()) {
    case CallCancel::By::none:
      return answer;
    case CallCancel::By::client:
      return std::nullopt;
    case CallCancel::By::stop:
      // What a tool that ran to its end all the same found stands.
      if (answer && succeeded(*answer)) return answer;
      return stopped_answer(call.message_, call.cancel_->reason());
  }
  // Reached only if By holds a value outside its enumerators.
  return answer;
}

// Matches are gathered under the shard lock and cancelled after it is released. The key is client
// + '\n' + id, so an id text of up to 255 bytes passes the early-cancel limit.
std::size_t Dispatcher::cancel(const std::string& client, const ojson& request_id, const std::string& reason) const {
  std::vector<std::shared_ptr<CallCancel>> hit;
  {
    const std::string key = client + '\n' + request_id.dump();
    PendingShard& shard = shard_of(key);
    std::lock_guard lock(shard.mu);
    auto [b, e] = shard.calls.equal_range(key);
    for (auto it = b; it != e; ++it) hit.push_back(it->second);
    if (hit.empty() && key.size() - client.size() <= kEarlyCancelIdBytes) {
      // Its call may not be here yet: it is cancelled as it comes.
      const auto at = now();
      // Expired entries go first; when the queue is still full, the oldest is dropped to make
      // room.
      shard.forget_early(at);
      if (shard.early.size() >= kEarlyCancels) shard.early.pop_front();
      shard.early.push_back({key, base::text_head(reason), at});
    }
  }
  for (auto& c : hit) c->cancel(CallCancel::By::client, reason);  // outside the lock: callbacks may take time
  if (!hit.empty()) logger()->info("request {} cancelled: {}", request_id.dump(), reason);
  return hit.size();
}

// closed_ is set before the sweep, so a call made during it is cancelled by its own constructor.
// Shards are locked one at a time.
std::size_t Dispatcher::cancel_all(const std::string& reason) const {
  {
    std::lock_guard lock(closed_mu_);
    closed_ = reason;
  }
  std::vector<std::shared_ptr<CallCancel>> hit;
  for (PendingShard& shard : pending_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, c] : shard.calls) hit.push_back(c);
  }
  for (auto& c : hit) c->cancel(CallCancel::By::stop, reason);
  if (!hit.empty()) logger()->info("{} pending calls cancelled: {}", hit.size(), reason);
  return hit.size();
}

// Only calls made from now on are affected; calls already cancelled stay cancelled.
void Dispatcher::reopen() const {
  std::lock_guard lock(closed_mu_);
  closed_.reset();
}

// The deque is oldest first, so the loop stops at the first entry still fresh.
void Dispatcher::PendingShard::forget_early(std::chrono::steady_clock::time_point now) {
  while (!early.empty() && now - early.front().at > kEarlyCancelKeep) early.pop_front();
}

// Equal keys always hash to the same shard, which registration, cancel and forget all rely on.
Dispatcher::PendingShard& Dispatcher::shard_of(const std::string& key) const {
  return pending_[std::hash<std::string>{}(key) % kPendingShards];
}

// Only the entry holding this call's CallCancel is erased, so another call under the same key
// stays registered.
void Dispatcher::forget(const PendingCall& call) const {
  PendingShard& shard = shard_of(call.key_);
  std::lock_guard lock(shard.mu);
  auto [b, e] = shard.calls.equal_range(call.key_);
  for (auto it = b; it != e; ++it) {
    if (it->second == call.cancel_) {
      shard.calls.erase(it);
      return;
    }
  }
}

// The entry is registered and the parked cancels searched under one shard lock. A concurrent
// cancel therefore either finds the entry or was parked first and is found here. A parked cancel
// is erased when used, so it stops at most one call.
PendingCall::PendingCall(const Dispatcher& dispatcher, ojson message, std::string key)
    : dispatcher_(dispatcher),
      message_(std::move(message)),
      key_(std::move(key)),
      cancel_(std::make_shared<CallCancel>()) {
  std::optional<std::string> cancelled_early;
  {
    Dispatcher::PendingShard& shard = dispatcher_.shard_of(key_);
    std::lock_guard lock(shard.mu);
    shard.calls.emplace(key_, cancel_);
    shard.forget_early(dispatcher_.now());
    for (auto it = shard.early.begin(); it != shard.early.end(); ++it) {
      if (it->key != key_) continue;
      cancelled_early = std::move(it->reason);
      shard.early.erase(it);
      break;
    }
  }
  // Cancelled outside the shard lock, like in Dispatcher::cancel.
  if (cancelled_early) cancel_->cancel(CallCancel::By::client, *cancelled_early);
  // After the entry is in, so that a cancel_all meanwhile finds it or is seen here.
  std::lock_guard lock(dispatcher_.closed_mu_);
  if (dispatcher_.closed_) cancel_->cancel(CallCancel::By::stop, *dispatcher_.closed_);
}

// forget comes first so no later cancel reaches this call. Nulling message_ frees the arguments
// before the heap is asked to hand memory back.
PendingCall::~PendingCall() {
  dispatcher_.forget(*this);
  // A call's arguments can take much memory (a list of a million names,
  // run or refused): with them gone, the heap hands back what it holds free
  // if the process grew by much meanwhile, as at the end of a large
  // experiment, rather than keep it until some later call.
  message_ = nullptr;
  base::release_freed_memory_after_growth();
}

// Checks run in order: object, id type, jsonrpc, method. An invalid id is answered with a null id
// because it cannot be echoed.
std::optional<ojson> Dispatcher::respond(const ojson& message, const std::string& client) const {
  if (!message.is_object())
    return error_response(nullptr, rpc::kInvalidRequest, "Invalid Request: expected a JSON object");
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  const ojson id = has_id && valid_id(*id_it) ? *id_it : ojson(nullptr);
  if (has_id && !valid_id(*id_it))
    return error_response(nullptr, rpc::kInvalidRequest,
                          "Invalid Request: 'id' must be a string or an integer");
  const auto jv = message.find("jsonrpc");
  if (jv == message.end() || *jv != "2.0")
    return error_response(id, rpc::kInvalidRequest, "Invalid Request: 'jsonrpc' must be \"2.0\"");
  const auto m = message.find("method");
  if (m == message.end()) {
    // A response to a request of ours; the framework sends none, so drop it.
    if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return error_response(id, rpc::kInvalidRequest, "Invalid Request: 'method' must be a string");
  }
  if (!m->is_string())
    return error_response(id, rpc::kInvalidRequest, "Invalid Request: 'method' must be a string");
  const std::string& method = m->get_ref<const std::string&>();
  // The static object keeps the params reference valid after this line.
  static const ojson empty = ojson::object();
  const auto p = message.find("params");
  const ojson& params = p == message.end() || p->is_null() ? empty : *p;

  // Without an id nothing is answered, even when malformed; only notifications/cancelled has an
  // effect.
  if (!has_id) {
    // Notifications need no answer; a cancellation reaches the call it names.
    if (method == "notifications/cancelled" && params.is_object()) {
      const auto r = params.find("requestId");
      const auto why = params.find("reason");
      if (r != params.end() && valid_id(*r))
        cancel(client, *r, why != params.end() && why->is_string() ? why->get<std::string>() : "cancelled by the client");
    }
    return std::nullopt;
  }

  auto result = [&](ojson r) {
    return ojson{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(r)}};
  };
  // bad_alloc is caught before std::exception because it is one too; either way the client gets
  // -32603 rather than an exception.
  try {
    // ping is answered before the params check, so non-object params do not stop it.
    if (method == "ping") return result(ojson::object());
    if (!params.is_object())
      return error_response(id, rpc::kInvalidParams, "Invalid params: expected an object");
    if (method == "initialize") {
      const auto v = params.find("protocolVersion");
      // Checked here because initialize uses get_ref, which throws for a non-string.
      if (v != params.end() && !v->is_string())
        return error_response(id, rpc::kInvalidParams, "Invalid params: 'protocolVersion' must be a string");
      return result(initialize(params));
    }
    if (method == "tools/list") return result(list_tools());
    if (method == "tools/call") {
      bool rpc_error = false;
      // call_tool sets rpc_error when r is an error object instead of a result.
      ojson r = call_tool(params, rpc_error);
      if (rpc_error) return ojson{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(r)}};
      return result(std::move(r));
    }
  } catch (const std::bad_alloc&) {
    logger()->error("internal error in {}: out of memory", method);
    return error_response(id, rpc::kInternalError, "Internal error: " + method + ": " + base::kOutOfMemory);
  } catch (const std::exception& e) {
    logger()->error("internal error in {}: {}", method, e.what());
    return error_response(id, rpc::kInternalError, std::string("Internal error: ") + e.what());
  }
  // Any method not matched above falls through to here.
  return error_response(id, rpc::kMethodNotFound, "Method not found: " + base::text_head(method));
}

// A supported requested version is echoed; a missing or unknown one gets the latest, leaving the
// client to decide.
ojson Dispatcher::initialize(const ojson& params) const {
  std::string version = supported_versions().front();
  if (auto v = params.find("protocolVersion"); v != params.end()) {
    const auto& asked = v->get_ref<const std::string&>();
    if (is_supported_version(asked)) version = asked;
  }
  // title and instructions are sent only when not empty.
  ojson info = {{"name", docs_.name}, {"version", docs_.version}};
  if (!docs_.title.empty()) info["title"] = docs_.title;
  ojson r = {{"protocolVersion", version},
             {"capabilities", {{"tools", {{"listChanged", false}}}}},
             {"serverInfo", std::move(info)}};
  if (!docs_.instructions.empty()) r["instructions"] = docs_.instructions;
  return r;
}

// Each listing is copied while the shared lock is held.
ojson Dispatcher::list_tools() const {
  std::shared_lock lock(mu_);
  ojson tools = ojson::array();
  for (const auto& t : tools_) tools.push_back(t->listing);
  return {{"tools", std::move(tools)}};
}

}  // namespace platform::mcp
