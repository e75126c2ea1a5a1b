// The default family of circuit builders: the head of every experiment
// circuit (directives, isolation and idle biases, pre-run wait, active reset),
// the readout and amplifier-pump block that ends it, and blocks that move
// biases for reading, resting, clearing and parking the neighbours of target
// qubits. Every builder reads the chip through the compile context and
// returns a new circuit or block.
//
// Element and bias values are used as the context stores them; named
// overrides (`Keywords`) replace the bias of the element they name. Builders
// catch nothing but a failed isolation-bias lookup: an error ends the call
// and no partial block is returned.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"
#include "korvendal/task/utils/circuits/keywords.hpp"
#include "korvendal/task/utils/circuits/queries.hpp"

namespace korvendal::circuits::dovu {

// ---------------------------------------------------------------- queries
// This family's memos (element lists, layout, neighbours).
ElementQueries& queries();

Shared query_all_qubits(const base::Context& ctx);
Shared query_all_couplers(const base::Context& ctx);
Frozen get_layout(const base::Context& ctx);
Frozen query_neighbours(const base::Context& ctx, const std::string& qubit, const base::Value& distance = 1,
                        const base::Value& type = "qubit", const base::Value& inrange = false);
using circuits::query_idle_bias;
using circuits::query_iso_bias;
using circuits::query_read_bias;
using circuits::query_rest_bias;

// ---------------------------------------------------------------- bias set-up
// Every qubit moved by `delaycali`, a barrier over all qubits, and every
// coupler and qubit not excluded set to its isolation bias (or its override).
Circuit set_iso_bias(const base::Context& ctx, const Names& qubits_del = {}, const Names& couplers_del = {},
                     const base::Value& delaycali = -3e-07, const Keywords& kw = {});

// The head of an experiment circuit: ("!path", "~/workflows"), ("!arch", the
// option `arch`, default "utils.arch:veyra"), ("!import", "utils.libs.u3",
// "lib"), the isolation block, the used elements (all when none are given)
// at their idle bias or override, the pre-run wait, the active reset and a
// closing 1e-06 s delay with a barrier. IndexError when the chip has no
// qubit and none is given.
Circuit init_bias(const base::Context& ctx, const Names& qubits = {}, const Names& couplers = {},
                  const base::Value& delaycali = -3e-07, const Keywords& kw = {});

// ---------------------------------------------------------------- readout
// Barrier over all qubits and the amplifiers, half the readout spacing on each
// amplifier, and one "Amplify" per amplifier (amplitude 0 when its output is
// not "ON"). No amplifier given: those of "measure.jpa_use".
Circuit amplify(const base::Context& ctx, const Names& jpas = {}, const Keywords& with_args = {});

struct ReadoutOptions {
  base::Value index{};  // none, or a sequence (mapping) from position to classical bit
  Names jpalst{};       // amplifiers handed to `amplify`
};
// The readout block: pre-read delays, the pump block (when "measure.jpa_on" is
// "ON") or a barrier, one "Measure" per read qubit (with its with clause from
// `with_args`), ("Measure", -1) on the other configured qubits.
Circuit readout(const base::Context& ctx, const Names& qubits, const ReadoutOptions& options = {},
                const Keywords& with_args = {});

// The context operation that `readout_multi` hands the read qubits' couplers
// to. A compile context that offers it derives from this interface too.
class ReadBiasProvider {
 public:
  virtual ~ReadBiasProvider() = default;
  virtual std::vector<Statement> read_bias(const Names& couplers, const base::Value& delay,
                                           const Keywords& with_args) const = 0;
};

struct ReadoutMultiOptions {
  Names jpas{};
  base::Value index{};
};
// Pumps, measurements, the read qubits stepped back by the read window and the
// statements of the context's `read_bias` for their couplers.
Circuit readout_multi(const base::Context& ctx, const Names& qubits, const ReadoutMultiOptions& options = {},
                      const Keywords& with_args = {});

// ---------------------------------------------------------------- read-time biases
Circuit read_bias_q(const base::Context& ctx, const Names& qubits = {}, const Keywords& kw = {});
Circuit read_bias_c(const base::Context& ctx, const Names& couplers = {}, const base::Value& duration = 0,
                    const base::Value& space = 0, const base::Value& buffer = 0,
                    const base::Value& ring_up_time = 0, const Keywords& kw = {});
Circuit read_bias_setbias(const base::Context& ctx, const Names& couplers = {}, const base::Value& delay = {},
                          const Keywords& kw = {});

// ---------------------------------------------------------------- clearing, rest, isolated start-up
Circuit clear_bias(const base::Context& ctx, const base::Value& buffer = 1e-07, const base::Value& couplers = true,
                   const base::Value& qubits = true, const Keywords& kw = {});
Circuit set_rest_bias(const base::Context& ctx, const base::Value& buffer = 0, const Keywords& kw = {});

struct IsoOptions {
  base::Value distance = 1;
  base::Value buffer = 0;
  base::Value to_isobias = false;
  base::Value incluce_coupler = false;
};
Circuit init_bias_iso(const base::Context& ctx, const Names& qubits, const IsoOptions& options = {},
                      const Keywords& kw = {});

// ---------------------------------------------------------------- neighbour parking
struct ParkingOptions {
  base::Value distance = 1;
  base::Value incluce_coupler = false;
};
Circuit move_neighbours_away(const base::Context& ctx, const Names& qubits, const ParkingOptions& options = {},
                             const base::Value& delay = 5e-06);
Circuit move_neighbours_away_isobias(const base::Context& ctx, const Names& qubits,
                                     const ParkingOptions& options = {}, const base::Value& isobias = {});
Circuit move_neighbours_back(const base::Context& ctx, const Names& qubits, const ParkingOptions& options = {});

}  // namespace korvendal::circuits::dovu
