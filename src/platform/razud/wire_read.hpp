// Reading the wire encoding: the reader behind wire.hpp's decoders and
// stored.hpp's stored form (internal to the razud library).
//
// Two modes. `Build` makes every value whole (what a client reads). `Store`
// is the server's: a mapping written as a plain JSON object is made a
// Dict, so that keys can be walked through it, and so are texts, numbers of
// 64 bits, bools and none; every other value (an array, a tagged value, an
// int beyond 64 bits) is checked as thoroughly as `Build` would read it and
// kept as its text (stored.hpp's Encoded), which costs its length and no
// more. A value that `Build` refuses is refused in `Store` mode too, with
// the same error.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud::wire::detail {

// The length of the run at the start of `s` free of '"', '\\' and control
// characters (and, with `ascii`, of bytes beyond ASCII).
std::size_t plain_run(const char* s, std::size_t n, bool ascii);

// The most containers that one open inside another in `text`, a JSON
// document that was read without an error (0 for one without any).
std::size_t nesting(std::string_view text);

enum class Mode { Build, Store };

// One JSON document (a byte order mark at the start skipped).
base::Value read_document(std::string_view text, Mode mode);

// A request line: the member "id" is built, "args" is a list of values
// read in store mode, every other member is read in store mode. A line
// whose top object is tagged is read whole in `Build` mode.
base::Value read_request(std::string_view text);

// An answer line whose member "result" is read in store mode, every other
// member built (a line whose top object is tagged is read whole in `Build`
// mode).
base::Value read_stored_answer(std::string_view text);

// The items of the JSON array `text`, each read in store mode.
base::List read_stored_items(std::string_view text);
// The same, but an item that is an array comes as the list of its items,
// each read in store mode.
base::List read_stored_pairs(std::string_view text);

// `v` appended in the form of messages (an int of any size as a plain
// number), as encode_result writes it.
void encode_message(std::string& out, const base::Value& v);

}  // namespace platform::razud::wire::detail
