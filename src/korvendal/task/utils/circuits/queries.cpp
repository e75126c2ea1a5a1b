#include "korvendal/task/utils/circuits/queries.hpp"

#include <algorithm>
#include <string>

#include "base/errors.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::circuits {

using base::Value;

namespace {

Value number_or(Value v, Value fallback) { return v.is_real_like() ? v : fallback; }

// element + suffix, built in a buffer that each thread reuses: the builders
// ask for hundreds of such keys per circuit.
std::string_view key_of(std::string_view element, std::string_view suffix) {
  thread_local std::string buffer;
  buffer.assign(element).append(suffix);
  return buffer;
}

Value bias(const base::Context& ctx, std::string_view element, std::string_view suffix) {
  return number_or(ctx.query(key_of(element, suffix)), Value(0.0));
}

}  // namespace

Value query_idle_bias(const base::Context& ctx, std::string_view element) {
  return bias(ctx, element, ".biaslst.idle_bias");
}
Value query_read_bias(const base::Context& ctx, std::string_view element) {
  return bias(ctx, element, ".biaslst.read_bias");
}
Value query_rest_bias(const base::Context& ctx, std::string_view element) {
  return bias(ctx, element, ".biaslst.rest_bias");
}

Value query_iso_bias(const base::Context* ctx, std::string_view element) {
  if (ctx == nullptr) return Value(0);
  try {
    return number_or(ctx->query(key_of(element, ".biaslst.iso_bias")), Value(0));
  } catch (const base::KeyError&) {
    return Value(0);
  }
}

Names names_of(const Value& v, std::string_view builder, std::string_view what) {
  const std::vector<Value>* items = nullptr;
  if (v.is_sequence()) items = &v.items();
  else if (v.is_set()) items = &v.as_set().items();
  if (items == nullptr)
    throw base::TypeError(std::string(builder) + ": " + std::string(what) + " must be a sequence of element names, not " +
                          v.type_name() + " " + v.repr());
  Names names;
  names.reserve(items->size());
  for (const auto& n : *items) {
    if (!n.is_text())
      throw base::TypeError(std::string(builder) + ": " + std::string(what) + " must hold element names (texts), not " +
                            n.repr());
    names.push_back(n.as_text());
  }
  return names;
}

Names coupler_qubits(const base::Context& ctx, std::string_view coupler, std::string_view builder) {
  const Value qubits = ctx.query(key_of(coupler, ".qubits"));
  if (qubits.is_sequence()) {  // the usual case, without building the error text
    Names names;
    names.reserve(qubits.items().size());
    for (const auto& n : qubits.items()) {
      if (!n.is_text()) break;
      names.push_back(n.as_text());
    }
    if (names.size() == qubits.items().size()) return names;
  }
  std::string what = "\"";
  what.append(coupler).append(".qubits\"");
  return names_of(qubits, builder, what);
}

bool contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Shared ElementQueries::query_all_qubits(const base::Context& ctx) {
  return qubits_.get_or_compute(ctx.serial(),
                                [&] { return std::make_shared<const Value>(ctx.query("measure.all_qubits")); });
}

Shared ElementQueries::query_all_couplers(const base::Context& ctx) {
  return couplers_.get_or_compute(ctx.serial(),
                                  [&] { return std::make_shared<const Value>(ctx.query("measure.all_couplers")); });
}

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
  NeighbourKey key{ctx.serial(), qubit, distance, type, inrange};
  return neighbours_.get_or_compute(key, [&] {
    const auto layout = get_layout(ctx);
    return platform::waveforms::freeze(platform::vedez::get_neighbours(*layout, Value(qubit), distance, type, inrange));
  });
}

std::size_t ElementQueries::NeighbourKeyHash::operator()(const NeighbourKey& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.serial);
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

void ElementQueries::cache_clear() {
  qubits_.clear();
  couplers_.clear();
  layout_.clear();
  neighbours_.clear();
}

}  // namespace korvendal::circuits
