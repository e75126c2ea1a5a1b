// Expected circuits of the readout-frequency builders (resonator
// transmission, flux and power scans), composed from the bias set-up and
// readout blocks and the statements the builders add, written out literally.
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "support/fixture_context.hpp"

namespace template_test {

using base::Value;

// ("Barrier", every qubit of the demo chip).
inline Value barrier_all() { return base::tuple({"Barrier", base::tuple({"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"})}); }

inline Value stmt(const Value& instruction, const std::string& target) { return base::tuple({instruction, target}); }

// (("R", 0, ("with", ("param:amp", 1e-12))), q): half of the ground-state preparation.
inline Value r_idle(const std::string& q) {
  return stmt(base::tuple({"R", 0, base::tuple({"with", base::tuple({"param:amp", 1e-12})})}), q);
}

// ("with", ("param:frequency", f), ("param:amp", a), ...) from (name, value) pairs.
inline Value with(std::initializer_list<std::pair<const char*, Value>> params) {
  base::Tuple t{Value("with")};
  for (const auto& [k, v] : params) t.push_back(base::tuple({std::string("param:") + k, v}));
  return Value(std::move(t));
}

// The whole circuit: the bias set-up `head`, the barrier-delay-barrier block
// with the delay on `first_read`, the preparation statements, and the
// readout of `read` with the given clauses (qubit -> with clause).
inline Value readfreq_circuit(const korvendal::circuits::Circuit& head, const Value& delay, const std::string& first_read,
                              const std::vector<Value>& prep, const test_support::FixtureContext& ctx,
                              const korvendal::circuits::Names& read, const korvendal::circuits::Keywords& clauses) {
  base::List out = head.to_value().as_list();
  out.push_back(barrier_all());
  out.push_back(stmt(base::tuple({"Delay", delay}), first_read));
  out.push_back(barrier_all());
  for (const auto& s : prep) out.push_back(s);
  const Value readout = korvendal::circuits::readout(ctx, read, {}, clauses).to_value();
  for (const auto& s : readout.as_list()) out.push_back(s);
  return Value(std::move(out));
}

// Whether the context was asked for `key`.
inline bool queried(const test_support::FixtureContext& ctx, const std::string& key) {
  return ctx.query_count(key) > 0;
}

}  // namespace template_test
