// Circuit builders of the s13a chip: its bias set-up, coupler read pulses and
// readout, with the element, bias and layout queries (own memos, apart from
// the default family's).
//
// The s13a builders take the compile context after all other arguments
// (`ctx`, default none: a call without one fails at its first query), and the
// set-up and readout name the architecture with the fixed directives
// ("!arch", "utils.arch:s13a") and ("!import", "utils.libs.u3", "lib").
#pragma once

#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"
#include "korvendal/task/utils/circuits/keywords.hpp"
#include "korvendal/task/utils/circuits/queries.hpp"

namespace korvendal::circuits_s13a {

using circuits::Circuit;
using circuits::Frozen;
using circuits::Keywords;
using circuits::Names;
using circuits::Shared;

// ---------------------------------------------------------------- queries
circuits::ElementQueries& queries();

Shared query_all_qubits(const base::Context& ctx);
Shared query_all_couplers(const base::Context& ctx);
Frozen get_layout(const base::Context& ctx);
Frozen query_neighbours(const base::Context& ctx, const std::string& qubit, const base::Value& distance = 1,
                        const base::Value& type = "qubit", const base::Value& inrange = false);
using circuits::query_idle_bias;
using circuits::query_iso_bias;
using circuits::query_read_bias;
using circuits::query_rest_bias;

// The element first, the context last. Without a context get_iso_bias gives
// the integer 0, the other two raise AttributeError.
base::Value get_idle_bias(const std::string& qubit_or_coupler, const base::Context* ctx = nullptr);
base::Value get_iso_bias(const std::string& qubit_or_coupler, const base::Context* ctx = nullptr);
base::Value get_read_bias(const std::string& coupler, const base::Context* ctx = nullptr);

// ---------------------------------------------------------------- builders
struct InitBiasArgs {
  Names qubits{};                       // working qubits; empty: all
  Names couplers{};                     // working couplers; empty: all
  base::Value delaycali = -1;         // seconds, against the pre-run delay
  base::Value net_bias = 0;           // accepted, no effect
  base::Value net_time = 1e-06;       // accepted, no effect
  const base::Context* ctx = nullptr;
  Keywords kw{};                        // element -> bias override
};
// Directives, a delay of delaybeforerun + delaycali per qubit, the working
// elements at their idle bias and every other element at its isolation bias
// (a name holding "C" is a coupler, one holding "JPA" an amplifier without
// statement), a delay of -delaycali per qubit and a barrier.
Circuit circuit_init_bias(const InitBiasArgs& args);

struct ReadBiasArgs {
  Names couplers{};                     // empty: all couplers
  base::Value duration = 0;
  base::Value space = 0;
  base::Value buffer = 0;
  base::Value ring_up_time = 0;
  const base::Context* ctx = nullptr;
  base::Value move_read = false;      // accepted, no effect
  Keywords kw{};                        // coupler -> read bias override
};
// A barrier over the qubits of every coupler, then per coupler a square read
// pulse on "coupler.Z" of height read bias - idle bias and width duration +
// space, moved later by (duration + space + 2 ring_up_time + buffer) / 2.
// Returns the statements and the qubits of all couplers.
std::pair<Circuit, Names> read_bias_c(const ReadBiasArgs& args);

struct ReadoutArgs {
  base::Value index{};                  // none, or position -> classical bit
  Names jpalst{};                       // amplifiers for the pump block
  const base::Context* ctx = nullptr;
  // Read qubit -> with clause; coupler -> read bias; "couplers" and
  // "move_read" fill those arguments of read_bias_c.
  Keywords with_args{};
};
// The readout circuit of the s13a chip (see the file comment). TypeError,
// before anything is read, when `with_args` repeats a keyword that readout
// itself gives read_bias_c ("duration", "space", "buffer", "ring_up_time",
// "ctx").
Circuit readout(const Names& qubits, const ReadoutArgs& args = {});

}  // namespace korvendal::circuits_s13a
