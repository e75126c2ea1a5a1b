#include "korvendal/task/utils/arch/veyra2/code.hpp"

#include "base/errors.hpp"

namespace korvendal::arch::veyra2 {

std::pair<platform::vuzave::CommandList, base::Value> assembly_code(platform::vuzave::VUzavEode&, const base::Value&) {
  throw base::NotImplementedError("assembly_code of the veyra2 architecture is not implemented yet");
}

}  // namespace korvendal::arch::veyra2
