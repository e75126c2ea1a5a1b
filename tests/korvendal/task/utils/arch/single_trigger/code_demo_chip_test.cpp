// The demo chip's Rabi point for Q0 and Q1 compiled on the road and
// assembled by each single-trigger hook: golden command lists (".StartCapture"
// checked for range only) for veyra, s11 and s13a on data/demo-chip.json and
// s18 on data/demo-chip-s18.json, and the differences between them, which
// are exactly those of the policy table: s13a's list is veyra's; s11's adds
// "NS_QSYNC.CH1.Shot" after the tasks; s18 (against veyra on its own chip)
// adds "NS_MC_QSYNC1.CH1.Shot" and captures on its twelve fixed channels.
// Only the data maps' "arch" tags differ otherwise.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/warnings.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/arch.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/compiled_point.hpp"
#include "support/golden.hpp"

namespace vz = platform::vuzave;
using base::Value;

namespace {

Value chip_file(const std::string& file) {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

struct Assembled {
  vz::CommandList list;            // ".StartCapture" values masked
  std::vector<std::string> lines;  // one command each, as in the JSON dump
  base::Dict map;
};

// One command as its line of the JSON dump.
std::string line(const vz::DeviceCommand& c) {
  const std::string j = vz::to_json(vz::CommandList{c});  // "[\n  <command>\n]\n"
  return j.substr(j.find('\n') + 1, j.rfind("\n]") - j.find('\n') - 1);
}

// The Rabi point of Q0 and Q1 (drive amplitude 0.1, width 30 ns), compiled
// for `arch` on `chip` and assembled by its hook.
Assembled rabi_point(const char* chip, const char* arch) {
  static const bool installed = [] {
    korvendal::u3::register_with_compiler();
    korvendal::arch::install_registry_module();
    return true;
  }();
  (void)installed;
  const platform::razud::TreeContext ctx(chip_file(chip));
  auto t = korvendal::templates::make_template("rabi_in_group");
  const Value qubits = base::tuple({"Q0", "Q1"});
  const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"drive_amp", 0.1}, {"width", 3e-08}};
  const Value circuit = t->build_circuit(args, ctx);
  const auto descriptor = vz::resolve_arch(arch);
  vz::VUzavEode code = test_support::compile_iq_avg(circuit, *descriptor, ctx.tree());
  base::CatchWarnings quiet;
  auto [list, map] = descriptor->assembly_code(code, Value());
  test_support::mask_start_captures(list);
  Assembled out;
  for (const vz::DeviceCommand& c : list) out.lines.push_back(line(c));
  out.list = std::move(list);
  out.map = std::holds_alternative<vz::DataMap>(map) ? std::get<vz::DataMap>(map).to_value().as_dict()
                                                   : std::get<Value>(map).as_dict();
  return out;
}

std::string text(const Assembled& a) { return vz::to_json(a.list) + Value(a.map).repr() + "\n"; }

// The position of the first line whose address ends with `suffix`.
std::size_t first_of(const std::vector<std::string>& lines, const std::string& suffix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(suffix + "\"") != std::string::npos) return i;
  }
  return lines.size();
}

void expect_maps_differ_in_arch_only(base::Dict a, base::Dict b) {
  a.set("arch", nullptr);
  b.set("arch", nullptr);
  EXPECT_EQ(Value(a).repr(), Value(b).repr());
}

}  // namespace

TEST(AssemblyCode, DemoChipRabiPointPerPolicy) {
  const Assembled veyra = rabi_point("data/demo-chip.json", "utils.arch:veyra");
  const Assembled s11 = rabi_point("data/demo-chip.json", "utils.arch:s11");
  const Assembled s13a = rabi_point("data/demo-chip.json", "utils.arch:s13a");
  const Assembled s18 = rabi_point("data/demo-chip-s18.json", "utils.arch:s18");
  const Assembled veyra_on_s18 = rabi_point("data/demo-chip-s18.json", "utils.arch:veyra");
  const std::string dir = "korvendal/task/utils/arch/single_trigger/golden/";
  test_support::expect_golden(dir + "rabi_veyra.txt", text(veyra));
  test_support::expect_golden(dir + "rabi_s11.txt", text(s11));
  test_support::expect_golden(dir + "rabi_s13a.txt", text(s13a));
  test_support::expect_golden(dir + "rabi_s18.txt", text(s18));

  EXPECT_EQ(veyra.map.at("arch"), Value("veyra"));
  EXPECT_EQ(s11.map.at("arch"), Value("utils.arch:s11"));
  EXPECT_EQ(s13a.map.at("arch"), Value("utils.arch:s13a"));
  EXPECT_EQ(s18.map.at("arch"), Value("utils.arch:s18"));

  // s13a: veyra's list.
  EXPECT_EQ(s13a.lines, veyra.lines);
  expect_maps_differ_in_arch_only(s13a.map, veyra.map);

  // s11: veyra's list with the sync shot write before the capture block.
  std::vector<std::string> expected = veyra.lines;
  const std::size_t block = first_of(veyra.lines, ".CaptureMode");
  ASSERT_LT(block, expected.size());
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(block),
                  line(vz::WRITE{"NS_QSYNC.CH1.Shot", 1024}));
  EXPECT_EQ(s11.lines, expected);
  expect_maps_differ_in_arch_only(s11.map, veyra.map);

  // s18: veyra's list on the same chip up to the capture block, then its
  // sync shot write and the block over the twelve fixed channels.
  const std::size_t block18 = first_of(veyra_on_s18.lines, ".CaptureMode");
  ASSERT_LT(block18, veyra_on_s18.lines.size());
  expected.assign(veyra_on_s18.lines.begin(), veyra_on_s18.lines.begin() + static_cast<std::ptrdiff_t>(block18));
  expected.push_back(line(vz::WRITE{"NS_MC_QSYNC1.CH1.Shot", 1024}));
  std::vector<std::string> channels;
  for (int device = 1; device <= 3; ++device) {
    for (int ch = 1; ch <= 4; ++ch) channels.push_back("NS_MC_XYZ" + std::to_string(device) + ".CH" + std::to_string(ch));
  }
  for (const auto& c : channels) expected.push_back(line(vz::WRITE{c + ".CaptureMode", "alg"}));
  for (const auto& c : channels) expected.push_back(line(vz::WRITE{c + ".StartCapture", "<random>"}));
  for (const auto& c : channels) expected.push_back(line(vz::READ{c + ".IQ"}));
  EXPECT_EQ(s18.lines, expected);
  expect_maps_differ_in_arch_only(s18.map, veyra_on_s18.map);
}
