// The timing chart: figure heights, label places, limits, colours, the
// device trace's delay and padding, which commands and elements are drawn,
// the order of the calls into the configuration and the compiler, errors,
// and the rendered files.
#include "korvendal/task/utils/debug/plot_prog_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/registry.hpp"
#include "platform/vuzave/channel_info.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/plot/figure_files.hpp"
#include "support/stub_config.hpp"

namespace {

using base::Value;
using korvendal::debug::plot_prog_frame;
using korvendal::debug::ProgFrameOptions;
namespace plt = platform::plot;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;
using test_support::StubConfig;

constexpr double kMicro = 1e-06;

// Element entries with every channel kind the tests name, sampled at 1 GS/s
// over 10 ns unless changed.
Value element(double delay = 0) {
  base::Dict channel, calibration;
  for (const char* kind : {"I", "Q", "Z", "a", "b", "c", "d", "e", "f"}) {
    channel.set(Value(kind), Value(std::string("AWG.") + kind));
    calibration.set(Value(kind), base::dict({{"delay", delay}, {"distortion", 0}}));
  }
  return base::dict({{"channel", Value(channel)},
                     {"waveform", base::dict({{"SR", 1e9}, {"LEN", 1e-08}})},
                     {"calibration", Value(calibration)}});
}

Value chip(std::initializer_list<const char*> elements, Value mapping = Value(base::Dict{})) {
  base::Dict tree;
  tree.set(Value("etc"), base::dict({{"mapping", mapping}}));
  for (const char* e : elements) tree.set(Value(e), element());
  return Value(std::move(tree));
}

// 1 for `width` seconds around `centre`.
Value pulse(double centre, double width) { return (wf::square(Value(width)) >> Value(centre)).to_value(); }

vz::WRITE write(const char* address, Value value = pulse(4.5e-09, 4e-09)) { return vz::WRITE{address, std::move(value)}; }

struct Drawn {
  std::vector<const plt::Step*> steps;
  std::vector<const plt::Line*> lines;
  std::vector<const plt::Text*> labels;
  std::string order;  // s(tep), l(ine), t(ext)
};

Drawn drawn(const plt::Axes& ax) {
  Drawn d;
  for (const auto& a : ax.artists()) {
    if (const auto* s = std::get_if<plt::Step>(&a)) d.steps.push_back(s), d.order += "s";
    if (const auto* l = std::get_if<plt::Line>(&a)) d.lines.push_back(l), d.order += "l";
    if (const auto* t = std::get_if<plt::Text>(&a)) d.labels.push_back(t), d.order += "t";
  }
  return d;
}

std::vector<std::string> label_rows(const Drawn& d) {
  std::vector<std::string> out;
  for (const auto* t : d.labels) out.push_back(t->text + "@" + base::repr_real(t->y));
  return out;
}

class Chart : public ::testing::Test {
 protected:
  void SetUp() override { plt::close_all(); }
  void TearDown() override {
    vz::call_log::stop();
    plt::close_all();
  }
  // The axis of the figure the chart made.
  plt::Axes& axis() { return *plt::gcf()->axes().at(0); }
};

TEST_F(Chart, FigureHeightGrowsWithTheElementsHalvesToEven) {
  struct Case {
    int elements;
    double height;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{5, 3}, Case{6, 4}, Case{7, 5}, Case{8, 5}}) {
    SCOPED_TRACE(c.elements);
    StubConfig cfg(chip({}));
    vz::CommandList cmds;
    for (int i = 0; i < c.elements; ++i) {
      std::string address(1, 'Q');
      address += std::to_string(i);
      address += ".waveform.Z";
      cmds.push_back(vz::WRITE{address, pulse(5e-10, 1e-09)});
    }
    plot_prog_frame(cfg, cmds, {.raw = false});
    EXPECT_EQ(plt::gcf()->width(), 8);
    EXPECT_EQ(plt::gcf()->height(), c.height);
    EXPECT_TRUE(axis().artists().empty());
    EXPECT_FALSE(axis().axis_on());
  }
}

TEST_F(Chart, LimitsAndLabelPlacesFollowTheWindow) {
  struct Case {
    std::optional<double> start, stop;
    bool ideal;
    plt::Limits xlim;
    double label_x;
  };
  const double s1 = 1e-06, e1 = 1.1e-05;
  for (const Case& c : {Case{{}, {}, false, {-1, 100}, 0 / kMicro - 0.07 * 9.9e-05 / kMicro},
                        Case{{}, {}, true, {0, 99}, -6.93},
                        Case{s1, e1, false, {1, 11}, 0.3},
                        Case{{}, 5e-06, false, {-1, 5}, -0.07 * 5e-06 / kMicro},
                        Case{2e-06, {}, false, {2, 100}, 2 - 0.07 * (9.9e-05 - 2e-06) / kMicro},
                        Case{{}, 0.0, false, {-1, 0}, -6.93}}) {
    SCOPED_TRACE(testing::Message() << c.start.value_or(-1) << " " << c.stop.value_or(-1) << " " << c.ideal);
    StubConfig cfg(chip({"Q0"}));
    plot_prog_frame(cfg, {write("Q0.waveform.Z")}, {.start = c.start, .stop = c.stop, .ideal = c.ideal});
    EXPECT_DOUBLE_EQ(axis().xlim().lo, c.xlim.lo);
    EXPECT_DOUBLE_EQ(axis().xlim().hi, c.xlim.hi);
    const Drawn d = drawn(axis());
    ASSERT_EQ(d.labels.size(), 1u);
    EXPECT_DOUBLE_EQ(d.labels[0]->x, c.label_x);
    EXPECT_EQ(d.labels[0]->y, 0);
    EXPECT_EQ(d.labels[0]->va, plt::VAlign::Center);
    EXPECT_FALSE(axis().axis_on());
  }
}

TEST_F(Chart, IdealTracesOnTheirGrid) {
  StubConfig cfg(chip({"Q0"}));
  plot_prog_frame(cfg, {write("Q0.waveform.Z", pulse(2.5e-05, 5e-05))}, {.ideal = true, .raw = false});
  const Drawn d = drawn(axis());
  ASSERT_EQ(d.lines.size(), 1u);
  ASSERT_EQ(d.lines[0]->x.size(), 1001u);
  EXPECT_EQ(d.lines[0]->x.front(), 0);
  EXPECT_DOUBLE_EQ(d.lines[0]->x[500], 49.5);
  EXPECT_DOUBLE_EQ(d.lines[0]->x.back(), 99);
  EXPECT_EQ(d.lines[0]->y[500], 1);     // 49.5 us: inside the pulse
  EXPECT_EQ(d.lines[0]->y[600], 0);     // 59.4 us: after it
  EXPECT_EQ(d.lines[0]->width, 1);
  plt::close_all();
  plot_prog_frame(cfg, {write("Q0.waveform.Z")}, {.start = 0.0, .stop = 1e-08, .sample_rate = 1e9, .ideal = true, .raw = false});
  EXPECT_EQ(drawn(axis()).lines[0]->y, (std::vector<double>{0, 0, 0, 1, 1, 1, 1, 0, 0, 0}));
}

TEST_F(Chart, ChannelColoursCycleByFiveAndDeviceTracesTakeTheUpperFive) {
  StubConfig cfg(chip({"Q0", "Q1"}));
  vz::CommandList cmds;
  for (const char* ch : {"a", "b", "c", "d", "e", "f"}) cmds.push_back(write((std::string("Q0.waveform.") + ch).c_str()));
  cmds.push_back(write("Q1.waveform.c"));
  plot_prog_frame(cfg, cmds, {.ideal = true});
  const Drawn d = drawn(axis());
  EXPECT_EQ(d.order, "slslslslslsltslt");
  std::vector<std::string> raw, ideal;
  for (const auto* s : d.steps) raw.push_back(s->color.hex());
  for (const auto* l : d.lines) ideal.push_back(l->color.hex());
  auto hexes = [](std::initializer_list<int> cs) {
    std::vector<std::string> out;
    for (int c : cs) out.push_back(plt::cycle_color(static_cast<std::size_t>(c)).hex());
    return out;
  };
  EXPECT_EQ(raw, hexes({5, 6, 7, 8, 9, 5, 7}));
  EXPECT_EQ(ideal, hexes({0, 1, 2, 3, 4, 0, 2}));  // the sixth channel wraps; "c" keeps its colour in row Q1
  EXPECT_EQ(label_rows(d), (std::vector<std::string>{"Q0@0.0", "Q1@-2.0"}));
}

TEST_F(Chart, DeviceTraceIsShiftedByTheDelayAndPaddedWithTheLastValue) {
  StubConfig cfg(chip({"Q0"}));
  cfg.tree()["Q0"] = element(2e-08);
  // 1 from 5.5 ns past the end of the 10 ns window: the first sample is 0, the last 1.
  plot_prog_frame(cfg, {write("Q0.waveform.Z", pulse(1.25e-08, 1.4e-08))}, {.stack_hight = 3});
  const Drawn d = drawn(axis());
  ASSERT_EQ(d.steps.size(), 1u);
  const plt::Step& s = *d.steps[0];
  EXPECT_EQ(s.where, plt::StepWhere::Post);
  EXPECT_EQ(s.width, 1);
  ASSERT_EQ(s.x.size(), 12u);
  // The compiler samples the delayed waveform at 0, 1, ..., 9 ns; the chart
  // moves the times 20 ns earlier and adds 0.9 ns before and after.
  EXPECT_DOUBLE_EQ(s.x[1], (0 - 2e-08) / kMicro);
  EXPECT_DOUBLE_EQ(s.x[10], (9e-09 - 2e-08) / kMicro);
  EXPECT_DOUBLE_EQ(s.x[0], (0 - 0.1 * 9e-09 - 2e-08) / kMicro);
  EXPECT_DOUBLE_EQ(s.x[11], (9e-09 + 0.1 * 9e-09 - 2e-08) / kMicro);
  // Delayed by 20 ns the pulse starts after the window: all samples 0.
  EXPECT_EQ(s.y, std::vector<double>(12, 0));
  plt::close_all();
  cfg.tree()["Q0"] = element(0);
  plot_prog_frame(cfg, {write("Q0.waveform.Z", pulse(1.25e-08, 1.4e-08))});
  const plt::Step& u = *drawn(axis()).steps[0];
  EXPECT_EQ(u.y, (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));  // padded before with the last value
}

TEST_F(Chart, LongTracesHoldExactValuesAndTheirOwnRange) {
  // 5,003 samples with a delay (more than one run of conversion, the last
  // block cut short) and an ideal trace of a carrier: each value exactly as
  // the compiler samples it or as the waveform gives it point by point, in
  // row Q1 (offset -2).
  StubConfig cfg(chip({"Q0", "Q1"}));
  cfg.tree()["Q1"] = element(3e-09);
  cfg.tree()["Q1"]["waveform"] = base::dict({{"SR", 1e9}, {"LEN", 5.003e-06}});
  const wf::Wave wave = (wf::gaussian(Value(2e-07)) >> Value(1e-06)) * wf::cos(Value(2e7)) +
                        (Value(0.5) * wf::square(Value(1e-06)) >> Value(3e-06));
  plot_prog_frame(cfg, {write("Q0.waveform.Z", pulse(1e-06, 1e-06)), vz::WRITE{"Q1.waveform.Z", wave.to_value()}},
                  {.ideal = true});
  const Drawn d = drawn(axis());
  ASSERT_EQ(d.steps.size(), 2u);
  const plt::Step& s = *d.steps[1];
  const Value calibration = base::dict({{"delay", 3e-09}, {"distortion", 0}});
  const vz::Samples want = vz::sample_waveform(wave, calibration, 1e9, 0, 5.003e-06);
  ASSERT_EQ(s.x.size(), want.x.size() + 2);
  for (std::size_t k = 0; k < want.x.size(); ++k) {
    ASSERT_EQ(s.x[k + 1], (want.x[k] - 3e-09) / kMicro) << k;
    ASSERT_EQ(s.y[k + 1], -2 + want.y[k]) << k;
  }
  EXPECT_EQ(s.y.front(), -2 + want.y.back());
  EXPECT_EQ(s.y.back(), -2 + want.y.back());
  const plt::DataRange whole = plt::DataRange::of(s.x, s.y);
  EXPECT_TRUE(s.range.ascending);
  EXPECT_EQ(s.range.points, s.x.size());
  EXPECT_EQ(s.range.xlo, whole.xlo);
  EXPECT_EQ(s.range.xhi, whole.xhi);
  EXPECT_EQ(s.range.ylo, whole.ylo);
  EXPECT_EQ(s.range.yhi, whole.yhi);
  ASSERT_EQ(s.range.blocks.size(), whole.blocks.size());
  for (std::size_t b = 0; b < whole.blocks.size(); ++b) {
    ASSERT_EQ(s.range.blocks[b].lo, whole.blocks[b].lo) << b;
    ASSERT_EQ(s.range.blocks[b].hi, whole.blocks[b].hi) << b;
  }
  ASSERT_EQ(d.lines.size(), 2u);
  const plt::Line& ideal = *d.lines[1];
  const std::vector<double> t = base::numeric::linspace(0, 9.9e-05, 1001);
  ASSERT_EQ(ideal.x.size(), t.size());
  for (std::size_t k = 0; k < t.size(); ++k) {
    ASSERT_EQ(ideal.x[k], t[k] / kMicro) << k;
    ASSERT_EQ(ideal.y[k], -2 + wave(t[k])) << k;
  }
}

TEST_F(Chart, WhatIsDrawnAndInWhichRow) {
  StubConfig cfg(chip({"Q2", "Q10", "Q3"}));
  cfg.tree()["Q3"]["channel"] = Value(base::Dict{});  // no channel information at all
  vz::CommandList cmds{write("Q2.waveform.Z", pulse(5e-10, 1e-09)),
                       write("Q2.waveform.I"),
                       vz::WRITE{"Q2.waveform.Q", Value("square(1e-09)")},  // an expression text, not a waveform
                       vz::WRITE{"Q2.setting.LO", Value(4e9)},
                       vz::READ{"AD1.CH1.IQ"},
                       write("Q3.waveform.Z"),
                       write("Q10.waveform.Z"),
                       write("Q2.waveform.Z", pulse(3.5e-09, 1.5e-09))};
  plot_prog_frame(cfg, cmds);
  const Drawn d = drawn(axis());
  // Q10 sorts before Q2; Q3 has no device trace and takes no row.
  EXPECT_EQ(label_rows(d), (std::vector<std::string>{"Q10@0.0", "Q2@-2.0"}));
  ASSERT_EQ(d.steps.size(), 3u);
  // Q2: the later Z command, in Z's place before I.
  EXPECT_EQ(d.steps[1]->y, (std::vector<double>{-2, -2, -2, -2, -1, -1, -2, -2, -2, -2, -2, -2}));
  EXPECT_EQ(d.steps[2]->color, plt::cycle_color(6));

  plt::close_all();
  plot_prog_frame(cfg, cmds, {.keys = std::vector<std::string>{}});
  EXPECT_TRUE(axis().artists().empty());
  plt::close_all();
  plot_prog_frame(cfg, cmds, {.keys = std::vector<std::string>{"Q2", "Q9"}});
  EXPECT_EQ(label_rows(drawn(axis())), (std::vector<std::string>{"Q2@0.0"}));
  EXPECT_EQ(plt::gcf()->height(), 2);
}

TEST_F(Chart, GivenFigureAndAxis) {
  StubConfig cfg(chip({"Q0"}));
  auto mine = plt::figure({.width = 3, .height = 3});
  plot_prog_frame(cfg, {write("Q0.waveform.Z")}, {.fig = mine.get()});
  EXPECT_EQ(plt::open_figures().size(), 1u);
  ASSERT_EQ(mine->axes().size(), 1u);
  EXPECT_EQ(drawn(*mine->axes()[0]).labels.size(), 1u);
  // An axis without a figure: a new, empty figure is made anyway.
  plt::Axes& given = mine->add_subplot(122);
  plot_prog_frame(cfg, {write("Q0.waveform.Z")}, {.axis = &given});
  EXPECT_EQ(plt::open_figures().size(), 2u);
  EXPECT_TRUE(plt::gcf()->axes().empty());
  EXPECT_EQ(drawn(given).labels.size(), 1u);
}

TEST_F(Chart, CallsTheConfigurationAndTheCompilerInOrder) {
  StubConfig cfg(chip({"Q0", "M0"}, base::dict({{"waveform_RF", "I"}})));
  cfg.tree()["M0"]["channel"] = base::dict({{"TRIG", Value()}});
  vz::call_log::start();
  plot_prog_frame(cfg, {write("Q0.waveform.RF"), write("M0.waveform.TRIG"), write("Q0.waveform.Z")});
  vz::call_log::stop();
  const std::string sampled = "sample_waveform(square(4e-09, 0) >> 4.5e-09, {'delay': 0.0, 'distortion': 0}, "
                              "1000000000.0, start=0.0, stop=1e-08)";
  EXPECT_EQ(vz::call_log::entries(),
            (std::vector<std::string>{
                "query('etc.mapping')",
                // M0 sorts first; its TRIG channel has no record.
                "get_raw_channel_info('M0.waveform.TRIG')", "query('M0.channel.TRIG')",
                // ".waveform.RF" (from "waveform_RF") names the kind I.
                "get_raw_channel_info('Q0.waveform.RF')", "query('Q0.channel.I')", "query('Q0.waveform.SR')",
                "query('Q0.waveform.LEN')", "query('Q0.calibration.I')", sampled,
                "get_raw_channel_info('Q0.waveform.Z')", "query('Q0.channel.Z')", "query('Q0.waveform.SR')",
                "query('Q0.waveform.LEN')", "query('Q0.calibration.Z')", sampled}));
  // Without device traces the compiler is not asked at all.
  vz::call_log::start();
  plot_prog_frame(cfg, {write("Q0.waveform.Z")}, {.ideal = true, .raw = false});
  EXPECT_EQ(vz::call_log::entries(), (std::vector<std::string>{"query('etc.mapping')"}));
}

TEST_F(Chart, Errors) {
  StubConfig cfg(chip({"Q0"}));
  expect_error<base::ValueError>([&] { plot_prog_frame(cfg, {write("Q0")}); },
                                 "plot_prog_frame: the waveform address 'Q0' has no '.' between element and channel");
  EXPECT_TRUE(plt::open_figures().empty());
  StubConfig no_mapping(Value(base::Dict{}));
  expect_error<base::KeyError>([&] { plot_prog_frame(no_mapping, {}); }, "'etc.mapping'");
  StubConfig bad_mapping(base::dict({{"etc", base::dict({{"mapping", base::list({})}})}}));
  expect_error<base::TypeError>([&] { plot_prog_frame(bad_mapping, {}); },
                                "plot_prog_frame: etc.mapping must be a mapping, not list");
  cfg.tree()["Q0"]["waveform"].as_dict().erase(Value("LEN"));
  expect_error<base::KeyError>([&] { plot_prog_frame(cfg, {write("Q0.waveform.Z")}); }, "'LEN'");
  cfg.tree()["Q0"]["waveform"] = base::dict({{"LEN", 1e-08}});
  expect_error<base::KeyError>([&] { plot_prog_frame(cfg, {write("Q0.waveform.Z")}); }, "'sample_rate'");
  plot_prog_frame(cfg, {write("Q0.waveform.Z")}, {.sample_rate = 1e9});  // given: not asked
  cfg.tree()["Q0"]["waveform"] = base::dict({{"SR", 1e9}, {"LEN", 0}});
  expect_error<base::ValueError>([&] { plot_prog_frame(cfg, {write("Q0.waveform.Z")}); },
                                 "plot_prog_frame: sampling 'Q0.waveform.Z' gave no samples");
}

TEST_F(Chart, SceneAndRenderedFiles) {
  StubConfig cfg(chip({"Q0", "Q1", "M0"}));
  plot_prog_frame(cfg,
                  {write("Q0.waveform.I", pulse(4.5e-09, 4e-09)), write("Q0.waveform.Z", pulse(5e-09, 8e-09)),
                   write("Q1.waveform.Z", pulse(6e-09, 3e-09)), write("M0.waveform.I", pulse(2.5e-09, 5e-09))},
                  {.start = 0.0, .stop = 1e-08, .sample_rate = 1e9, .ideal = true});
  auto fig = plt::gcf();
  test_support::expect_golden("korvendal/task/utils/debug/golden/chart.json", fig->to_json());
  const auto png = test_support::plot::expect_files(*fig, "prog_frame");
  // Least colour distance (sum over channels) to `want` around a point:
  // traces are 1 point wide, so a vertical one may cover no pixel whole.
  auto near = [&](double x_us, double y, const plt::Rgba& want) {
    const plt::Point p = test_support::plot::pixel_of(*fig, 0, x_us, y);
    int best = 1000;
    for (int dx = -2; dx <= 2; ++dx) {
      for (int dy = -2; dy <= 2; ++dy) {
        const plt::Rgba got = png.at(static_cast<int>(p.x) + dx, static_cast<int>(p.y) + dy);
        best = std::min(best, std::abs(got.red8() - want.red8()) + std::abs(got.green8() - want.green8()) +
                                  std::abs(got.blue8() - want.blue8()));
      }
    }
    return best;
  };
  // Rows: M0 at 0, Q0 at -2, Q1 at -4. Q1's Z (the second channel met) is 1
  // at the samples of 5 to 7 ns: its ideal trace on the flat top, its device
  // trace where it falls at 8 ns (the ideal one falls from 7 to 8 ns),
  // nothing between the rows.
  EXPECT_LE(near(0.0065, -3, plt::cycle_color(1)), 30);
  EXPECT_LE(near(0.008, -3.5, plt::cycle_color(5 + 1)), 90);  // white is 225 away
  EXPECT_EQ(near(0.0015, -3, plt::parse_color("w")), 0);
}

}  // namespace
