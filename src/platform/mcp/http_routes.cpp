// What the endpoint answers: Host/Origin and token checks, sessions,
// protocol version, the JSON-RPC message of a POST.
#include <string_view>

#include "platform/mcp/access.hpp"
#include "platform/mcp/http_detail.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp::http_detail {

namespace {

// Lower-cases ASCII letters only; every other byte, UTF-8 included, passes unchanged, so all
// matching here is ASCII case-insensitive.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds `word` (lower case), ignoring case.
bool contains_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  // Tries each start position and compares byte by byte; an empty word matches at position 0, so
  // it is found in any text, even an empty one.
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// Comparing only the first word.size() bytes lets contains_nocase match at position 0 alone, so
// "Application/JSON; charset=utf-8" starts with "application/json" and parameters after the media
// type are accepted.
bool starts_nocase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && contains_nocase(text.substr(0, word.size()), word);
}

// An absent header and an empty one both give an empty view, which is why has_header exists where
// presence matters; the view points into the request and is valid only while it lives.
std::string_view header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

bool has_header(const Request& req, std::string_view name) { return req.find(name) != req.end(); }

Reply json_reply(unsigned status, const ojson& body) {
  return Reply{status, dump(body), "application/json", {}};
}

// A client that accepts only an event stream gets its answer as one event.
bool wants_event_stream(const Request& req) {
  const std::string_view accept = header(req, "Accept");
  if (!contains_nocase(accept, "text/event-stream")) return false;
  return !contains_nocase(accept, "application/json") && !contains_nocase(accept, "*/*") &&
         !contains_nocase(accept, "application/*");
}

// Needs an id as well as the method, so an initialize sent as a notification is not treated as one
// and must name a session like any other message.
bool is_initialize_request(const ojson& msg) {
  if (!msg.is_object() || !msg.contains("id")) return false;
  auto m = msg.find("method");
  return m != msg.end() && m->is_string() && *m == "initialize";
}

Reply not_allowed(std::string message) {
  Reply r = error_reply(405, rpc::kServerError, message);
  r.headers.emplace_back("Allow", "POST, DELETE");
  return r;
}

// Host, Origin and token, for every method: a refused caller learns nothing.
std::optional<Reply> refusal(const Shared& shared, const Request& req) {
  if (std::string why = shared.config.policy.host_refusal(std::string(header(req, "Host"))); !why.empty())
    return error_reply(403, rpc::kServerError, why);
  if (has_header(req, "Origin")) {
    if (std::string why = shared.config.policy.origin_refusal(std::string(header(req, "Origin"))); !why.empty())
      return error_reply(403, rpc::kServerError, why);
  }
  // With no token configured this step passes everyone; a mismatch gets 401 with a Bearer
  // challenge.
  if (shared.token && !bearer_matches(std::string(header(req, "Authorization")), *shared.token)) {
    Reply r = error_reply(401, rpc::kServerError,
                          "Unauthorized: send the access token as 'Authorization: Bearer <token>'");
    r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"mcp\"");
    return r;
  }
  return std::nullopt;
}

// The session a request names, renewed; a reply (400 or 404) when there is none.
std::optional<Reply> session_problem(Shared& shared, const Request& req) {
  // A missing header gives 400 and an id the store does not find gives 404 with kSessionNotFound,
  // so a client can tell a malformed request from an ended session.
  if (!has_header(req, "Mcp-Session-Id"))
    return error_reply(400, rpc::kServerError, "Bad Request: Mcp-Session-Id header is required");
  if (!shared.sessions.find(std::string(header(req, "Mcp-Session-Id"))))
    return error_reply(404, rpc::kSessionNotFound, "Not Found: unknown or ended session");
  return std::nullopt;
}

Routed post(Shared& shared, const Request& req) {
  Routed out;
  // Checked before the body is parsed, so a wrong content type gets 415 whatever the body holds.
  if (!starts_nocase(header(req, "Content-Type"), "application/json")) {
    out.reply = error_reply(415, rpc::kServerError, "Unsupported Media Type: Content-Type must be application/json");
    return out;
  }
  Parsed parsed = parse_message(req.body());
  if (parsed.error) {
    // The parse error is already a JSON-RPC error message and is sent as the body with status 400.
    out.reply = json_reply(400, *parsed.error);
    return out;
  }
  ojson& msg = *parsed.message;
  // An initialize request skips the session and version checks below and leaves out.session empty.
  const bool init = is_initialize_request(msg);
  out.sse = wants_event_stream(req);
  if (!init) {
    if (auto problem = session_problem(shared, req)) {
      out.reply = std::move(problem);
      return out;
    }
    // The version header is optional: without it the request goes on, and only a value
    // is_supported_version rejects gets 400 listing the supported versions.
    if (has_header(req, "MCP-Protocol-Version")) {
      const std::string v(header(req, "MCP-Protocol-Version"));
      if (!is_supported_version(v)) {
        out.reply = error_reply(400, rpc::kServerError,
                                "Bad Request: unsupported MCP-Protocol-Version '" + v +
                                    "' (supported: " + supported_versions_text() + ")");
        return out;
      }
    }
    // Set only after both checks pass, so the dispatcher receives a session the store has found.
    out.session = std::string(header(req, "Mcp-Session-Id"));
  }
  // A tool call takes the message; anything else leaves it for handle().
  if ((out.call = shared.dispatcher.accept_call(std::move(msg), out.session))) return out;
  out.reply = post_reply(shared, shared.dispatcher.handle(msg, out.session), init, out.sse);
  return out;
}

}  // namespace

// The error response carries a null id, because these replies are built without reading the
// message's id.
Reply error_reply(unsigned status, int code, const std::string& message) {
  return json_reply(status, error_response(nullptr, code, message));
}

Reply post_reply(Shared& shared, const std::optional<ojson>& answer, bool init, bool sse) {
  // No answer, as for a notification, gives 202 with an empty body.
  if (!answer) return Reply{202, {}, {}, {}};
  unsigned status = 200;
  Reply r;
  if (auto e = answer->find("error"); e != answer->end()) {
    const int code = (*e)["code"].get<int>();
    // Only invalid-request and parse errors become 400; any other JSON-RPC error is sent with 200
    // and the error inside the body.
    if (code == rpc::kInvalidRequest || code == rpc::kParseError) status = 400;
  } else if (init) {
    // A successful initialize creates the session from the protocolVersion in its result and
    // returns the new id in Mcp-Session-Id; a failed initialize creates none.
    const std::string version = (*answer)["result"]["protocolVersion"].get<std::string>();
    r.headers.emplace_back("Mcp-Session-Id", shared.sessions.create(version));
  }
  r.status = status;
  if (sse) {
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.content_type = "text/event-stream";
    // The event-stream form carries the whole answer as one "message" event ended by a blank line.
    r.body = "event: message\ndata: " + dump(*answer) + "\n\n";
  } else {
    r.content_type = "application/json";
    r.body = dump(*answer);
  }
  return r;
}

Routed route(Shared& shared, const Request& req) {
  Routed out;
  std::string_view target = req.target();
  // The query string is dropped first, so "/mcp?x=1" matches a path of "/mcp"; any other path gets
  // a bare 404 before Host, Origin or token are checked.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target != shared.config.path) {
    out.reply = Reply{404, {}, {}, {}};
    return out;
  }
  if ((out.reply = refusal(shared, req))) return out;
  // Any standard exception from the handlers is logged and answered with 500, and a pending tool
  // call is dropped so none runs for a request already answered.
  try {
    switch (req.method()) {
      case http::verb::post:
        return post(shared, req);
      case http::verb::get:
        out.reply = not_allowed("Method Not Allowed: this endpoint offers no event stream");
        return out;
      case http::verb::delete_:
        // DELETE needs a known session just as POST does; it erases it and answers 200 with no
        // body.
        if ((out.reply = session_problem(shared, req))) return out;
        shared.sessions.erase(std::string(header(req, "Mcp-Session-Id")));
        out.reply = Reply{200, {}, {}, {}};
        return out;
      default:
        out.reply = not_allowed("Method Not Allowed");
        return out;
    }
  } catch (const std::exception& e) {
    logger()->error("HTTP handler failed: {}", e.what());
    out.call.reset();
    out.reply = error_reply(500, rpc::kInternalError, "Internal error");
    return out;
  }
}

}  // namespace platform::mcp::http_detail
