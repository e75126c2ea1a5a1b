// The codec of the parameter file: Python's pickle format, limited to plain
// data, so the lab's Python tools read and write the same file.
//
// Writing uses protocol 4 (with frames, without memo entries) and stores
// every kind the reader gives: none, bool, int (of any size), float,
// complex, str, bytes, list, tuple, dict, set, frozenset (a frozen
// base::Set) and Ellipsis. Reading takes protocols 0 to 5 and builds those
// kinds; shared references (memo entries) are followed, and since Values do
// not share, what they expand to counts against a limit of produced bytes
// (max_bytes()). A bytearray (which no Value kind holds) is refused with a
// DecodeError that names where it lies ("the value at ['Q0']['raw'] is
// bytearray, ..."); a class, a function, any other callable or a structure
// that contains itself is refused with DecodeError too, and nothing in the
// data is ever executed or imported. No decoder lets std::bad_alloc out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace korvendal::pickle {

// Data that is not a pickle of plain values ("cannot decode: ...").
class DecodeError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "UnpicklingError"; }
};

// Encodes a value of the supported kinds. A value of another kind raises
// base::TypeError "cannot store a value of type 'ndarray' in a pickle";
// nesting deeper than kMaxDepth raises base::RecursionError. Nothing is
// written anywhere: the caller gets the whole encoding or an error.
std::string dumps(const base::Value& value);
void dumps_to(std::string& out, const base::Value& value);

// The most bytes that decoding may produce: the setting
// KORVENDAL_PICKLE_MAX_BYTES (read at every call), else 256 MiB.
inline constexpr const char* kMaxBytesSetting = "KORVENDAL_PICKLE_MAX_BYTES";
inline constexpr std::size_t kDefaultMaxBytes = std::size_t{256} << 20;
std::size_t max_bytes();

// Decodes the first pickle in `data` (bytes after its STOP are ignored, as
// Python's pickle.load does), producing at most `limit` bytes (else
// DecodeError "cannot decode: the data expands beyond N bytes (...)").
base::Value loads(std::string_view data);
base::Value loads(std::string_view data, std::size_t limit);

// Rewrites the pickle of a mapping whose keys are all texts without decoding
// the entries it keeps: every entry whose key is in `updates` (a mapping with
// text keys) gets the new value in place, the other keys of `updates` are
// added at the end in their order, and the entry `remove` (when given) is
// dropped. The result decodes to what decoding `data`, changing the mapping
// and encoding it would give, and is checked as strictly. Returns false (and
// leaves `out` in an unspecified state) when `data` is not in the plain form
// this handles (memo entries, keys that are not texts, anything that would
// not decode); the caller then decodes and encodes the mapping whole.
bool edit_mapping(std::string_view data, const base::Dict& updates,
                  const std::optional<std::string>& remove, std::string& out);

inline constexpr int kMaxDepth = 1000;

}  // namespace korvendal::pickle
