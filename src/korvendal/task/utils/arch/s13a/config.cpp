/*
 * Builds the s13a reduced-flavour configuration module once, on first use; `load_config` only
 * forces that construction.
 */
#include "korvendal/task/utils/arch/s13a/config.hpp"

namespace korvendal::arch::s13a {

family::ConfigModule& Module::get() {
  static family::ConfigModule module("s13a", family::Flavour::Reduced);
  return module;
}

void load_config() { Module::get(); }

}  // namespace korvendal::arch::s13a
