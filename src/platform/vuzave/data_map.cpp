/*
 * Converts a data map, which pairs classical bits with readout entries and carries a "signal" int
 * and an "arch" text, between its dict Value form and the typed Cbit, CbitEntry and DataMap
 * structures. Each from_value checks kinds and counts, and raises TypeError or ValueError naming
 * the field where a check fails. DataMap keeps its bits as a vector of pairs in insertion order.
 */
#include "platform/vuzave/data_map.hpp"

#include "base/errors.hpp"

namespace platform::vuzave {

namespace {

// The message reads where + " must be " + expected + ", not ", then the value's type name and
// repr.
[[noreturn]] void wrong_kind(const std::string& where, const char* expected, const base::Value& v) {
  throw base::TypeError(where + " must be " + expected + ", not " + v.type_name() + " " + v.repr());
}

// Anything is_real_like passes and goes through to_real, so an int field such as a time of 5 is
// read as 5.0.
double real_of(const base::Value& v, const std::string& where) {
  if (!v.is_real_like()) wrong_kind(where, "a number", v);
  return v.to_real();
}

}  // namespace

base::Value Cbit::to_value() const {
  // Variant index 0 holds an int bit, 1 a text bit, and any other a (register, index) pair, which
  // is written back as a 2-tuple.
  switch (v_.index()) {
    case 0:
      return base::Value(as_int());
    case 1:
      return base::Value(as_text());
    default:
      return base::tuple({as_pair().first, as_pair().second});
  }
}

Cbit Cbit::from_value(const base::Value& v) {
  if (v.is_int()) return Cbit(v.as_int());
  if (v.is_text()) return Cbit(v.as_text());
  // Any two-item sequence of a text then an int is a pair, so ("c", 3) is accepted and (3, "c")
  // raises TypeError.
  if (v.is_sequence() && v.items().size() == 2 && v.items()[0].is_text() && v.items()[1].is_int()) {
    return Cbit(Pair{v.items()[0].as_text(), v.items()[1].as_int()});
  }
  wrong_kind("classical bit", "an int, a str or a (register, index) pair", v);
}

std::string Cbit::repr() const { return to_value().repr(); }

// Ints order before texts, and texts before pairs; only bits of the same kind are compared by
// value.
bool cbit_less(const Cbit& a, const Cbit& b) {
  const auto rank = [](const Cbit& c) { return c.is_int() ? 0 : c.is_text() ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  if (a.is_int()) return a.as_int() < b.as_int();
  if (a.is_text()) return a.as_text() < b.as_text();
  return a.as_pair() < b.as_pair();
}

base::Value CbitEntry::to_value() const {
  // A missing params is written as an empty dict, so the tuple always has the 7 fields that
  // from_value requires.
  base::Value p = params ? base::Value(*params) : base::Value(base::Dict{});
  return base::tuple({read_address, column, delta, std::move(p), time, start, stop});
}

CbitEntry CbitEntry::from_value(const base::Value& v, const Cbit& bit) {
  const std::string where = "data map entry of bit " + bit.repr();
  if (!v.is_sequence()) wrong_kind(where, "a tuple", v);
  const auto& items = v.items();
  // The fields are, in order: read address, column, Delta, params, time, start and stop.
  if (items.size() != 7) {
    throw base::ValueError(where + " must hold 7 values, not " + std::to_string(items.size()));
  }
  CbitEntry e;
  if (!items[0].is_text()) wrong_kind(where + ": read address", "a str", items[0]);
  e.read_address = items[0].as_text();
  if (!items[1].is_int()) wrong_kind(where + ": column", "an int", items[1]);
  e.column = items[1].as_int();
  e.delta = real_of(items[2], where + ": Delta");
  if (!items[3].is_dict()) wrong_kind(where + ": params", "a dict", items[3]);
  e.params = std::make_shared<const base::Dict>(items[3].as_dict());
  e.time = real_of(items[4], where + ": time");
  e.start = real_of(items[5], where + ": start");
  e.stop = real_of(items[6], where + ": stop");
  return e;
}

const CbitEntry* DataMap::find(const Cbit& bit) const {
  for (const auto& [b, e] : cbits) {
    if (b == bit) return &e;
  }
  return nullptr;
}

// An existing bit keeps its place and only its entry is replaced; a new bit is appended.
void DataMap::set(Cbit bit, CbitEntry entry) {
  for (auto& [b, e] : cbits) {
    if (b == bit) {
      e = std::move(entry);
      return;
    }
  }
  cbits.emplace_back(std::move(bit), std::move(entry));
}

base::Value DataMap::to_value() const {
  base::Dict bits;
  bits.reserve(cbits.size());
  for (const auto& [bit, entry] : cbits) bits.set(bit.to_value(), entry.to_value());
  base::Dict out;
  out.set("cbits", base::Value(std::move(bits)));
  out.set("signal", signal);
  out.set("arch", arch);
  return base::Value(std::move(out));
}

DataMap DataMap::from_value(const base::Value& v) {
  if (!v.is_dict()) wrong_kind("data map", "a dict", v);
  DataMap m;
  // "cbits" is looked up with at() and so must be present; "signal" and "arch" below are optional
  // and keep their defaults when absent.
  const base::Value& bits = v.as_dict().at("cbits");
  if (!bits.is_dict()) wrong_kind("data map \"cbits\"", "a dict", bits);
  m.cbits.reserve(bits.as_dict().size());
  for (const auto& [key, entry] : bits.as_dict()) {
    // The key is parsed first so that entry errors can name the bit.
    Cbit bit = Cbit::from_value(key);
    CbitEntry e = CbitEntry::from_value(entry, bit);
    m.cbits.emplace_back(std::move(bit), std::move(e));
  }
  if (const base::Value* s = v.as_dict().find("signal")) {
    if (!s->is_int()) wrong_kind("data map \"signal\"", "an int", *s);
    m.signal = s->as_int();
  }
  if (const base::Value* a = v.as_dict().find("arch")) {
    if (!a->is_text()) wrong_kind("data map \"arch\"", "a str", *a);
    m.arch = a->as_text();
  }
  return m;
}

}  // namespace platform::vuzave
