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

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud::wire::detail {

// The length of the run at the start of `s` free of '"', '\\' and control
// characters (and, with `ascii`, of bytes beyond ASCII): eight bytes at a
// time, a byte per step only for the last few.
inline std::size_t plain_run(const char* s, std::size_t n, bool ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t slash = w ^ (ones * '\\');
      // (x - ones) & ~x sets the high bit of every byte of x that is zero,
      // (w - 0x20 in each byte) & ~w of every byte below 0x20; a borrow can
      // also mark bytes above a marked one, never below, so the lowest mark
      // is exact.
      std::uint64_t hit = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
      if (ascii) hit |= w;
      hit &= highs;
      if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
    }
  }
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == '"' || u == '\\' || (ascii && u >= 0x80)) break;
  }
  return i;
}

// The most containers that one open inside another in `text`, a JSON
// document that was read without an error (0 for one without any).
std::size_t nesting(std::string_view text);

// A tagged value's mapping ({"$t": tag, ...}) made the value it stands for
// (ValueError "malformed tagged value: ..." when it is none).
base::Value untag(base::Dict d);
// `d` with its entries moved into room for them alone.
base::Dict at_size(base::Dict&& d);

enum class Mode { Build, Store };

// What reading a request off a link builds, counted as it is built, on the
// thread of a BuildingScope, by read_request and by the readers of the
// lists of its arguments as its method opens them (read_stored_items,
// read_stored_pairs):
// - the bytes that its values take in memory, told to `room` in steps of
//   at least kStep as they pass `counted` (what was counted for them
//   already); `room` may wait for them, and throws to refuse the request;
// - the entries of the mappings of each value at its top (an argument, an
//   item of a list opened), in every form the wire gives a mapping (a
//   tagged one counts its pairs and the entries of the mappings among their
//   values before it is built): a mapping that would make them more than
//   `max_entries` is built no further but kept as its text (stored.hpp's
//   Encoded) with its entries counted, for a write to refuse in its words.
struct Building {
  static constexpr std::size_t kStep = std::size_t{64} << 10;
  std::size_t max_entries = SIZE_MAX;
  std::function<void(std::size_t)> room;
  std::size_t counted = 0;
  std::size_t built = 0;

  void add(std::size_t bytes) {
    built += bytes;
    if (built <= counted) return;
    const std::size_t more = std::max(built - counted, kStep);
    if (room) room(more);
    counted += more;
  }
};

// Counts what the reads above build on this thread into `b` while it lasts.
class BuildingScope {
 public:
  explicit BuildingScope(Building& b);
  ~BuildingScope();
  BuildingScope(const BuildingScope&) = delete;
  BuildingScope& operator=(const BuildingScope&) = delete;

 private:
  Building* outer_;
};

// One JSON document (a byte order mark at the start skipped).
base::Value read_document(std::string_view text, Mode mode);

// A request line: the member "id" is built, "args" is a list of values
// read in store mode, every other member is read in store mode. A line
// whose top object is tagged is read whole in `Build` mode, and then its
// arguments ("args" and the members of "kwargs") are made the server's
// form, as they are read off a plain one.
base::Value read_request(std::string_view text);

// An answer line whose member "result" is read in store mode, every other
// member built (a line whose top object is tagged is read whole in `Build`
// mode).
base::Value read_stored_answer(std::string_view text);

// The JSON document `text` read in store mode, what it builds counted into
// this thread's Building (if any) but its entries not bounded.
base::Value read_stored_counted(std::string_view text);

// The items of the JSON array `text`, each read in store mode.
base::List read_stored_items(std::string_view text);
// The same, but an item that is an array comes as the list of its items,
// each read in store mode.
base::List read_stored_pairs(std::string_view text);

// Whether the JSON document `text` (read without an error) holds a tagged
// int ({"$t": "int", ...}): a look for the tag alone, which cannot stand
// inside a text (its quotes would be escaped there).
bool holds_tagged_int(std::string_view text);

// `v` appended in the form of messages (an int of any size as a plain
// number), as encode_result writes it.
void encode_message(std::string& out, const base::Value& v);

}  // namespace platform::razud::wire::detail
