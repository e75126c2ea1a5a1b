// The CZ analysis on a record that the numpy reference makes (CZ followed by
// Rz(0.3) on Q0 and Rz(-0.2) on Q1, with readout errors): printed lines,
// fits and fidelities against scipy, the figure, the saved files, and the
// lookups that fail before anything is printed; plot_mat's panels.
#include "korvendal/task/utils/data_tools/rho_cz.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "platform/plot/font_metrics.hpp"
#include "platform/plot/layout.hpp"
#include "platform/plot/registry.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"
#include "support/plot/figure_files.hpp"

namespace dt = korvendal::data_tools;
namespace plot = platform::plot;
namespace fs = std::filesystem;
using base::Value;

namespace {

// Sends base output into a string for the lifetime of the object. The constructor swaps in the
// string stream and keeps the previous stream, and the destructor swaps that stream back. stream_
// is declared before saved_, so it already exists when saved_ is initialised from
// swap_out(stream_).
class CapturedOutput {
 public:
  CapturedOutput() : stream_(std::make_shared<std::ostringstream>()), saved_(base::swap_out(stream_)) {}
  ~CapturedOutput() { base::swap_out(saved_); }
  std::string text() const { return stream_->str(); }

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<std::ostream> saved_;
};

// Splits text at newlines. A trailing newline adds no empty last line, so "a\nb\n" gives two
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Checks the fixed prefix as a non-fatal expectation, then parses the number after it. For
// example, "CZ: 0.98" with head "CZ: " gives 0.98. If parsing fails, d stays 0.
double number_after(const std::string& line, const std::string& head) {
  EXPECT_EQ(line.substr(0, head.size()), head);
  double d = 0;
  std::from_chars(line.data() + head.size(), line.data() + line.size(), d);
  return d;
}

// The reference's record, calibration and analysis numbers, made once.
struct Reference {
  Value record;
  Value readout;
  nlohmann::json numbers;
};

const Reference& reference() {
  // The static makes the numpy run happen once per test binary, and every test shares the result.
  // Tests that alter the record work on a copy.
  static const Reference r = [] {
    // The script builds a tomography record with seed 7, 1000 shots, read qubits Q2, Q1, Q0 and
    // readout errors for two qubits, plus its readout matrix. It computes the reference analysis,
    // rounds both fidelities to 4 places and drops chi before returning.
    const auto ans = test_support::numpy::run(R"(
U = seq2mat([('CZ', (0, 1)), (('Rz', 0.3), 0), (('Rz', -0.2), 1)])
errors = [(0.02, 0.05), (0.03, 0.06)]
rec = tomography_record(U, ['Q2', 'Q1', 'Q0'], [2, 1], 1000, errors, 7)
readoutM = readout_matrix(errors)
num = rho_cz_numbers(rec, readoutM, [2, 1])
num['round_real'] = round(num['f_real'], 4)
num['round_rot'] = round(num['f_rot'], 4)
del num['chi']
ans = {'record': rec, 'readout': readoutM, 'numbers': num}
)");
    return Reference{test_support::numpy::decode(ans["record"]), test_support::numpy::decode(ans["readout"]),
                     ans["numbers"]};
  }();
  return r;
}

dt::Report report_for(const std::string& key, const Value& readout) {
  // The report carries id 12 and one calibration matrix under measure.caliMatrix, stored under the
  // given key. The tests pass keys that do not match the pair to trigger lookup failures.
  return dt::Report{Value(12), base::dict({{"measure", base::dict({{"caliMatrix", base::dict({{key, readout}})}})}})};
}

class RhoCz : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is per process, and leftovers from an earlier run are removed first. The image
    // path points inside it so that saved files can be found.
    dir_ = fs::temp_directory_path() / ("kv-rho-cz-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    config_.env().set("VEDEZ_IMAGE_PATH", (dir_ / "images").string());
    korvendal::config::install_workflow_lookup();  // as the system does at start
    // Closing every figure here means gcf and open_figures below see only figures made by the
    // test.
    plot::close_all();
  }
  void TearDown() override {
    plot::close_all();
    // Setting KV_KEEP_RHO_CZ keeps the folder for inspection.
    if (!std::getenv("KV_KEEP_RHO_CZ")) fs::remove_all(dir_);
  }
  fs::path dir_;
  test_support::IsolatedConfig config_;
};

}  // namespace

TEST_F(RhoCz, PrintsFitsDrawsAndSaves) {
  const Reference& ref = reference();
  CapturedOutput out;
  const dt::RhoCzResult r = dt::rho_CZ(ref.record, report_for("Q0Q1", ref.readout), base::list({"Q0", "Q1"}),
                                       Value("ignored"), Value(), 1, false);
  const auto printed = lines(out.text());
  // There are four printed lines: real fidelity, CZ fidelity, fsim fidelity, and the path of the
  // saved figure.
  ASSERT_EQ(printed.size(), 4u) << out.text();
  const auto& num = ref.numbers;
  EXPECT_NEAR(number_after(printed[0], "realFidelity_CZ "), num["f_real"].get<double>(), 1e-9);
  EXPECT_NEAR(number_after(printed[1], "CZ: "), num["f_rot"].get<double>(), 1e-8);
  EXPECT_NEAR(number_after(printed[2], "fsim: "), num["f_fsim"].get<double>(), 1e-6);
  // The name is "CZ_" plus the pair's repr ('Q0', 'Q1'), with each bracket, quote, comma and space
  // turned into "_", followed by the key Q0Q1.
  const fs::path png = dir_ / "images" / "CZ___Q0____Q1__Q0Q1.png";
  EXPECT_EQ(printed[3], png.string());

  // The phase fit lands where scipy's BFGS does.
  EXPECT_TRUE(r.ret1.success) << r.ret1.message;
  EXPECT_NEAR(r.ret1.x[0], num["ret1_x"]["data"][0].get<double>(), 1e-5);
  EXPECT_NEAR(r.ret1.x[1], num["ret1_x"]["data"][1].get<double>(), 1e-5);
  // Despite shot noise and readout errors, the fit lands within 0.05 of the Rz angles the
  // reference applied.
  EXPECT_NEAR(r.ret1.x[0], 0.3, 0.05);
  EXPECT_NEAR(r.ret1.x[1], -0.2, 0.05);
  // Results are keyed by the pair joined with "_", and the values are the fidelities rounded to 4
  // places.
  EXPECT_EQ(r.realfidelity, base::dict({{"Q0_Q1", num["round_real"].get<double>()}}));
  EXPECT_EQ(r.rotfidelity, base::dict({{"Q0_Q1", num["round_rot"].get<double>()}}));

  // Both files, the record stored whole beside the figure.
  EXPECT_GT(fs::file_size(png), 1000u);
  std::ifstream json_file(dir_ / "images" / "CZ___Q0____Q1__Q0Q1.json");
  const auto saved = nlohmann::json::parse(json_file);
  EXPECT_EQ(saved["data"]["data"]["state"]["dtype"], "int64");
  // The dimensions are 16 inputs, 9 settings, 1000 shots and 3 read qubits.
  EXPECT_EQ(saved["data"]["data"]["state"]["shape"], nlohmann::json({16, 9, 1000, 3}));
  EXPECT_EQ(saved["data"]["meta"]["other"]["qubits_read"], nlohmann::json({"Q2", "Q1", "Q0"}));

  // `show` false closed the figure after saving.
  for (const auto& f : plot::open_figures()) EXPECT_NE(f->title().rfind("CZ_", 0), 0u);
}

TEST_F(RhoCz, FigureLayoutAndOpenFigureWhenShown) {
  const Reference& ref = reference();
  CapturedOutput out;
  // A tuple pair works like a list. With show left at its default, the figure stays open.
  dt::rho_CZ(ref.record, report_for("Q0Q1", ref.readout), base::tuple({"Q0", "Q1"}), Value(), Value());
  const auto fig = plot::gcf();
  ASSERT_FALSE(fig->closed());
  ASSERT_TRUE(fig->suptitle());
  // The suptitle joins the pair's repr with the report id 12.
  EXPECT_EQ(fig->suptitle()->text, "CZ_('Q0', 'Q1') id=12");
  EXPECT_EQ(fig->suptitle()->y, 0.995);
  EXPECT_EQ(fig->width(), 4.0);
  ASSERT_EQ(fig->axes().size(), 6u);
  EXPECT_EQ(fig->colorbars().size(), 6u);
  const auto& num = ref.numbers;
  EXPECT_EQ(fig->axes()[0]->title().text,
            "realFidelity_CZ=" + base::repr(Value(num["round_real"].get<double>())));
  EXPECT_EQ(fig->axes()[1]->title().text, "rotFidelity_CZ=" + base::repr(Value(num["round_rot"].get<double>())));
  EXPECT_EQ(fig->axes()[2]->title().text, "");
  const auto& ticks0 = fig->axes()[0]->xticks();
  ASSERT_TRUE(ticks0.labels);
  EXPECT_EQ(ticks0.labels->size(), 16u);
  // The ticks are the 16 two-qubit Pauli labels, from II to ZZ.
  EXPECT_EQ((*ticks0.labels)[1], "IX");
  EXPECT_EQ((*ticks0.labels)[15], "ZZ");
  EXPECT_EQ(ticks0.rotation, 90);
  EXPECT_EQ(ticks0.size, 7);
  EXPECT_EQ(fig->axes()[0]->yticks().rotation, 0);
  const auto& ticks5 = fig->axes()[5]->yticks();
  ASSERT_TRUE(ticks5.labels);
  EXPECT_EQ(*ticks5.labels, (std::vector<std::string>{"00", "01", "10", "11"}));
  // The saving title joins the figure name and the names of the pair.
  EXPECT_TRUE(fs::exists(dir_ / "images" / "CZ___Q0____Q1__Q0Q1.png"));
  test_support::plot::expect_files(*fig, "rho_CZ");

  // The tight layout fits the first row's titles: inside the figure, clear
  // of each other and of the suptitle.
  const plot::FigureLayout layout = plot::compute_layout(*fig);
  // k converts points to pixels at the figure's dpi, so text extents in points can be compared
  // with the pixel boxes.
  const double k = plot::px_per_pt(fig->dpi());
  double previous_right = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& box = layout.axes[i].box;
    const auto extent = plot::text_extent(fig->axes()[i]->title().text, fig->axes()[i]->title().size);
    // Titles are centred on their axes box, and their width comes from the font metrics.
    const double left = box.x + box.width / 2 - extent.width * k / 2;
    const double right = box.x + box.width / 2 + extent.width * k / 2;
    EXPECT_GE(left, 0) << i;
    EXPECT_LE(right, layout.width) << i;
    EXPECT_GE(left, previous_right + 5 * k) << i;  // clear of the left one by a few points
    previous_right = right;
    // Pixel y grows downward. The title's top is its height plus a 6 point pad above the frame,
    // and it must sit below the suptitle's height.
    const double top = box.y - (extent.height + 6) * k;  // the title's pad and height above the frame
    EXPECT_GT(top, plot::text_extent(fig->suptitle()->text, fig->suptitle()->size).height * k) << i;
  }
}

TEST_F(RhoCz, AQubitNamedLikeAPathStaysInTheBaseFolder) {
  const Reference& ref = reference();
  Value record = ref.record;
  // The third read qubit, the report key and the pair are all renamed together, so only the slash
  // in the name differs from the first test.
  record["meta"]["other"]["qubits_read"] = base::list({"Q2", "Q1", "../x"});
  CapturedOutput out;
  dt::rho_CZ(record, report_for("../xQ1", ref.readout), base::list({"../x", "Q1"}), Value(), Value(), 1, false);
  const auto printed = lines(out.text());
  ASSERT_EQ(printed.size(), 4u);
  const fs::path png(printed[3]);
  EXPECT_EQ(png.parent_path(), dir_ / "images");
  // The slash becomes "_" and the dots stay. The file therefore stays directly in images.
  EXPECT_EQ(png.filename(), "CZ___.._x____Q1__.._xQ1.png");
  EXPECT_TRUE(fs::exists(png));
  // Resolving images/../x would land here.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(RhoCz, LookupsFailBeforeAnythingIsPrinted) {
  using test_support::expect_error;
  const Reference& ref = reference();
  CapturedOutput out;
  // The calibration key comes from the pair in order, so Q0Q1 is looked up and the stored Q1Q0 is
  // missed.
  expect_error<base::KeyError>(
      [&] { dt::rho_CZ(ref.record, report_for("Q1Q0", ref.readout), base::list({"Q0", "Q1"}), Value(), Value()); },
      "'Q0Q1'");
  // Q5 is not among the qubits read.
  expect_error<base::ValueError>(
      [&] { dt::rho_CZ(ref.record, report_for("Q0Q5", ref.readout), base::list({"Q0", "Q5"}), Value(), Value()); },
      "'Q5' is not in list");
  Value no_read = ref.record;
  no_read["meta"]["other"].as_dict().erase(Value("qubits_read"));
  expect_error<base::KeyError>(
      [&] { dt::rho_CZ(no_read, report_for("Q0Q1", ref.readout), base::list({"Q0", "Q1"}), Value(), Value()); },
      "'qubits_read'");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(plot::open_figures().empty());
}

TEST(PlotMat, PanelsAndLimits) {
  plot::close_all();
  // The entries are 0.5+0.5i, -i, -0.25 and 0.
  const base::Array m = base::Array::complex({{0.5, 0.5}, {0, -1}, {-0.25, 0}, {0, 0}}, {2, 2});
  dt::plot_mat(m);
  auto fig = plot::gcf();
  ASSERT_EQ(fig->axes().size(), 2u);
  EXPECT_EQ(fig->axes()[0]->spec().col, 0);
  EXPECT_EQ(fig->axes()[1]->spec().col, 1);
  const auto& re = std::get<plot::Image>(fig->axes()[0]->artists()[0]);
  EXPECT_EQ(re.cmap, "RdBu");
  // The limits are ±1, the largest magnitude (|-i|), although no real part exceeds 0.5.
  EXPECT_EQ(re.vmax, 1.0);
  EXPECT_EQ(re.vmin, -1.0);
  EXPECT_EQ(re.data.values, (std::vector<double>{0.5, 0, -0.25, 0}));
  EXPECT_EQ(fig->colorbars().size(), 2u);

  // Amplitude and phase: the phase limit is the largest phase, not the largest magnitude.
  dt::plot_mat(m, fig.get(), nullptr, nullptr, false);
  EXPECT_EQ(fig->axes().size(), 4u);
  const auto& phase = std::get<plot::Image>(fig->axes()[3]->artists()[0]);
  // The entry -0.25 has phase π, the largest phase. The largest magnitude, 1, belongs to -i, whose
  // phase is -π/2.
  EXPECT_DOUBLE_EQ(phase.vmax, 3.141592653589793);
  const auto& amp = std::get<plot::Image>(fig->axes()[2]->artists()[0]);
  EXPECT_EQ(amp.vmin, -1.0);

  // Given panels are drawn into; the figure gets no new axes.
  auto [other, grid] = plot::subplots(1, 2);
  // Only given panels are used, so no axes are added to any figure.
  dt::plot_mat(m, nullptr, &grid(0, 0), &grid(0, 1));
  EXPECT_EQ(other->axes().size(), 2u);
  EXPECT_EQ(grid(0, 1).artists().size(), 1u);
  test_support::expect_error<base::ValueError>([&] { dt::plot_mat(m, nullptr, &grid(0, 0)); },
                                               "plot_mat: ax1 was given without ax2");
  plot::close_all();
}
