// A point compiled and assembled as the road does it, for tests that keep or
// compare its listing and command list.
#pragma once

#include <gtest/gtest.h>

#include <variant>

#include "base/value.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/vuzave/arch.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"

namespace test_support {

// The circuit compiled by `arch`'s local adapter over `tree`, with the u3
// library, for "iq_avg" at 1,024 shots.
inline platform::vuzave::VUzavEode compile_iq_avg(const base::Value& circuit, const platform::vuzave::Architecture& arch,
                                                  const base::Value& tree) {
  namespace vz = platform::vuzave;
  auto config = arch.local_config.make(tree.as_dict());
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  options.signal = vz::Signals::iq_avg.value();
  options.shots = 1024;
  return vz::compile(circuit, *config, options);
}

// Each ".StartCapture" write holds a random start (checked to be 0..65535),
// shown as "<random>" so that command lists compare.
inline void mask_start_captures(platform::vuzave::CommandList& list) {
  for (platform::vuzave::DeviceCommand& c : list) {
    auto* w = std::get_if<platform::vuzave::WRITE>(&c);
    if (w == nullptr || !w->address.ends_with(".StartCapture")) continue;
    EXPECT_TRUE(w->value.is_int() && w->value.as_int() >= 0 && w->value.as_int() <= 65535) << w->value.repr();
    w->value = "<random>";
  }
}

}  // namespace test_support
