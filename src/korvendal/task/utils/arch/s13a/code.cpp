#include "korvendal/task/utils/arch/s13a/code.hpp"

#include "base/errors.hpp"

namespace korvendal::arch::s13a {

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode&,
                                                                                  const base::Value&) {
  throw base::NotImplementedError("assembly_code of the s13a architecture is not implemented yet");
}

}  // namespace korvendal::arch::s13a
