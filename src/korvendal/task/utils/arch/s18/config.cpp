/*
 * Builds the s18 reduced-flavour configuration module once, on first use; `load_config` only
 * forces that construction.
 */
#include "korvendal/task/utils/arch/s18/config.hpp"

namespace korvendal::arch::s18 {

family::ConfigModule& Module::get() {
  static family::ConfigModule module("s18", family::Flavour::Reduced);
  return module;
}

void load_config() { Module::get(); }

}  // namespace korvendal::arch::s18
