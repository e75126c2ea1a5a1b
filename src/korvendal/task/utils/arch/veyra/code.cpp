#include "korvendal/task/utils/arch/veyra/code.hpp"

#include "base/errors.hpp"

namespace korvendal::arch::veyra {

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode&,
                                                                                  const base::Value&) {
  throw base::NotImplementedError("assembly_code of the veyra architecture is not implemented yet");
}

}  // namespace korvendal::arch::veyra
