/*
 * Bias queries build an "element + suffix" key in a stack buffer (Key), query the context and
 * check the stored number. Name-list helpers check sequences of texts and either view them in
 * place or move them out. Coupler lookups read "<coupler>.qubits" into names or a statement
 * target. ElementQueries memoises per context serial: get_layout builds on the two element-list
 * memos, and query_neighbours builds on get_layout, so a new serial recomputes the whole chain.
 */
#include "korvendal/task/utils/circuits/queries.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/bias_settings.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::circuits {

using base::Value;

namespace {

// Up to eight bytes from p (n <= 8) as a little-endian word, reading no byte
// past p + n.
std::uint64_t load_word(const char* p, std::size_t n) {
  // For 4 to 7 bytes, two overlapping 4-byte loads are used. With n=6, lo holds bytes 0..3 and hi
  // holds bytes 2..5 shifted up 16 bits, so the overlapping bytes OR with identical bits and bytes
  // above n stay zero.
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | (std::uint64_t{hi} << (8 * (n - 4)));
  } else {
    // Fewer than 4 bytes are assembled one by one; n=0 gives 0.
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return w;
}

// element + suffix, built on the stack: the builders ask for hundreds of such
// keys per circuit. The text is written in whole 8-byte words, so that the
// context's first reads of a key are served by those writes directly instead
// of waiting for a patchwork of smaller writes to reach the cache.
class Key {
 public:
  // Keys longer than 96 bytes (12 words of 8) fall back to a std::string. For example, "C3" +
  // ".qubits" is 9 bytes and fills two words.
  Key(std::string_view element, std::string_view suffix) : size_(element.size() + suffix.size()) {
    if (size_ > sizeof words_) {
      long_.assign(element).append(suffix);
      data_ = long_.data();
      return;
    }
    Writer w{words_};
    w.put(element);
    w.put(suffix);
    w.finish();
    // data_ points into this object's own words_, which is why copying is deleted: a copy would
    // keep pointing at the original's buffer.
    data_ = reinterpret_cast<const char*>(words_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The view lives only as long as the Key; callers pass a temporary Key straight into ctx.query,
  // so it lasts for that whole call.
  operator std::string_view() const { return {data_, size_}; }

 private:
  struct Writer {
    std::uint64_t* out;
    std::uint64_t pending = 0;  // the bytes of a word begun, low first
    unsigned fill = 0;          // how many

    // Input is taken in chunks of up to 8 bytes and merged into the word begun. Tracing "C3" then
    // ".qubits": after "C3", pending holds 2 bytes with fill=2. The 7-byte chunk is shifted up 16
    // bits and completes a word, which is written out. Its last byte carries over with fill=1, and
    // finish writes it.
    void put(std::string_view s) {
      const char* p = s.data();
      for (std::size_t left = s.size(); left > 0;) {
        const std::size_t n = left < 8 ? left : 8;
        const std::uint64_t w = load_word(p, n);
        p += n;
        left -= n;
        if (fill == 0) {
          if (n == 8) *out++ = w;
          else pending = w, fill = static_cast<unsigned>(n);
          continue;
        }
        pending |= w << (8 * fill);
        if (fill + n >= 8) {
          *out++ = pending;
          // fill is 1..7 here, so both shifts stay between 8 and 56 bits and never reach the
          // undefined 64; the bytes of w not yet written carry over.
          pending = w >> (8 * (8 - fill));
          fill = static_cast<unsigned>(fill + n - 8);
        } else {
          fill += static_cast<unsigned>(n);
        }
      }
    }
    void finish() {
      // The last word's unused high bytes are zero because load_word zero-fills.
      if (fill > 0) *out = pending;
    }
  };

  std::size_t size_;
  const char* data_ = nullptr;
  std::uint64_t words_[12];
  std::string long_;
};

// The stored value, a bias (bias_settings.hpp), read by the query `who`;
// the real 0.0 where the tree holds none.
Value bias(const base::Context& ctx, std::string_view element, Bias kind, std::string_view who) {
  Value v;
  try {
    v = ctx.query(Key(element, bias_suffix(kind)));
  } catch (const base::KeyError&) {
    // Only KeyError is caught, and bias_setting checks only a value that is actually stored, never
    // the 0.0 default.
    return Value(0.0);
  }
  bias_setting(v, who, element, kind);
  return v;
}

// The names stored under coupler + ".qubits", moved out of the queried value.
Names names_from(Value qubits, std::string_view coupler, std::string_view builder) {
  // Fast path: qubits is taken by value, so the strings of a list or tuple of texts are moved out.
  // Any other shape, such as a set or a non-text item, goes through names_of, which accepts sets
  // or throws TypeError naming "<coupler>.qubits".
  if (qubits.is_sequence()) {  // the usual case, without building the error text
    auto& items = qubits.is_list() ? static_cast<std::vector<Value>&>(qubits.as_list()) : qubits.as_tuple();
    bool texts = true;
    for (const auto& n : items) texts = texts && n.is_text();
    if (texts) {
      Names names;
      names.reserve(items.size());
      for (auto& n : items) names.push_back(std::move(*std::get_if<std::string>(&n.storage())));
      return names;
    }
  }
  std::string what = "\"";
  what.append(coupler).append(".qubits\"");
  return names_of(qubits, builder, what);
}

}  // namespace

Value query_idle_bias(const base::Context& ctx, std::string_view element) {
  return bias(ctx, element, Bias::Idle, "query_idle_bias");
}
Value query_read_bias(const base::Context& ctx, std::string_view element) {
  return bias(ctx, element, Bias::Read, "query_read_bias");
}
Value query_rest_bias(const base::Context& ctx, std::string_view element) {
  return bias(ctx, element, Bias::Rest, "query_rest_bias");
}

// A null context and a missing key give the integer 0, unlike the real 0.0 of the other bias
// queries.
Value query_iso_bias(const base::Context* ctx, std::string_view element) {
  if (ctx == nullptr) return Value(0);
  Value v;
  try {
    v = ctx->query(Key(element, bias_suffix(Bias::Iso)));
  } catch (const base::KeyError&) {
    return Value(0);
  }
  bias_setting(v, "query_iso_bias", element, Bias::Iso);
  return v;
}

// items_ points into v, so the NameList must not outlive v. Checking every item is text here lets
// the iterator and contains dereference get_if without a null test.
NameList::NameList(const Value& v, std::string_view builder, std::string_view what) : items_(nullptr) {
  if (v.is_sequence()) items_ = &v.items();
  else if (v.is_set()) items_ = &v.as_set().items();
  if (items_ == nullptr)
    throw base::TypeError(std::string(builder) + ": " + std::string(what) + " must be a sequence of element names, not " +
                          v.type_name() + " " + v.repr());
  for (const auto& n : *items_)
    if (!n.is_text())
      throw base::TypeError(std::string(builder) + ": " + std::string(what) + " must hold element names (texts), not " +
                            n.repr());
}

bool NameList::contains(std::string_view name) const {
  for (const auto& n : *items_)
    if (*std::get_if<std::string>(&n.storage()) == name) return true;
  return false;
}

Names names_of(const Value& v, std::string_view builder, std::string_view what) {
  return NameList(v, builder, what).to_names();
}

Names coupler_qubits(const base::Context& ctx, std::string_view coupler, std::string_view builder) {
  return names_from(ctx.query(Key(coupler, ".qubits")), coupler, builder);
}

// Two text names build the Target directly; anything else goes through names_from, which either
// returns the names or throws.
Target coupler_target(const base::Context& ctx, std::string_view coupler, std::string_view builder) {
  Value qubits = ctx.query(Key(coupler, ".qubits"));
  if (qubits.is_sequence()) {  // the usual case: two names
    const auto& items = qubits.items();
    if (items.size() == 2 && items[0].is_text() && items[1].is_text())
      return Target(*std::get_if<std::string>(&items[0].storage()), *std::get_if<std::string>(&items[1].storage()));
  }
  return Target(names_from(std::move(qubits), coupler, builder));
}

bool contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keyed on ctx.serial() with one entry (queries.hpp): the same serial returns the shared cached
// value, and a new serial replaces it.
Shared ElementQueries::query_all_qubits(const base::Context& ctx) {
  return qubits_.get_or_compute(ctx.serial(),
                                [&] { return std::make_shared<const Value>(ctx.query("measure.all_qubits")); });
}

Shared ElementQueries::query_all_couplers(const base::Context& ctx) {
  return couplers_.get_or_compute(ctx.serial(),
                                  [&] { return std::make_shared<const Value>(ctx.query("measure.all_couplers")); });
}

// Qubits map to empty dicts and couplers to {"qubits": stored value}. Each coupler's ".qubits" is
// queried here directly, without a memo, before the layout is completed and frozen.
Frozen ElementQueries::get_layout(const base::Context& ctx) {
  return layout_.get_or_compute(ctx.serial(), [&] {
    const auto qubits = query_all_qubits(ctx);
    const auto couplers = query_all_couplers(ctx);
    const auto qnames = names_of(*qubits, "get_layout", "\"measure.all_qubits\"");
    const auto cnames = names_of(*couplers, "get_layout", "\"measure.all_couplers\"");
    base::Dict qs, cs;
    for (const auto& q : qnames) qs.set(Value(q), Value(base::Dict{}));
    for (const auto& c : cnames) cs.set(Value(c), Value(base::Dict{{Value("qubits"), ctx.query(c + ".qubits")}}));
    base::Dict layout;
    layout.set(Value("qubits"), Value(std::move(qs)));
    layout.set(Value("couplers"), Value(std::move(cs)));
    return platform::waveforms::freeze(platform::vedez::complete_layout(Value(std::move(layout))));
  });
}

Frozen ElementQueries::query_neighbours(const base::Context& ctx, const std::string& qubit, const Value& distance,
                                        const Value& type, const Value& inrange) {
  // The serial in the key keeps answers for different contexts apart; distance, type and inrange
  // are compared by Value equality and hashed through Value::hash.
  NeighbourKey key{ctx.serial(), qubit, distance, type, inrange};
  return neighbours_.get_or_compute(key, [&] {
    const auto layout = get_layout(ctx);
    return platform::waveforms::freeze(platform::vedez::get_neighbours(*layout, Value(qubit), distance, type, inrange));
  });
}

std::size_t ElementQueries::NeighbourKeyHash::operator()(const NeighbourKey& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.serial);
  // Each field is folded into h in a fixed order, and the result depends on that order, so a new
  // key field must be mixed here as well as added to operator==.
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(k.qubit));
  mix(k.distance.hash());
  mix(k.type.hash());
  mix(k.inrange.hash());
  return h;
}

ElementQueries::Info ElementQueries::cache_info() const {
  return Info{qubits_.info(), couplers_.info(), layout_.info(), neighbours_.info()};
}

// Empties all four memos; the next query of each recomputes from the context.
void ElementQueries::cache_clear() {
  qubits_.clear();
  couplers_.clear();
  layout_.clear();
  neighbours_.clear();
}

}  // namespace korvendal::circuits
