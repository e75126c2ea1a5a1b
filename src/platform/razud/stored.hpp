// The server's form of the values it keeps: the configuration tree, the
// instrument settings, the changes, snapshots and records.
//
// A server stores what clients send and sends it back; it looks into
// mappings only (a key walks through them). So a value read off a request or
// out of a stored document is made a Value only as far as that needs:
// mappings (plain JSON objects) become Dicts with text keys, and texts,
// ints of 64 bits, reals, bools and none become Values; every other value
// (a list, a tuple, a set, an array, bytes, an int beyond 64 bits, a
// mapping with keys that are not texts) is checked as a client would read
// it and kept as its wire text (`Encoded`), which costs its length where a
// list of Values costs some 50 bytes an item. Encoding sends the text as it
// is, so a client reads the value that was written.
//
// encoded_size gives the length of a value's document form (encode) without
// writing it: the text's length for an Encoded value, a walk over mappings.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud::wire {

// A value kept as its wire text, of the kind that reading it makes.
class Encoded final : public base::Object {
 public:
  // `one_answer`: made for one answer (answer_text), which nothing else
  // holds or copies: its answer line takes its text over. `entries`: those
  // of a mapping that a request's value held too many of to be built
  // (wire_read.hpp's Building), which entries() counts.
  Encoded(base::Kind kind, std::string text, bool frozen = false, bool one_answer = false, std::size_t entries = 0)
      : kind_(kind), frozen_(frozen), one_answer_(one_answer), entries_(entries), text_(std::move(text)) {}
  base::Kind kind() const { return kind_; }
  std::size_t entries() const { return entries_; }
  const std::string& text() const { return text_; }
  bool one_answer() const { return one_answer_; }
  // The text taken out, by the answer line of a value made for one answer.
  std::string take_text() { return std::move(text_); }
  // Whether its text holds an int beyond 64 bits in the tagged form of
  // stored documents ({"$t": "int", ...}), which a message writes as a plain
  // number (worked out at the first call; a text without one is only
  // searched).
  bool tagged_ints() const;

  // The kind's own name ("list", "tuple", "frozenset", ...).
  std::string type_name() const override;
  // The value's repr; a text of more than 1 MiB gives its kind and length
  // instead (an error message quotes at most a head of it).
  std::string repr() const override;
  bool equals(const base::Object& other) const override;
  std::size_t hash() const override;
  bool truthy() const override;
  // How many containers its text holds one inside another (worked out at
  // the first call).
  std::size_t nesting() const;

 private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  base::Kind kind_;
  bool frozen_;
  bool one_answer_;
  std::size_t entries_;
  std::string text_;
  mutable std::atomic<std::size_t> nesting_{kUnknown};
  // 0: not looked at yet; 1: none; 2: some.
  mutable std::atomic<unsigned char> tagged_ints_{0};
};

base::Value encoded(base::Kind kind, std::string text, bool frozen = false, std::size_t entries = 0);

// A value made for one answer, which nothing else holds: its text, in the
// message form, made of `v` (whose encoded_size is `bytes`), or the stored
// document `text` of a mapping (read off the store: written out as a message
// as it goes out, should it hold a tagged int). Its answer line takes the
// text over (encode_result).
base::Value answer_text(const base::Value& v, std::size_t bytes);
base::Value answer_text(base::Kind kind, std::string text);

// What the server keeps of a value written into its tree or instrument
// settings: a text of kKeptTextFrom bytes or more, at any depth of
// mappings, is kept as its wire text, so that an answer that carries it
// shares it rather than copying it while the server's lock is held.
inline constexpr std::size_t kKeptTextFrom = std::size_t{1} << 20;
base::Value kept(base::Value v);
// The Encoded value that `v` holds, or nullptr.
const Encoded* encoded_of(const base::Value& v);
// The kind of what `v` holds (an Encoded value's kind for one).
base::Kind stored_kind(const base::Value& v);

// A stored document (the form that encode writes) read in the server's form.
base::Value decode_stored(std::string_view text);
// An Encoded list or tuple made a List or Tuple of items in the server's
// form (one level); anything else as it is.
base::Value opened(base::Value v);
// The same for a list of pairs: its items that are lists come as lists too
// (read in one pass; their items kept as any read item is).
base::Value opened_pairs(base::Value v);
// A mapping kept as its text for the entries it held as a request was read
// (wire_read.hpp's Building: more than the tree may hold) read in the
// server's form, whatever it holds, what it builds counted as the request's
// (a record is no part of the tree); anything else as it is.
base::Value opened_mapping(base::Value v);
// `v` with every Encoded value in it read whole (what a client would read);
// the second reads them in place.
base::Value materialize(const base::Value& v);
base::Value materialize(base::Value&& v);

// A tree in the server's form as a client holds it: the Encoded values in
// its mappings (at any depth) read whole, the smallest first, each of at
// most `each` bytes of text and all of them together at most `all`; larger
// ones stay Encoded, to be read whole where they are read (materialize).
// The settings that a client reads of a tree, a few bytes each, are values
// then as ever, while a large value written into the tree costs the client
// its text (a list of numbers read whole costs some 50 bytes an item).
inline constexpr std::size_t kOpenEach = std::size_t{64} << 10;
inline constexpr std::size_t kOpenAll = std::size_t{4} << 20;
base::Value opened_small(base::Value tree, std::size_t each = kOpenEach, std::size_t all = kOpenAll);

// How many containers encode(v) (or encode(Value(d))) holds one inside
// another: 0 for a value that is no container, 1 for [] or {"a": 1}, 2 for
// a tuple ({"$t": "tuple", "v": [...]}) or [[]]. Messages write an int
// beyond 64 bits plain, but it counts as its tagged form here, so that
// what fits a stored document fits a message too.
std::size_t nesting(const base::Value& v);
std::size_t nesting(const base::Dict& d);

// How many entries the mappings of `v` (or `d`) hold at any depth, `d`'s
// own included: what keeps a value of the server's form in memory beside
// its texts, and what a client holds of it. An Encoded value holds none,
// but for a mapping kept as its text (one whose keys are not all texts, or
// one of a request kept for its entries), which counts its own and those of
// the mappings among its values.
std::size_t entries(const base::Value& v);
std::size_t entries(const base::Dict& d);

// The length of encode(v), and of encode(Value(d)).
std::size_t encoded_size(const base::Value& v);
// At least that length (or that of v in a message), worked out without
// writing a number or looking into a text: a quick look whether a value may
// be large, before its length is worked out.
std::size_t encoded_size_at_most(const base::Value& v);
std::size_t encoded_size(const base::Dict& d);
// The length of a text's encoded form, quotes included.
std::size_t encoded_text_size(std::string_view s);

}  // namespace platform::razud::wire
