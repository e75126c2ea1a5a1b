// The codec of the parameter file: Python's pickle format, limited to plain
// data, so the lab's Python tools read and write the same file.
//
// Writing uses protocol 4 (with frames, without memo entries). Reading takes
// protocols 2 to 5 (and the older opcodes they may carry) and builds none,
// bool, int, float, str, list, tuple and dict values; shared references
// (memo entries) are followed. Anything else — a class, a function, a byte
// string, a set, an int beyond 64 bits, a structure that contains itself —
// is refused with DecodeError, and nothing in the data is ever executed or
// imported.
#pragma once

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
// base::TypeError "cannot store a value of type 'complex' in a pickle"; nesting
// deeper than kMaxDepth raises base::RecursionError. Nothing is written
// anywhere: the caller gets the whole encoding or an error.
std::string dumps(const base::Value& value);
void dumps_to(std::string& out, const base::Value& value);

// Decodes the first pickle in `data` (bytes after its STOP are ignored, as
// Python's pickle.load does).
base::Value loads(std::string_view data);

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
