/*
 * Analyses a two-qubit CZ tomography record. rho_CZ finds both qubits in qubits_read, picks their
 * readout calibration from the report's config, and passes it transposed to analyse_cz. analyse_cz
 * turns the record into populations and reconstructs chi. It fits the fSim model and the
 * CZ-with-phases model by BFGS from zero starts, then scores chi against the ideal CZ and both
 * fitted models with qpt_fidelity. rho_CZ prints the three scores, draws chi, the ideal chi and
 * chi's unitary as 3x2 panels through plot_mat, saves the figure with the record, and returns the
 * phase fit with the rounded scores.
 */
#include "korvendal/task/utils/data_tools/rho_cz.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/data_tools/populations.hpp"
#include "korvendal/task/utils/data_tools/process.hpp"
#include "platform/plot/registry.hpp"
#include "platform/qlisp/operations.hpp"
#include "platform/qufit/auxfile.hpp"
#include "platform/vedez/config.hpp"

namespace korvendal::data_tools {

using base::Value;
namespace plot = platform::plot;

namespace {

// The first equal element counts; the message copies Python's list.index error.
std::size_t position(const Value& list, const Value& name) {
  const auto& items = list.items();
  const auto it = std::find(items.begin(), items.end(), name);
  if (it == items.end()) throw base::ValueError(name.repr() + " is not in list");
  return static_cast<std::size_t>(it - items.begin());
}

// The calibration matrix transposed (rows prepared -> columns prepared).
Value transposed(const Value& m) {
  std::vector<std::vector<double>> rows;
  if (m.is_array()) {
    const base::Array& a = m.as_array();
    if (a.ndim() != 2 || a.dtype() == base::Array::Dtype::Complex)
      throw base::ValueError("rho_CZ: the readout calibration matrix must be a real two-dimensional matrix");
    for (std::size_t r = 0; r < a.shape[0]; ++r) {
      auto& row = rows.emplace_back();
      for (std::size_t c = 0; c < a.shape[1]; ++c) row.push_back(a.element(r * a.shape[1] + c).to_real());
    }
  } else if (m.is_sequence()) {
    for (const Value& r : m.items()) {
      if (!r.is_sequence()) throw base::TypeError("rho_CZ: a row of the readout calibration matrix must be a list");
      auto& row = rows.emplace_back();
      for (const Value& e : r.items()) row.push_back(e.to_real());
      // The first row sets the length that every later row must match.
      if (row.size() != rows.front().size())
        throw base::ValueError("rho_CZ: the readout calibration matrix's rows differ in length");
    }
  } else {
    throw base::TypeError("rho_CZ: the readout calibration matrix must be a matrix, not " + m.type_name());
  }
  // An empty list gives a 0x0 array.
  const std::size_t nr = rows.size(), nc = nr ? rows[0].size() : 0;
  std::vector<double> t(nr * nc);
  for (std::size_t r = 0; r < nr; ++r)
    for (std::size_t c = 0; c < nc; ++c) t[c * nr + r] = rows[r][c];
  return Value(base::Array::real(std::move(t), {nc, nr}));
}

// values are read row by row into a side x side image.
plot::Matrix image(const std::vector<double>& values, std::size_t side) { return plot::Matrix{side, side, values}; }

// Every ordered pair of letters: four Pauli letters give II, IX, ..., ZZ (16 labels), two bits
// give 00 to 11.
std::vector<std::string> labels(const char* const* letters, int count) {
  std::vector<std::string> out;
  for (int a = 0; a < count; ++a)
    for (int b = 0; b < count; ++b) out.push_back(std::string(letters[a]) + letters[b]);
  return out;
}

void ticks(plot::Axes& ax, const std::vector<std::string>& names) {
  std::vector<double> at;
  for (std::size_t i = 0; i < names.size(); ++i) at.push_back(static_cast<double>(i));
  ax.set_xticks(at, names);
  ax.set_yticks(at, names);
  ax.set_xtick_style(90, 7);  // "vertical"
  ax.set_ytick_style(0, 7);
}

}  // namespace

double round_to(double x, int ndigits) {
  // Rounds through fixed-point text and parses it back, so 0.987654 at 4 digits gives the double
  // nearest 0.9877.
  const std::string text = base::format_fixed(x, ndigits);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

void plot_mat(const base::Array& m, plot::Figure* fig, plot::Axes* ax1, plot::Axes* ax2, bool reim) {
  if (ax1 != nullptr && ax2 == nullptr) throw base::ValueError("plot_mat: ax1 was given without ax2");
  if (m.ndim() != 2 || m.shape[0] != m.shape[1]) throw base::ValueError("plot_mat: m must be a square matrix");
  std::shared_ptr<plot::Figure> made;
  // A figure is made only when neither fig nor ax1 is given; given axes are drawn into their own
  // figures, as the colorbar calls use ax->figure().
  if (fig == nullptr && ax1 == nullptr) {
    made = plot::figure();
    fig = made.get();
  }
  // A given fig without axes gets two side-by-side subplots, 121 and 122.
  if (ax1 == nullptr) {
    ax1 = &fig->add_subplot(121);
    ax2 = &fig->add_subplot(122);
  }
  const std::size_t n = m.shape[0];
  std::vector<std::complex<double>> z;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const Value e = m.element(i);
    z.push_back(e.is_complex() ? e.as_complex() : std::complex<double>(e.to_real()));
  }
  // lim1 is the largest modulus; in phase mode lim2 becomes the largest argument, within (-pi,
  // pi].
  double lim1 = 0, lim2 = -INFINITY;
  std::vector<double> s1, s2;
  for (const auto& c : z) {
    lim1 = std::max(lim1, std::abs(c));
    if (reim) {
      s1.push_back(c.real());
      s2.push_back(c.imag());
    } else {
      s1.push_back(std::abs(c));
      s2.push_back(std::arg(c));
      lim2 = std::max(lim2, std::arg(c));
    }
  }
  // In real/imaginary mode both panels share the range of plus or minus the largest modulus, so
  // they are on one colour scale.
  if (reim) lim2 = lim1;
  const plot::Image& im1 = ax1->imshow(image(s1, n), {.cmap = "RdBu", .vmin = -lim1, .vmax = lim1,
                                                      .origin = plot::Origin::Upper, .aspect = plot::Aspect::Equal});
  const plot::Image& im2 = ax2->imshow(image(s2, n), {.cmap = "RdBu", .vmin = -lim2, .vmax = lim2,
                                                      .origin = plot::Origin::Upper, .aspect = plot::Aspect::Equal});
  ax1->figure().colorbar(im1, *ax1);
  ax2->figure().colorbar(im2, *ax2);
}

CzAnalysis analyse_cz(const Value& result, const std::vector<std::int64_t>& idx, const Value& caliMatrix,
                      std::int64_t n_gate) {
  CzAnalysis a;
  // Two positions at two levels give K = 4; comChi needs three axes, so the record must have
  // exactly two sweep axes, taken as inputs and settings.
  a.data = state2pop(result, idx, 2, caliMatrix, true);
  a.chi = comChi(a.data);
  const auto ops = platform::qlisp::operations();
  const base::Array u2 = ops->seq2mat(base::list({base::tuple({"CZ", base::tuple({0, 1})})}));
  const base::Array& chi = a.chi;
  // Zero starts: five parameters for the fSim model, two for the phase model; the lambdas hold chi
  // by reference, which lives in a until return.
  a.ret = minimize_bfgs([&](std::span<const double> x) { return fun(x, chi); }, std::vector<double>(5, 0.0));
  a.ret1 =
      minimize_bfgs([&](std::span<const double> x) { return fun1(x, chi, n_gate); }, std::vector<double>(2, 0.0));
  // The fitted parameters are rebuilt into unitaries so each model can be scored like the ideal
  // CZ.
  const base::Array u3 = ops->seq2mat(phase_model(a.ret1.x[0], a.ret1.x[1], n_gate));
  const base::Array u4 = ops->seq2mat(fsim_model(a.ret.x));
  a.chi_cz = ops->U_to_chi(u2);
  a.f_real = qpt_fidelity(chi, a.chi_cz);
  a.f_rot = qpt_fidelity(chi, ops->U_to_chi(u3));
  a.f_fsim = qpt_fidelity(chi, ops->U_to_chi(u4));
  return a;
}

RhoCzResult rho_CZ(const Value& result, const Report& report, const Value& qubits, const Value& /*name*/,
                   const Value& /*method*/, std::int64_t n_gate, bool show) {
  // Only the first two names are located in qubits_read, but every name enters the calibration key
  // and the file title.
  if (!qubits.is_sequence() || qubits.items().size() < 2)
    throw base::ValueError("rho_CZ: qubits must be a list of at least two names, not " + qubits.repr());
  const std::string figure_name = "CZ_" + qubits.repr();
  const Value& id = report.index;
  const Value& qubits_read = result["meta"]["other"]["qubits_read"];
  const Value& cali = report.config["measure"]["caliMatrix"];
  if (!qubits_read.is_sequence())
    throw base::TypeError("rho_CZ: qubits_read must be a list, not " + qubits_read.type_name());
  const Value& q0 = qubits.items()[0];
  const Value& q1 = qubits.items()[1];
  const auto idx0 = static_cast<std::int64_t>(position(qubits_read, q0));
  const auto idx1 = static_cast<std::int64_t>(position(qubits_read, q1));
  std::string key;
  // Names are joined without a separator: Q1 and Q2 give the key Q1Q2.
  for (const Value& q : qubits.items()) key += q.str();
  if (!cali.is_dict()) throw base::TypeError("rho_CZ: the caliMatrix table must be a mapping, not " + cali.type_name());
  const Value& readout = cali.as_dict().at(Value(key));
  const std::string label = q0.str() + "_" + q1.str();

  // q0's position comes first, so q0 is the slower digit of the joint states.
  CzAnalysis a = analyse_cz(result, {idx0, idx1}, transposed(readout), n_gate);
  base::print("realFidelity_CZ " + base::repr_real(a.f_real));
  base::print("CZ: " + base::repr_real(a.f_rot));
  base::print("fsim: " + base::repr_real(a.f_fsim));

  // Rows of panels: the measured chi, the ideal CZ chi, and the unitary from chi shown as modulus
  // and phase.
  auto [fig, axis] = plot::subplots(3, 2, {.width = 4, .height = 4});
  fig->suptitle(figure_name + " id=" + id.str(), 0.995);
  plot_mat(a.chi, fig.get(), &axis(0, 0), &axis(0, 1));
  plot_mat(a.chi_cz, fig.get(), &axis(1, 0), &axis(1, 1));
  plot_mat(platform::qlisp::operations()->chi_to_U(a.chi), fig.get(), &axis(2, 0), &axis(2, 1), false);
  const double r_real = round_to(a.f_real, 4), r_rot = round_to(a.f_rot, 4);
  // Two such titles side by side fit a 4-inch figure at this size.
  constexpr double kTitleSize = 9;
  axis(0, 0).set_title("realFidelity_CZ=" + base::repr_real(r_real), kTitleSize);
  axis(0, 1).set_title("rotFidelity_CZ=" + base::repr_real(r_rot), kTitleSize);
  static const char* const kPauli[] = {"I", "X", "Y", "Z"};
  static const char* const kBits[] = {"0", "1"};
  const auto paulis = labels(kPauli, 4), states = labels(kBits, 2);
  const auto panels = axis.flat();
  // Panels 0 to 3, the two chi rows, get Pauli-pair labels; the rest get the two-qubit basis
  // states.
  for (std::size_t p = 0; p < panels.size(); ++p) ticks(*panels[p], p < 4 ? paulis : states);
  fig->tight_layout();

  std::string title = figure_name;
  for (const Value& q : qubits.items()) title += q.str();
  const Value basepath = platform::vedez::get_config_value("image_path");
  const auto filepath = platform::qufit::auxfile::saveconfig_old(base::dict({{"data", result}}), title, *fig, basepath);
  // The figure is closed only after saving, and only when it is not to be shown.
  if (!show) plot::close(*fig);
  base::print(filepath.string());
  // Returns the phase-model fit and one-entry mappings keyed by the q0_q1 label, each holding a
  // score rounded to four digits.
  return RhoCzResult{std::move(a.ret1), base::dict({{label, r_real}}), base::dict({{label, r_rot}})};
}

}  // namespace korvendal::data_tools
