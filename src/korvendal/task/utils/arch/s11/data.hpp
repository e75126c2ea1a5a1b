// Data module of the s11 architecture: the single-trigger decoding hook.
//
// `assembly_data` is the procedure of arch/single_trigger/data.hpp (same
// steps, texts and errors); `load` is the module's load step, which installs
// the default classifier under "state" with the compiler.
#pragma once

#include "base/value.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch::s11 {

platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data, const base::Value& dataMap);
platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data, const platform::vuzave::DataMap& dataMap);
void load_data();

}  // namespace korvendal::arch::s11
