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

#include <cstddef>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud::wire {

// A value kept as its wire text, of the kind that reading it makes.
class Encoded final : public base::Object {
 public:
  Encoded(base::Kind kind, std::string text, bool frozen = false)
      : kind_(kind), frozen_(frozen), text_(std::move(text)) {}
  base::Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The kind's own name ("list", "tuple", "frozenset", ...).
  std::string type_name() const override;
  // The value's repr; a text of more than 1 MiB gives its kind and length
  // instead (an error message quotes at most a head of it).
  std::string repr() const override;
  bool equals(const base::Object& other) const override;
  std::size_t hash() const override;
  bool truthy() const override;

 private:
  base::Kind kind_;
  bool frozen_;
  std::string text_;
};

base::Value encoded(base::Kind kind, std::string text, bool frozen = false);
// The Encoded value that `v` holds, or nullptr.
const Encoded* encoded_of(const base::Value& v);
// The kind of what `v` holds (an Encoded value's kind for one).
base::Kind stored_kind(const base::Value& v);

// A stored document (the form that encode writes) read in the server's form.
base::Value decode_stored(std::string_view text);
// An Encoded list or tuple made a List or Tuple of items in the server's
// form (one level); anything else as it is.
base::Value opened(base::Value v);
// `v` with every Encoded value in it read whole (what a client would read).
base::Value materialize(const base::Value& v);

// The length of encode(v), and of encode(Value(d)).
std::size_t encoded_size(const base::Value& v);
std::size_t encoded_size(const base::Dict& d);
// The length of a text's encoded form, quotes included.
std::size_t encoded_text_size(std::string_view s);

}  // namespace platform::razud::wire
