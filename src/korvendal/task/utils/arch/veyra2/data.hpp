// Data module of the veyra2 architecture: decoding of multi-trigger reads.
//
// One AD channel records several windows per shot (one per sub-trigger) and
// demodulates each at several frequencies (columns). Its ".IQ" answer holds,
// in its last two axes read row by row, shot after shot, sub-trigger after
// sub-trigger, column after column; a ".TraceIQ" answer has the sub-trigger
// second to last and the samples last. `assembly_data` cuts each answer into
// one array per classical bit (register, index), stacks the bits of each
// register into one array (axes reversed, so shots come second to last and
// bits last, contiguous), and names the entries of register "result" plainly
// and those of register q as "q_<entry>". It writes no "_ts_".
//
// Errors (after the dump where the dump comes first):
// - a bit that is not a (register, index) pair, an entry of other than six
//   values: ValueError/TypeError with Python's unpacking texts;
// - ".IQ" that is not an array: ValueError "('error on ad', '<text>')";
// - neither ".IQ" nor ".TraceIQ": KeyError naming the ".TraceIQ" key;
// - a tail that cannot be regrouped: ValueError naming the read address, the
//   tail shape and [S, C];
// - a register with a gap: ValueError naming the register and the index;
// - "cbits" without "signal": KeyError 'signal'.
#pragma once

#include <utility>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"
#include "platform/vuzave/data_map.hpp"
#include "platform/vuzave/readout_services.hpp"

namespace korvendal::arch::veyra2 {

struct RegisterData {
  // register name -> (shots..., bits) array, in order of first appearance
  std::vector<std::pair<std::string, base::Array>> data;
  // register name -> parameters per index
  std::vector<std::pair<std::string, platform::vuzave::GateParamsList>> gate_list;
};

RegisterData _sort_cbits(const DecodedData& raw_data, const base::Dict& cbits);

// The raw data itself (a copy) when the data map is none or empty.
platform::vuzave::Result assembly_data(const platform::vuzave::RawData& raw_data, const base::Value& dataMap);

void load_data();

}  // namespace korvendal::arch::veyra2
