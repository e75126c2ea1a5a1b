#include "korvendal/task/utils/arch/s11/code.hpp"

#include "base/errors.hpp"

namespace korvendal::arch::s11 {

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode&,
                                                                                  const base::Value&) {
  throw base::NotImplementedError("assembly_code of the s11 architecture is not implemented yet");
}

}  // namespace korvendal::arch::s11
