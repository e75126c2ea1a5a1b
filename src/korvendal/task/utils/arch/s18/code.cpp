#include "korvendal/task/utils/arch/s18/code.hpp"

#include "base/errors.hpp"

namespace korvendal::arch::s18 {

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode&,
                                                                                  const base::Value&) {
  throw base::NotImplementedError("assembly_code of the s18 architecture is not implemented yet");
}

}  // namespace korvendal::arch::s18
