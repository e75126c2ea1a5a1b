// Shared set-up of the template tests: an in-process measurement server
// seeded with the demo chip, a private working directory (for the
// parameter file), an isolated configuration, captured standard output,
// freshly loaded templates, a fixed noise seed, and the compiled road installed from the start
// (as the first template load installs it for the rest of the process), so
// that a test sees the same road whichever tests ran before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/output.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "korvendal/task/razud/templates/razud_templates.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/fixture.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/wire.hpp"
#include "support/env.hpp"
#include "support/fixture_context.hpp"

namespace template_test {

using razud_test::demo_chip;
using razud_test::source_path;

// A compile context over the demo chip (for golden circuits).
inline test_support::FixtureContext demo_context() { return test_support::FixtureContext(demo_chip()); }

// The demo chip with its instrument `instrument`'s `memory` entry
// ("waveform_memory", "acquisition_memory") set to `samples`.
inline base::Dict demo_chip_with(const char* instrument, const char* memory, std::int64_t samples) {
  base::Dict chip = demo_chip().as_dict();
  base::Dict dev = chip.at(base::Value("dev")).as_dict();
  base::Dict entry = dev.contains(base::Value(instrument)) ? dev.at(base::Value(instrument)).as_dict() : base::Dict{};
  entry.set(base::Value(memory), base::Value(samples));
  dev.set(base::Value(instrument), base::Value(std::move(entry)));
  chip.set(base::Value("dev"), base::Value(std::move(dev)));
  return chip;
}

class TemplateTest : public ::testing::Test {
 protected:
  // The server's noise seed: the tests' records (goldens, readings) are the
  // same at every run.
  static constexpr std::uint64_t kNoiseSeed = 1;

  void SetUp() override {
    namespace fs = std::filesystem;
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("korvendal-template-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    core_ = std::make_shared<platform::razud::ServerCore>(demo_chip().as_dict(),
                                                          platform::razud::ServerOptions{true, 0, kNoiseSeed});
    route_ = std::make_unique<platform::razud::TransportOverride>(
        platform::razud::in_process_transport(core_));
    korvendal::razud_templates::testing::unload_all();
    korvendal::arch::road::install();
    out_ = std::make_shared<std::ostringstream>();
    saved_out_ = base::swap_out(out_);
  }

  void TearDown() override {
    base::swap_out(saved_out_);
    korvendal::razud_templates::testing::unload_all();
    route_.reset();
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // What the system printed on its standard output so far.
  std::string printed() const { return out_->str(); }

  korvendal::templates::Template& load(const std::string& module) {
    return korvendal::razud_templates::load(module);
  }

  platform::razud::ServerCore& server() { return *core_; }
  // A value of the server's configuration tree now.
  base::Value tree(const std::string& key) { return core_->call("query", {base::Value(key)}); }

  static int& counter() {
    static int n = 0;
    return n;
  }

  test_support::IsolatedConfig config_;
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
  std::shared_ptr<platform::razud::ServerCore> core_;
  std::unique_ptr<platform::razud::TransportOverride> route_;
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<std::ostream> saved_out_;
};

}  // namespace template_test
