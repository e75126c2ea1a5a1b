// The timing chart of a real compiled point: a Rabi point of the demo chip
// compiled with the gate library for the veyra architecture and assembled by
// its code hook, drawn with the chip's local configuration adapter (the chip
// given the "etc.mapping" the chart reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/local_adapter.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/debug/plot_prog_frame.hpp"
#include "platform/plot/registry.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/channel_info.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/plot/figure_files.hpp"

namespace {

using base::Value;
using korvendal::debug::plot_prog_frame;
namespace plt = platform::plot;
namespace vz = platform::vuzave;

Value demo_chip() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Value tree = platform::razud::wire::decode(text.str());
  tree["etc"].as_dict().set(Value("mapping"), Value(base::Dict{}));
  return tree;
}

// The device commands of one Rabi point on Q0.
vz::CommandList rabi_point(const Value& tree) {
  korvendal::arch::road::install();
  const platform::razud::TreeContext ctx(tree);
  auto rabi = korvendal::templates::make_template("rabi_in_group");
  const base::Dict args{{"qubits", base::tuple({"Q0"})},
                        {"width", 3e-08},
                        {"drive_amp", 0.5},
                        {"qubits_read", base::tuple({"Q0"})}};
  const Value circuit = rabi->build_circuit(args, ctx);
  const Value program = korvendal::arch::road::compile_point(circuit, ctx, {"Rabi", "iq_avg", 1024, false});
  return program.as<platform::razud::sim::CompiledProgram>()->commands;
}

// The elements whose waveform commands the list holds, in text order.
std::vector<std::string> waveform_elements(const vz::CommandList& cmds) {
  std::set<std::string> elements;
  for (const auto& cmd : cmds) {
    const auto* w = std::get_if<vz::WRITE>(&cmd);
    if (w && w->value.as<platform::waveforms::Waveform>()) elements.insert(w->address.substr(0, w->address.find('.')));
  }
  return {elements.begin(), elements.end()};
}

std::vector<std::string> labels(const plt::Axes& ax) {
  std::vector<std::string> out;
  for (const auto& a : ax.artists())
    if (const auto* t = std::get_if<plt::Text>(&a)) out.push_back(t->text);
  return out;
}

TEST(CompiledPoint, OneRowPerElementOfTheRabiPoint) {
  plt::close_all();
  const Value tree = demo_chip();
  const vz::CommandList cmds = rabi_point(tree);
  const std::vector<std::string> elements = waveform_elements(cmds);
  ASSERT_FALSE(elements.empty());
  EXPECT_TRUE(std::find(elements.begin(), elements.end(), "Q0") != elements.end());
  const auto cfg = korvendal::arch::local_adapter("utils.arch:veyra", tree.as_dict());

  // Ideal traces: every element with a waveform gets its row.
  plot_prog_frame(*cfg, cmds, {.ideal = true, .raw = false});
  EXPECT_EQ(labels(*plt::gcf()->axes().at(0)), elements);
  plt::close_all();

  // Device traces as the chip's channels play them, around Q0's drive (from
  // 2 us) and M0's readout (from 2.1 us).
  plot_prog_frame(*cfg, cmds, {.start = 1.95e-06, .stop = 4.3e-06, .ideal = true});
  const auto fig = plt::gcf();
  const auto rows = labels(*fig->axes().at(0));
  EXPECT_EQ(rows, elements);
  std::size_t steps = 0;
  for (const auto& a : fig->axes().at(0)->artists()) steps += std::holds_alternative<plt::Step>(a);
  EXPECT_GT(steps, 0u);
  test_support::plot::expect_files(*fig, "prog_frame_rabi_point");
  plt::close_all();
}

}  // namespace
