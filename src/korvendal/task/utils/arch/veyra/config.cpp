/*
 * Holds veyra's configuration module, made once, on first use, with the full flavour.
 */
#include "korvendal/task/utils/arch/veyra/config.hpp"

namespace korvendal::arch::veyra {

family::ConfigModule& Module::get() {
  static family::ConfigModule module("veyra", family::Flavour::Full);
  return module;
}

void load_config() { Module::get(); }

}  // namespace korvendal::arch::veyra
