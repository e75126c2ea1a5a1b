// The default family's memoised queries.
#include "korvendal/task/utils/circuits/dovu_circuits.hpp"

namespace korvendal::circuits::dovu {

// A single function-local static, made on first call, holds the memos that every query of this
// family shares.
ElementQueries& queries() {
  static ElementQueries q;
  return q;
}

// Each free query forwards to that one instance, so results memoised by one caller serve the
// others.
Shared query_all_qubits(const base::Context& ctx) { return queries().query_all_qubits(ctx); }
Shared query_all_couplers(const base::Context& ctx) { return queries().query_all_couplers(ctx); }
Frozen get_layout(const base::Context& ctx) { return queries().get_layout(ctx); }
Frozen query_neighbours(const base::Context& ctx, const std::string& qubit, const base::Value& distance,
                        const base::Value& type, const base::Value& inrange) {
  return queries().query_neighbours(ctx, qubit, distance, type, inrange);
}

}  // namespace korvendal::circuits::dovu
