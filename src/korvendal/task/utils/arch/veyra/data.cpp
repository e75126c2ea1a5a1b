/*
 * Forwards veyra's data assembly to the single-trigger implementation, for a data map given either
 * as a value or as a typed map; the load step installs the default classifier.
 */
#include "korvendal/task/utils/arch/veyra/data.hpp"

#include "korvendal/task/utils/arch/single_trigger/classify.hpp"
#include "korvendal/task/utils/arch/single_trigger/data.hpp"

namespace korvendal::arch::veyra {

platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data, const base::Value& dataMap) {
  return arch::assembly_data(raw_data, dataMap);
}

platform::vuzave::Result assembly_data(platform::vuzave::RawData& raw_data, const platform::vuzave::DataMap& dataMap) {
  return arch::assembly_data(raw_data, dataMap);
}

void load_data() { install_default_classify(); }

}  // namespace korvendal::arch::veyra
