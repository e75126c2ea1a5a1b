/*
 * Keeps the veyra2 config module, of the Full flavour, in a function-local static that is made on
 * its first use, through get or load_config.
 */
#include "korvendal/task/utils/arch/veyra2/config.hpp"

namespace korvendal::arch::veyra2 {

family::ConfigModule& Module::get() {
  static family::ConfigModule module("veyra2", family::Flavour::Full);
  return module;
}

void load_config() { Module::get(); }

}  // namespace korvendal::arch::veyra2
