// The data-decoding hook of the single-trigger architectures (veyra, s11,
// s13a, s18): one procedure, bound by each architecture's data module.
//
// `assembly_data` takes "_ts_" out of the caller's raw data (or reads the
// clock in ns), flattens and decodes the rest, prints the raw-data dump,
// orders the IQ answers by classical bit, makes the signal entries, re-keys
// the instruments' own counts under remote counting, copies labelled plain
// reads, and writes "_ts_" last.
//
// Errors (each ends the call; the dump already printed stays printed):
// - integer and text bits mixed: TypeError naming one bit of each kind;
// - an IQ answer that is not an array: ValueError "('error on ad', '<text>')";
// - neither the IQ nor the trace answer of a bit: KeyError naming the trace key;
// - a column beyond the answer: IndexError; slices of different shapes:
//   ValueError;
// - "cbits" without "signal": KeyError 'signal'; a signal with unknown bits:
//   ValueError;
// - a counts answer that is no mapping or list of pairs: TypeError; an
//   outcome key too short: IndexError.
// An empty "cbits" gives no signal entries (the result holds "_ts_" and any
// labelled reads).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"
#include "platform/vuzave/data_map.hpp"
#include "platform/vuzave/readout_services.hpp"

namespace korvendal::arch {

using CbitList = std::vector<std::pair<platform::vuzave::Cbit, platform::vuzave::CbitEntry>>;

// The classical bits of a data map in ascending order; TypeError when
// integer and text bits are mixed.
std::vector<std::size_t> sorted_bit_positions(const CbitList& cbits);

// Ordered IQ data (bit axis last) and one parameter record per bit.
std::pair<base::Array, platform::vuzave::GateParamsList> _sort_cbits(const DecodedData& raw_data,
                                                                     const CbitList& cbits);
// Label -> answer under "READ." + channel, for the labels whose read is there.
base::Dict _sort_data(const DecodedData& raw_data, const base::Dict& labels);
// Remote counts re-keyed to ascending bit order, and the bits in that order.
std::pair<base::Dict, std::vector<platform::vuzave::Cbit>> _sort_remote_count_data(const DecodedData& raw_data,
                                                                                   const CbitList& cbits);
// The elements of `key` at the positions of `order`, as a tuple.
base::Value _resort(const base::Value& key, const std::vector<std::size_t>& order);

// What the hook reads of a data map; a null pointer or an empty optional is
// an absent key.
struct DataMapView {
  const CbitList* cbits = nullptr;
  std::optional<base::Value> signal;
  const base::Dict* data = nullptr;
};

platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data, const DataMapView& data_map);
platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data,
                                       const platform::vuzave::DataMap& data_map);
// A data map in its Value form (a mapping with optional "cbits", "signal",
// "data"); TypeError naming the key for a value of the wrong kind.
platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data, const base::Value& data_map);

}  // namespace korvendal::arch
