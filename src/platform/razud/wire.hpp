// The razud wire encoding: base::Value <-> one line of JSON.
//
// JSON's own forms carry none, bool, int, real (always written with a "." or
// an exponent, so 1.0 stays real), text, list and dict with text keys in
// their order. Other kinds are tagged objects with the key "$t":
//   {"$t": "tuple", "v": [...]}            {"$t": "set", "v": [...]}
//   {"$t": "complex", "v": [re, im]}
//   {"$t": "dict", "v": [[key, value], ...]}  (non-text keys, or a "$t" key)
//   {"$t": "array", "dtype": "real"|"int"|"complex", "shape": [...],
//    "v": [...]}                           (complex: re, im interleaved)
//   {"$t": "bytes", "v": ["00ff"]}          (lower-case hexadecimal)
//   {"$t": "int", "v": ["-1267650600228229401496703205376"]}  (beyond 64 bits,
//                                            in stored documents)
//   {"$t": "ellipsis", "v": []}
// Ints of any size are exact. Messages (encode_request, encode_result,
// encode_error, decode_request, decode_answer) carry them as plain JSON
// numbers, as Python's json writes and reads its ints, and also read the
// tagged form; their decimal text is bounded by the digit limit of
// base/int_text.hpp: a longer one is a ValueError with Python's text before
// any costly work. The document forms (encode, encode_to, decode: stored
// files) write an int beyond 64 bits in the tagged form, read both, and carry
// any int, so that a stored file reads back as it was written.
// Non-finite reals raise ValueError naming the value (never sent as null);
// handles raise TypeError. Decoding rejects malformed text and malformed
// tags with ValueError, and so an array whose shape describes more elements
// than max_array_elements() (every axis counted, an empty one as one; the
// product checked for overflow).
//
// Messages: a request is {"id": n, "method": name, "args": [...],
// "kwargs": {...}}; an answer {"id": n, "result": value} or {"id": n,
// "error": {"kind": "KeyError", "message": "'Q9.x'"}}. One message per line.
// An error answer carries the id of its request whenever that could be read
// (request_id), and at most a head of a long message (an input it quotes can
// be huge).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud::wire {

// The most elements an array on the wire may describe: the setting
// RAZUD_MAX_ARRAY_ELEMENTS (read at first use), else this default.
// The most containers (lists, mappings, the objects of tagged values) that
// a message or a stored document may hold one inside another: a deeper one
// is refused as malformed.
inline constexpr std::size_t kMaxNesting = 256;

inline constexpr std::size_t kDefaultMaxArrayElements = std::size_t{1} << 24;
std::size_t max_array_elements();
void set_max_array_elements(std::size_t n);

std::string encode(const base::Value& v);
void encode_to(std::string& out, const base::Value& v);
// A mapping as encode(Value(d)) writes it, without copying it into a Value.
void encode_to(std::string& out, const base::Dict& d);
base::Value decode(std::string_view text);

struct Request {
  base::Value id;  // an int (any size), or none when the request has none
  std::string method;
  base::List args;
  base::Dict kwargs;
};

// Reads a request line; ValueError for anything that is not one. Its
// arguments come in the server's form (stored.hpp): a list or another value
// that is no mapping is checked and kept as its text.
Request decode_request(std::string_view line);
std::string encode_request(std::int64_t id, std::string_view method, const base::List& args,
                           const base::Dict& kwargs);

// The id of a request line that decode_request refused: the int under "id"
// when the line's syntax lets it be found and it can be read, else none.
base::Value request_id(std::string_view line);

// Answer lines (without the line break). An error's message is cut to its
// first kErrorMessageHeadChars characters (base::text_head).
inline constexpr std::size_t kErrorMessageHeadChars = 4096;
// `room`: the bytes that the result was given (its length at least, or 0),
// made at once for the line, so that a large one is written once.
std::string encode_result(const base::Value& id, const base::Value& result, std::size_t room = 0);
// The same, of a result that is not kept: a text made for this one answer
// (stored.hpp's answer_text) becomes the answer line in place, without a
// copy (within its room: kAnswerRoom more bytes than the text, reserved as
// it is made). A text that others may hold is copied.
// Every answer is in the form of messages, whatever carried its value: a
// text kept in the stored form (a record read off the store, a value kept
// as it was stored) has its tagged ints written plain.
std::string encode_result(const base::Value& id, base::Value&& result, std::size_t room = 0);
inline constexpr std::size_t kAnswerRoom = 64;
std::string encode_error(const base::Value& id, std::string_view kind, std::string_view message);

struct Answer {
  base::Value id;
  bool ok = true;
  base::Value result;
  std::string kind;     // error kind when !ok
  std::string message;  // error message when !ok
};
// How an answer's result is read: whole (what a client reads), or in the
// server's form (stored.hpp: mappings made Dicts, every other value checked
// and kept as its text), for a large result that the client holds and reads
// little of (a task's start tree). Both refuse the same lines.
enum class ResultForm { Whole, Stored };
Answer decode_answer(std::string_view line, ResultForm form = ResultForm::Whole);

// Throws the base error named by `kind` (unknown kinds: RuntimeError with
// "Kind: message").
[[noreturn]] void throw_error(std::string_view kind, const std::string& message);

}  // namespace platform::razud::wire
