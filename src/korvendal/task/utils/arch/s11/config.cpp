/*
 * Builds the s11 reduced-flavour configuration module once, on first use; `load_config` only
 * forces that construction.
 */
#include "korvendal/task/utils/arch/s11/config.hpp"

namespace korvendal::arch::s11 {

family::ConfigModule& Module::get() {
  static family::ConfigModule module("s11", family::Flavour::Reduced);
  return module;
}

void load_config() { Module::get(); }

}  // namespace korvendal::arch::s11
