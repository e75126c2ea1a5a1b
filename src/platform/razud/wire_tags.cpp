// What the reader makes of a JSON document besides its plain values: the
// depth of a document's containers, and the tagged values ({"$t": ...})
// made the values they stand for.
#include "platform/razud/wire_read.hpp"

#include <algorithm>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud::wire::detail {

using base::Value;

// Counts how deeply brackets nest while skipping over texts, so brackets inside a text do not
// count: for `[{"a":"]"}]` the depth reaches 2, and the "]" inside the text is passed over.
std::size_t nesting(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t open = 0, deepest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case '[':
      case '{': deepest = std::max(deepest, ++open); break;
      case ']':
      // A stray closer leaves the count at zero instead of wrapping the unsigned count below it.
      case '}': open -= open > 0 ? 1 : 0; break;
      case '"':
        // To the closing quote, over escapes.
        for (++i; i < n; ++i) {
          // Jumps over the plain bytes of the text, stopping at a quote, a backslash, a control
          // byte or the end.
          i += plain_run(s + i, n - i, false);
          if (i >= n || s[i] == '"') break;
          // Steps onto the escaped byte, so the loop's own step moves past it and an escaped quote
          // (\") never ends the text.
          if (s[i] == '\\') ++i;
        }
        // `i` rests on the closing quote here, and the outer loop's step moves past it.
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {

constexpr std::string_view kTag = "$t";

[[noreturn]] void bad_tag(std::string_view what) {
  throw base::ValueError("malformed tagged value: " + std::string(what));
}

// The reference points into `d`, so it stays valid only while `d` lives and is not changed.
const Value& member(const base::Dict& d, std::string_view name, std::string_view tag) {
  const Value* v = d.find(Value(name));
  if (!v) bad_tag(std::string(tag) + " lacks \"" + std::string(name) + "\"");
  return *v;
}

// Takes ints as well as reals, each turned into a double; the first item that is not a number
// stops the read, and its type is named in the error.
std::vector<double> reals_of(const base::List& items, std::string_view tag) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const auto& e : items) {
    if (!e.is_number()) bad_tag(std::string(tag) + " holds a " + e.type_name());
    out.push_back(e.to_real());
  }
  return out;
}

// `n` is the number of elements the data must hold. `extent` is what the limit is checked against.
// For shape [3, 0], `n` is 0 but `extent` is 3.
Value untag_array(const base::Dict& d) {
  const Value& dtype = member(d, "dtype", "array");
  const Value& shape_v = member(d, "shape", "array");
  const Value& data = member(d, "v", "array");
  if (!dtype.is_text() || !shape_v.is_list() || !data.is_list()) bad_tag("array fields");
  std::vector<std::size_t> shape;
  std::size_t n = 1;
  // Every axis counts, an empty one as one: a shape such as [20000000, 0]
  // describes no element but is no smaller a request for that.
  std::size_t extent = 1;
  const std::size_t limit = max_array_elements();
  bool too_large = false;
  for (const auto& e : shape_v.as_list()) {
    if (!e.is_int() || e.as_int() < 0) bad_tag("array shape");
    const auto d = static_cast<std::size_t>(e.as_int());
    shape.push_back(d);
    // Once `too_large` is set, the `||` skips the remaining products, but every axis is still
    // checked and recorded before the error is raised.
    too_large = too_large || __builtin_mul_overflow(n, d, &n) ||
                __builtin_mul_overflow(extent, std::max<std::size_t>(d, 1), &extent) ||
                extent > limit;
  }
  if (too_large) {
    bad_tag("array shape " + base::text_head(shape_v.repr()) + " exceeds the limit of " + std::to_string(limit) +
            " elements");
  }
  const auto& items = data.as_list();
  const std::string& t = dtype.as_text();
  if (t == "real") {
    // Real and int arrays need exactly `n` items in the flat list.
    if (items.size() != n) bad_tag("array size does not match its shape");
    return base::Array::real(reals_of(items, "array"), std::move(shape));
  }
  if (t == "int") {
    if (items.size() != n) bad_tag("array size does not match its shape");
    std::vector<std::int64_t> v;
    v.reserve(n);
    for (const auto& e : items) {
      // Checked before `is_int`, so an oversized int gets this message.
      if (e.is_big_int()) bad_tag("int array holds an int beyond 64 bits");
      if (!e.is_int()) bad_tag("int array holds a " + e.type_name());
      v.push_back(e.as_int());
    }
    return base::Array::integer(std::move(v), std::move(shape));
  }
  if (t == "complex") {
    // A complex array stores real and imaginary parts interleaved: shape [2] needs 4 items, and
    // [1, 2, 3, 4] becomes 1+2i and 3+4i.
    if (items.size() != 2 * n) bad_tag("array size does not match its shape");
    const auto flat = reals_of(items, "array");
    std::vector<std::complex<double>> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {flat[2 * i], flat[2 * i + 1]};
    return base::Array::complex(std::move(v), std::move(shape));
  }
  // `bad_tag` never returns, so no value is needed after it.
  bad_tag("array dtype " + base::text_head(base::repr_text(t)));
}

}  // namespace

// `d` with its entries moved into room for them alone.
base::Dict at_size(base::Dict&& d) {
  // When the storage already fits the entries exactly, `d` is handed back as it is; otherwise the
  // entries are moved into a dict reserved for their count.
  if (d.entries().capacity() == d.size()) return std::move(d);
  base::Dict out;
  out.reserve(d.size());
  for (auto& [k, v] : d) out.set(std::move(k), std::move(v));
  return out;
}

Value untag(base::Dict d) {
  const Value& tag_v = member(d, kTag, "value");
  if (!tag_v.is_text()) bad_tag("tag is not a text");
  const std::string tag = tag_v.as_text();
  // An array is handled before the "v" lookup because it reads its own members ("dtype", "shape",
  // "v").
  if (tag == "array") return untag_array(d);
  const Value& v = member(d, "v", tag);
  if (!v.is_list()) bad_tag(tag + " payload is not a list");
  const auto& items = v.as_list();
  if (tag == "tuple") return base::Tuple(items);
  if (tag == "set" || tag == "frozenset") {
    base::Set s;
    for (const auto& e : items) s.add(e);
    // Frozen only after every element has been added.
    if (tag == "frozenset") s.freeze();
    return s;
  }
  if (tag == "complex") {
    if (items.size() != 2) bad_tag("complex needs two parts");
    const auto parts = reals_of(items, "complex");
    return std::complex<double>(parts[0], parts[1]);
  }
  if (tag == "bytes" || tag == "int") {
    if (items.size() != 1 || !items[0].is_text()) bad_tag(tag + " needs one text");
    const std::string& t = items[0].as_text();
    if (tag == "bytes") {
      // Only lowercase hex in an even count is accepted, two digits per byte: "0aff" gives the
      // bytes 0x0a and 0xff.
      if (t.size() % 2 != 0 || t.find_first_not_of("0123456789abcdef") != std::string::npos) bad_tag("bytes text");
      std::string b;
      for (std::size_t i = 0; i < t.size(); i += 2) {
        b.push_back(static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16)));
      }
      return base::Bytes{std::move(b)};
    }
    // An optional leading '-' and then at least one decimal digit: "-123" is negative with digits
    // "123", while "", "-" and "+5" are refused.
    const bool negative = t.starts_with('-');
    const std::string_view digits = std::string_view(t).substr(negative ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) bad_tag("int text");
    return base::BigInt::from_digits(digits, 10, negative);
  }
  if (tag == "ellipsis") {
    if (!items.empty()) bad_tag("ellipsis holds nothing");
    return base::kEllipsis;
  }
  if (tag == "dict") {
    base::Dict out;
    out.reserve(items.size());
    for (const auto& e : items) {
      // Each entry must be a two-item list [key, value].
      if (!e.is_list() || e.as_list().size() != 2) bad_tag("dict entry is not a pair");
      out.set(e.as_list()[0], e.as_list()[1]);
    }
    return out;
  }
  // `text_head` shortens the tag's repr before it goes into the message.
  bad_tag("unknown tag " + base::text_head(base::repr_text(tag)));
}

}  // namespace platform::razud::wire::detail
