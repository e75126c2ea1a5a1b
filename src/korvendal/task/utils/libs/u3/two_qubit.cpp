#include "korvendal/task/utils/libs/u3/entries.hpp"

namespace korvendal::u3 {

void register_two_qubit_and_reset(platform::vuzave::Library&) {}

}  // namespace korvendal::u3
