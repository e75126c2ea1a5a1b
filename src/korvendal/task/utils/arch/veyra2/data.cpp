#include "korvendal/task/utils/arch/veyra2/data.hpp"

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"

namespace korvendal::arch::veyra2 {

platform::vuzave::Result assembly_data(const platform::vuzave::RawData&, const base::Value&) {
  throw base::NotImplementedError("assembly_data of the veyra2 architecture is not implemented yet");
}

void load_data() { install_default_classify(); }

}  // namespace korvendal::arch::veyra2
