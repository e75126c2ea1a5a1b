/*
 * Writes Values as JSON text and reads requests and answers back, in two forms: messages exchanged
 * with the server and documents kept in files. None, bools, ints, reals, text, lists and
 * text-keyed dicts map to plain JSON. Complex numbers, tuples, sets, arrays, bytes, ellipsis,
 * tagged dicts and, in documents, big ints become objects tagged {"$t": tag, ...}. put_value
 * dispatches on the kind and recurses through put_items and put_dict; the Form changes only how
 * big ints and stored handles are written. The document entry points lift the int digit limit.
 * throw_error turns an error kind named in an answer back into the matching exception.
 */
#include "platform/razud/wire.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "base/utf8.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/wire_read.hpp"

namespace platform::razud::wire {

using base::Kind;
using base::Value;

namespace {

using detail::plain_run;

// Marks a tagged object. plain_dict refuses a dict holding this key, so a real dict can never be
// read back as a tag.
constexpr std::string_view kTag = "$t";

// An int beyond 64 bits travels as decimal text, bounded by the digit limit
// (base/int_text.hpp) in messages: a request or answer holding a longer one
// is refused before any costly work, and fails alone. Messages write it as a
// plain JSON number (what Python's json reads as its int); the document forms
// (encode, encode_to, decode: the stand-in's files, snapshots, the chip file)
// keep the tagged form that they have always held, and carry any int, so
// that what was stored reads back, also with an earlier version.
enum class Form { Message, Document };

// Declared ahead because put_items and put_dict recurse into it.
void put_value(std::string& out, const Value& v, Form form);

void put_text(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run that needs no escape goes in at once.
    const std::size_t j = i + plain_run(s.data() + i, s.size() - i, false);
    out.append(s.data() + i, j - i);
    // When the whole remainder is plain, j reaches the end and the loop stops without reading
    // s[j].
    if (j == s.size()) break;
    const char c = s[j];
    i = j + 1;
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void put_real(std::string& out, double d) {
  // NaN and the infinities have no JSON form, so sending one raises ValueError instead of writing
  // text the reader would refuse.
  if (!std::isfinite(d)) {
    throw base::ValueError("cannot send the non-finite real " + base::repr_real(d));
  }
  base::repr_real_to(out, d);
}

void put_items(std::string& out, const std::vector<Value>& items, Form form) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : items) {
    if (!first) out.push_back(',');
    first = false;
    put_value(out, e, form);
  }
  out.push_back(']');
}

void open_tag(std::string& out, std::string_view tag) {
  out += "{\"$t\":\"";
  out += tag;
  out += "\",";
}

void put_array(std::string& out, const base::Array& a) {
  // The table is indexed by the dtype's integer value, so its order has to follow
  // base::Array::Dtype's.
  static constexpr const char* dtypes[] = {"real", "complex", "int"};
  open_tag(out, "array");
  out += "\"dtype\":\"";
  out += dtypes[static_cast<int>(a.dtype())];
  out += "\",\"shape\":[";
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(a.shape[i]);
  }
  out += "],\"v\":[";
  switch (a.dtype()) {
    case base::Array::Dtype::Real:
      for (std::size_t i = 0; i < a.reals().size(); ++i) {
        if (i) out.push_back(',');
        put_real(out, a.reals()[i]);
      }
      break;
    // Complex elements are flattened into consecutive real, imaginary pairs, so "v" holds twice as
    // many numbers as the array has elements.
    case base::Array::Dtype::Complex:
      for (std::size_t i = 0; i < a.complexes().size(); ++i) {
        if (i) out.push_back(',');
        put_real(out, a.complexes()[i].real());
        out.push_back(',');
        put_real(out, a.complexes()[i].imag());
      }
      break;
    case base::Array::Dtype::Int:
      for (std::size_t i = 0; i < a.ints().size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(a.ints()[i]);
      }
      break;
  }
  out += "]}";
}

// A dict goes out as a plain JSON object only if every key is text and none equals "$t"; otherwise
// it becomes a tagged list of pairs.
bool plain_dict(const base::Dict& d) {
  for (const auto& [k, v] : d) {
    if (!k.is_text() || k.as_text() == kTag) return false;
  }
  return true;
}

void put_dict(std::string& out, const base::Dict& d, Form form) {
  if (plain_dict(d)) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : d) {
      if (!first) out.push_back(',');
      first = false;
      put_text(out, k.as_text());
      out.push_back(':');
      put_value(out, v, form);
    }
    out.push_back('}');
    return;
  }
  // For example, {1: "a"} becomes {"$t":"dict","v":[[1,"a"]]}. Each key is written by put_value,
  // so it keeps its own kind.
  open_tag(out, "dict");
  out += "\"v\":[";
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    put_value(out, k, form);
    out.push_back(',');
    put_value(out, v, form);
    out.push_back(']');
  }
  out += "]}";
}

const base::Dict& as_message(const Value& v) {
  if (!v.is_dict()) throw base::ValueError("a message must be a JSON object");
  return v.as_dict();
}

std::atomic<std::size_t>& array_limit() {
  // The static is initialised once, from RAZUD_MAX_ARRAY_ELEMENTS or the default, on first use.
  // After that, set_max_array_elements replaces it atomically for all threads.
  static std::atomic<std::size_t> limit{base::env_count("RAZUD_MAX_ARRAY_ELEMENTS", kDefaultMaxArrayElements)};
  return limit;
}

}  // namespace

std::size_t max_array_elements() { return array_limit().load(); }

void set_max_array_elements(std::size_t n) { array_limit().store(n); }

namespace {

void put_value(std::string& out, const Value& v, Form form) {
  switch (v.kind()) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: {
      // Any int64 fits in 24 chars, since it takes at most 20 with its sign. to_chars writes no
      // terminator, so only up to end is appended.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
      out.append(digits, end);
      return;
    }
    case Kind::Real: put_real(out, v.as_real()); return;
    case Kind::Complex:
      open_tag(out, "complex");
      out += "\"v\":[";
      put_real(out, v.as_complex().real());
      out.push_back(',');
      put_real(out, v.as_complex().imag());
      out += "]}";
      return;
    case Kind::Text: put_text(out, v.as_text()); return;
    case Kind::List: put_items(out, v.as_list(), form); return;
    case Kind::Tuple:
      open_tag(out, "tuple");
      out += "\"v\":";
      put_items(out, v.as_tuple(), form);
      out.push_back('}');
      return;
    case Kind::Set:
      // Frozen and plain sets keep distinct tags, so each decodes back to its own kind.
      open_tag(out, v.as_set().frozen() ? "frozenset" : "set");
      out += "\"v\":";
      put_items(out, v.as_set().items(), form);
      out.push_back('}');
      return;
    case Kind::Dict: put_dict(out, v.as_dict(), form); return;
    case Kind::Array: put_array(out, v.as_array()); return;
    case Kind::Bytes: {
      static constexpr char digits[] = "0123456789abcdef";
      open_tag(out, "bytes");
      // The bytes travel as one lowercase hex string inside a one-element list: "\x01\xff" becomes
      // "01ff".
      out += "\"v\":[\"";
      for (const char c : v.as_bytes()) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
      }
      out += "\"]}";
      return;
    }
    case Kind::BigInt:
      // Messages write the digits as a bare JSON number. Documents wrap the decimal text in an
      // "int" tag, so any length survives a reader without big-int support.
      if (form == Form::Message) {
        out += v.as_big_int().to_decimal();
        return;
      }
      open_tag(out, "int");
      out += "\"v\":[\"" + v.as_big_int().to_decimal() + "\"]}";
      return;
    case Kind::Ellipsis:
      open_tag(out, "ellipsis");
      out += "\"v\":[]}";
      return;
    case Kind::Handle:
      // A handle holding encoded text is spliced in as it stands. Any other handle cannot be sent
      // and raises TypeError.
      if (const Encoded* e = encoded_of(v)) {
        // A stored document's tagged int goes out plain in a message.
        // (Read as stored, whatever its digits; written within the
        // messages' digit limit.)
        if (form == Form::Message && e->tagged_ints()) {
          // Only text holding a tagged int is rebuilt and rewritten. Splicing it unchanged would
          // carry the document's "int" tag into a message, which writes big ints plain.
          Value whole;
          {
            const base::IntMaxStrDigitsScope unbounded(0);
            whole = detail::read_document(e->text(), detail::Mode::Build);
          }
          put_value(out, whole, form);
        } else {
          out += e->text();
        }
        return;
      }
      throw base::TypeError("cannot send an object of type " + v.type_name() + " to the server");
  }
}

}  // namespace

void detail::encode_message(std::string& out, const Value& v) { put_value(out, v, Form::Message); }

// Scans the raw text without parsing it. For each occurrence of "int", it walks backwards over
// JSON whitespace to a colon, then over more whitespace to the "$t" key.
bool detail::holds_tagged_int(std::string_view text) {
  constexpr std::string_view kInt = "\"int\"";
  constexpr std::string_view kTagKey = "\"$t\"";
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = text.find(kInt); at != std::string_view::npos; at = text.find(kInt, at + kInt.size())) {
    // "$t" : "int", whatever the spaces between.
    std::size_t i = at;
    while (i > 0 && space(text[i - 1])) --i;
    // No colon before this "int" means it is not a tag's value, so the search moves on to the next
    // occurrence.
    if (i == 0 || text[i - 1] != ':') continue;
    --i;
    while (i > 0 && space(text[i - 1])) --i;
    if (i >= kTagKey.size() && text.substr(i - kTagKey.size(), kTagKey.size()) == kTagKey) return true;
  }
  return false;
}

void encode_to(std::string& out, const Value& v) {
  // Documents carry ints of any length, so the digit limit is lifted for the whole write. The same
  // applies to the Dict overload and to decode.
  const base::IntMaxStrDigitsScope unbounded(0);
  put_value(out, v, Form::Document);
}

void encode_to(std::string& out, const base::Dict& d) {
  const base::IntMaxStrDigitsScope unbounded(0);
  put_dict(out, d, Form::Document);
}

std::string encode(const Value& v) {
  std::string out;
  encode_to(out, v);
  return out;
}

Value decode(std::string_view text) {
  const base::IntMaxStrDigitsScope unbounded(0);
  return detail::read_document(text, detail::Mode::Build);
}

Request decode_request(std::string_view line) {
  Request r;
  Value msg = detail::read_request(line);
  // Throws unless the top level is a JSON object, so the as_dict below is valid.
  as_message(msg);
  // The message is taken apart: its arguments move into the request.
  base::Dict& d = msg.as_dict();
  if (const Value* id = d.find(Value("id"))) {
    // The id may be an int, a big int or null. When absent, r.id keeps its default.
    if (!id->is_int() && !id->is_big_int() && !id->is_none()) throw base::ValueError("request id must be an integer");
    r.id = *id;
  }
  const Value* method = d.find(Value("method"));
  if (!method || !method->is_text()) throw base::ValueError("request lacks a method name");
  r.method = method->as_text();
  if (Value* args = d.find(Value("args"))) {
    if (!args->is_list()) throw base::ValueError("request args must be a list");
    // msg is local, so the args and kwargs are moved out rather than copied.
    r.args = std::move(args->as_list());
  }
  if (Value* kwargs = d.find(Value("kwargs"))) {
    if (!kwargs->is_dict()) throw base::ValueError("request kwargs must be a mapping");
    r.kwargs = std::move(kwargs->as_dict());
  }
  return r;
}

std::string encode_request(std::int64_t id, std::string_view method, const base::List& args,
                           const base::Dict& kwargs) {
  // This id is an int64, so to_string suffices. kwargs is written only when non-empty.
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":";
  put_text(out, method);
  out += ",\"args\":";
  put_items(out, args, Form::Message);
  if (!kwargs.empty()) {
    out += ",\"kwargs\":";
    put_dict(out, kwargs, Form::Message);
  }
  out.push_back('}');
  return out;
}

std::string encode_result(const Value& id, const Value& result, std::size_t room) {
  std::string out;
  // A result kept as its text, or one given its room (a task's start, with
  // the tree), is written once, into room made for it.
  if (const Encoded* e = encoded_of(result)) room = std::max(room, e->text().size());
  if (room > 0) out.reserve(room + kAnswerRoom);
  out += "{\"id\":";
  put_value(out, id, Form::Message);
  out += ",\"result\":";
  put_value(out, result, Form::Message);
  out.push_back('}');
  return out;
}

std::string encode_result(const Value& id, Value&& result, std::size_t room) {
  // Only a text made for this one answer is taken: nothing else holds it.
  const Encoded* made = result.is_handle() ? encoded_of(result) : nullptr;
  // When the text may be shared, or holds tagged ints that must be rewritten, the copying overload
  // does the work.
  if (made == nullptr || !made->one_answer() || made->tagged_ints()) return encode_result(id, result, room);
  std::string head = "{\"id\":";
  put_value(head, id, Form::Message);
  head += ",\"result\":";
  // The prepared text is taken out of the handle, and the head is inserted in front of it, so the
  // result is not written a second time.
  std::string out = const_cast<Encoded*>(made)->take_text();
  out.insert(0, head);
  out.push_back('}');
  return out;
}

std::string encode_error(const Value& id, std::string_view kind, std::string_view message) {
  std::string out = "{\"id\":";
  put_value(out, id, Form::Message);
  out += ",\"error\":{\"kind\":";
  put_text(out, kind);
  out += ",\"message\":";
  // The message is cut to kErrorMessageHeadChars, so an error answer stays bounded whatever the
  // exception said.
  put_text(out, base::text_head(message, kErrorMessageHeadChars));
  out += "}}";
  return out;
}

Value request_id(std::string_view line) {
  // Only the "id" member is read, so this works on a line whose other parts fail to read. An id
  // that is absent, unreadable or not an integer gives None.
  const auto text = base::json_member_text(line, "id");
  if (!text) return Value();
  try {
    Value id = detail::read_document(*text, detail::Mode::Build);
    if (id.is_int() || id.is_big_int()) return id;
  } catch (const base::ValueError&) {
    // An id that cannot be read is none.
  }
  return Value();
}

Answer decode_answer(std::string_view line, ResultForm form) {
  Answer a;
  // Stored answers go through read_stored_answer. Others are read as a document under whatever
  // digit limit is in force.
  Value msg = form == ResultForm::Stored ? detail::read_stored_answer(line)
                                         : detail::read_document(line, detail::Mode::Build);
  as_message(msg);
  // The message is taken apart: its result moves into the answer.
  base::Dict& d = msg.as_dict();
  if (const Value* id = d.find_text("id")) a.id = *id;
  // An error takes precedence: an answer holding both error and result is treated as an error. Its
  // kind and message must both be text, or ValueError is raised.
  if (const Value* err = d.find_text("error")) {
    a.ok = false;
    const Value* kind = err->is_dict() ? err->get("kind") : nullptr;
    const Value* message = err->is_dict() ? err->get("message") : nullptr;
    if (!kind || !kind->is_text() || !message || !message->is_text()) {
      throw base::ValueError("malformed error answer");
    }
    a.kind = kind->as_text();
    a.message = message->as_text();
    return a;
  }
  Value* result = d.find_text("result");
  // Without an error, a missing result is malformed. Its value is moved out of the local message
  // into the answer.
  if (!result) throw base::ValueError("answer holds neither a result nor an error");
  a.result = std::move(*result);
  return a;
}

void throw_error(std::string_view kind, const std::string& message) {
  using Thrower = void (*)(const std::string&);
#define KIND(Name) {#Name, [](const std::string& m) { throw base::Name(m); }}
  // Maps each kind name to a lambda throwing that base exception. KIND stringises the same token
  // it uses as the type, so a name and its exception cannot drift apart.
  static const std::pair<std::string_view, Thrower> table[] = {
      KIND(KeyError),          KIND(IndexError),        KIND(LookupError),
      KIND(ValueError),        KIND(UnicodeError),      KIND(TypeError),
      KIND(AttributeError),    KIND(RuntimeError),      KIND(NotImplementedError),
      KIND(RecursionError),    KIND(OSError),           KIND(FileNotFoundError),
      KIND(FileExistsError),   KIND(PermissionError),   KIND(IsADirectoryError),
      KIND(ConnectionError),   KIND(ConnectionRefusedError), KIND(TimeoutError),
      KIND(ArithmeticError),   KIND(ZeroDivisionError), KIND(OverflowError),
      KIND(SyntaxError),       KIND(AssertionError),    KIND(ImportError),
      KIND(ModuleNotFoundError), KIND(NotALiteralError), KIND(MemoryError),
      KIND(CancelledError),
  };
#undef KIND
  for (const auto& [name, thrower] : table) {
    // A match throws, so the loop runs on only while no name matches. An unknown kind reaches the
    // RuntimeError with the kind prefixed, as in "FooError: boom".
    if (name == kind) thrower(message);
  }
  throw base::RuntimeError(std::string(kind) + ": " + message);
}

}  // namespace platform::razud::wire
