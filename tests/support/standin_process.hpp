// razud-standin of the build, run as a process for a whole test program on
// a free loopback port with the demo chip (or another), the build's bin (the
// real `vedez`) first on PATH and RAZUD_HOST / RAZUD_PORT pointing at it.
//
//   const auto* const kStandin =
//       ::testing::AddGlobalTestEnvironment(new test_support::StandinProcess);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace test_support {

class StandinProcess : public ::testing::Environment {
 public:
  // `api`: VEDEZ_API for the workflow runs (nothing: unset). `chip_patch`:
  // changes to the chip (a JSON merge patch; none: the chip as it is).
  // `chip`: the chip file, from the source tree's top.
  explicit StandinProcess(std::optional<std::string> api = std::nullopt, std::string chip_patch = "",
                          std::string chip = "data/demo-chip.json")
      : api_(std::move(api)), chip_patch_(std::move(chip_patch)), chip_(std::move(chip)) {}

  void SetUp() override;
  void TearDown() override;

  // The port of the running server.
  static int port() { return port_; }

 private:
  static inline int port_ = 0;
  std::optional<std::string> api_;
  std::string chip_patch_;
  std::string chip_;
  std::string patched_chip_;  // the patched chip's file, removed at the end
  pid_t pid_ = -1;
  ScopedEnv env_;
};

}  // namespace test_support
