/*
 * Turns a measurement record into readout-corrected joint-state populations. state2pop validates
 * the record and the selected positions. For each sweep point it counts shots per joint state
 * through count_point, with Levels translating codes into levels. It then turns the counts into
 * frequencies, solves them against the calibration matrix with one decomposition built before the
 * loop, and appends the normalised solution to a flat buffer. The buffer is returned flat or
 * reshaped to the axes' lengths plus K. calibration builds the Eigen matrix from None, an array or
 * nested lists; tuple_text and point_index only format error messages.
 */
#include "korvendal/task/utils/data_tools/populations.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace korvendal::data_tools {

using base::Value;

namespace {

// Renders sizes as a Python tuple's repr, e.g. (11, 1000, 3).
std::string tuple_text(const std::vector<std::size_t>& v) {
  base::Tuple t;
  for (std::size_t x : v) t.emplace_back(static_cast<std::int64_t>(x));
  return Value(std::move(t)).repr();
}

// Only the row count is checked against k; another column count passes here and gives solutions of
// that width, which reshape later rejects.
Eigen::MatrixXd calibration(const Value& m, std::int64_t k) {
  if (m.is_none()) return Eigen::MatrixXd::Identity(k, k);
  Eigen::MatrixXd out;
  if (m.is_array()) {
    const base::Array& a = m.as_array();
    if (a.ndim() != 2 || a.dtype() == base::Array::Dtype::Complex)
      throw base::ValueError("state2pop: the calibration matrix must be a real two-dimensional matrix, not an array of shape " +
                             tuple_text(a.shape));
    out.resize(static_cast<Eigen::Index>(a.shape[0]), static_cast<Eigen::Index>(a.shape[1]));
    for (std::size_t r = 0; r < a.shape[0]; ++r)
      for (std::size_t c = 0; c < a.shape[1]; ++c)
        out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = a.element(r * a.shape[1] + c).to_real();
  } else if (m.is_sequence()) {
    const auto& rows = m.items();
    // The first row fixes the column count; an empty list gives 0 rows and then fails the row
    // check, since k is at least 1.
    const std::size_t cols = rows.empty() || !rows[0].is_sequence() ? 0 : rows[0].items().size();
    out.resize(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!rows[r].is_sequence() || rows[r].items().size() != cols)
        throw base::ValueError("state2pop: the calibration matrix's rows must be lists of equal length; row " +
                               std::to_string(r) + " is " + rows[r].repr());
      for (std::size_t c = 0; c < cols; ++c) {
        const Value& e = rows[r].items()[c];
        if (!e.is_real_like())
          throw base::TypeError("state2pop: the calibration matrix must hold numbers, not " + e.type_name() + " " +
                                e.repr());
        out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = e.to_real();
      }
    }
  } else {
    throw base::TypeError("state2pop: caliMatrix must be a matrix or None, not " + m.type_name());
  }
  if (out.rows() != k)
    throw base::ValueError("state2pop: the calibration matrix has " + std::to_string(out.rows()) + " rows; the " +
                           "selected qubits have " + std::to_string(k) + " joint states");
  return out;
}

// The level of a state code (code 2^k is level k), or -1; the small codes
// that every record holds by table.
class Levels {
 public:
  // Codes 0 to 255 are looked up, covering levels 0 to 7 (codes 1 to 128); statenum is fixed here,
  // and levels at or above it map to -1.
  explicit Levels(std::int64_t statenum) : statenum_(statenum) {
    for (std::int64_t c = 0; c < kTable; ++c) table_[c] = static_cast<std::int8_t>(slow(c));
  }
  int of(std::int64_t code) const {
    // The unsigned cast sends negative codes past kTable, so they reach slow(), which returns -1
    // for any code at or below 0.
    return static_cast<std::uint64_t>(code) < kTable ? table_[code] : slow(code);
  }
  // Real codes must be whole numbers: 4.0 is level 2, 4.5 is -1, and NaN fails every comparison
  // and gives -1.
  int of(double code) const {
    if (code >= 0 && code < kTable) {
      const auto c = static_cast<std::int64_t>(code);
      return static_cast<double>(c) == code ? table_[c] : -1;
    }
    // The upper bound keeps the cast within int64 range and still admits 2^61, the highest level
    // that statenum's limit of 62 allows.
    if (!(code >= 1.0 && code < 4.6e18) || std::floor(code) != code) return -1;
    return slow(static_cast<std::int64_t>(code));
  }

 private:
  static constexpr std::int64_t kTable = 256;
  int slow(std::int64_t code) const {
    // Only powers of two pass: 8 gives level 3, 6 gives -1.
    if (code <= 0 || (code & (code - 1)) != 0) return -1;
    int k = 0;
    while ((std::int64_t{1} << k) != code) ++k;
    // With statenum 2, code 4 (level 2) counts as invalid.
    return k < statenum_ ? k : -1;
  }
  std::int64_t statenum_;
  std::int8_t table_[kTable];
};

// Unravels a flat sweep-point index over the leading axes.
std::vector<std::size_t> point_index(std::size_t flat, const std::vector<std::size_t>& shape, std::size_t axes) {
  std::vector<std::size_t> idx(axes);
  // The last axis varies fastest: shape (3, 4) and flat index 7 give (1, 3).
  for (std::size_t a = axes; a-- > 0;) {
    idx[a] = flat % shape[a];
    flat /= shape[a];
  }
  return idx;
}

// Counts the shots of one point per joint state; counts[K] gathers the
// shots with a code outside the levels (they count nowhere).
template <class Code>
void count_point(const Code* shots, std::size_t nshots, std::size_t ncols, const std::vector<std::int64_t>& idx,
                 const Levels& levels, std::int64_t statenum, std::vector<std::uint64_t>& counts) {
  // counts has K + 1 slots; the last one, at index K, is the invalid bucket.
  const auto invalid = static_cast<std::int64_t>(counts.size() - 1);
  if (idx.size() == 2) {  // the usual pair, without the inner loop
    const std::size_t c0 = static_cast<std::size_t>(idx[0]), c1 = static_cast<std::size_t>(idx[1]);
    for (std::size_t s = 0; s < nshots; ++s) {
      const Code* row = shots + s * ncols;
      const int l0 = levels.of(row[c0]), l1 = levels.of(row[c1]);
      // The OR is negative when either level is -1. Otherwise, with statenum 2, levels (1, 0) give
      // joint index 2, the state 10.
      counts[static_cast<std::size_t>((l0 | l1) < 0 ? invalid : l0 * statenum + l1)] += 1;
    }
    return;
  }
  for (std::size_t s = 0; s < nshots; ++s) {
    const Code* row = shots + s * ncols;
    std::int64_t joint = 0;
    bool bad = false;
    // The first selected position is the most significant digit; with statenum 3, levels (2, 1, 0)
    // give (2*3 + 1)*3 + 0 = 21. A -1 still enters joint, but bad sends the shot to the invalid
    // bucket.
    for (std::int64_t col : idx) {
      const int l = levels.of(row[col]);
      bad |= l < 0;
      joint = joint * statenum + l;
    }
    counts[static_cast<std::size_t>(bad ? invalid : joint)] += 1;
  }
}

}  // namespace

base::Array state2pop(const Value& result, const std::vector<std::int64_t>& idxLst, std::int64_t statenum,
                      const Value& caliMatrix, bool reshape) {
  const Value& axis = result["meta"]["axis"];
  const Value& qubits_read = result["meta"]["other"]["qubits_read"];
  const Value& state_value = result["data"]["state"];
  if (!axis.is_dict()) throw base::TypeError("state2pop: meta -> axis must be a mapping, not " + axis.type_name());
  if (!qubits_read.is_sequence())
    throw base::TypeError("state2pop: qubits_read must be a list, not " + qubits_read.type_name());
  if (!state_value.is_array())
    throw base::TypeError("state2pop: data -> state must be an array, not " + state_value.type_name());
  const base::Array& state = state_value.as_array();
  if (state.ndim() < 3)
    throw base::ValueError("state2pop: the state array must have sweep axes, shots and read qubits, not shape " +
                           tuple_text(state.shape));
  if (state.dtype() == base::Array::Dtype::Complex)
    throw base::TypeError("state2pop: state codes must be integers or reals, not complex numbers");
  // Each sweep point is a contiguous block of nshots * ncols codes; shape (11, 1000, 3) gives 11
  // points of 1000 shots on 3 columns.
  const std::size_t ncols = state.shape.back();
  const std::size_t nshots = state.shape[state.ndim() - 2];
  const std::size_t axes = state.ndim() - 2;
  std::size_t npoints = 1;
  for (std::size_t a = 0; a < axes; ++a) npoints *= state.shape[a];

  // Each position is checked against both qubits_read and the array's columns, because nothing
  // makes the two lengths equal.
  for (std::int64_t i : idxLst) {
    if (i < 0) throw base::IndexError("state2pop: position " + std::to_string(i) + " in idxLst is negative");
    if (static_cast<std::size_t>(i) >= qubits_read.items().size())
      throw base::IndexError("state2pop: position " + std::to_string(i) + " in idxLst is beyond the " +
                             std::to_string(qubits_read.items().size()) + " read qubits");
    if (static_cast<std::size_t>(i) >= ncols)
      throw base::IndexError("state2pop: position " + std::to_string(i) + " in idxLst is beyond the state array's " +
                             std::to_string(ncols) + " columns");
  }
  if (statenum < 1 || statenum > 62)
    throw base::ValueError("state2pop: statenum must lie between 1 and 62, not " + std::to_string(statenum));
  // The limit is checked after every multiplication, so K cannot overflow: with statenum 2 it
  // fails at the 17th qubit. An empty idxLst gives K = 1.
  std::int64_t k = 1;
  for (std::size_t q = 0; q < idxLst.size(); ++q) {
    k *= statenum;
    if (k > kMaxJointStates)
      throw base::ValueError("state2pop: " + std::to_string(statenum) + " levels of " + std::to_string(idxLst.size()) +
                             " qubits exceed the limit of " + std::to_string(kMaxJointStates) + " joint states");
  }

  const Eigen::MatrixXd m = calibration(caliMatrix, k);
  // Factorised once for all points; solve returns the least-squares solution of smallest norm even
  // for a singular or non-square M.
  const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(m);
  const auto width = static_cast<std::size_t>(m.cols());
  std::vector<double> out;
  out.reserve(npoints * width);
  const Levels levels(statenum);
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(k) + 1);
  Eigen::VectorXd freq(k);
  for (std::size_t p = 0; p < npoints; ++p) {
    std::fill(counts.begin(), counts.end(), 0);
    const std::size_t offset = p * nshots * ncols;
    // The dtype picks the Levels overload: integer codes are looked up exactly, and real codes
    // must pass the whole-number checks.
    if (state.dtype() == base::Array::Dtype::Int)
      count_point(state.ints().data() + offset, nshots, ncols, idxLst, levels, statenum, counts);
    else
      count_point(state.reals().data() + offset, nshots, ncols, idxLst, levels, statenum, counts);
    std::uint64_t total = 0;
    // total leaves out the invalid bucket, so frequencies are over valid shots only: of 1000 shots
    // with 20 invalid, counts 600 and 380 become 600/980 and 380/980.
    for (std::int64_t j = 0; j < k; ++j) total += counts[static_cast<std::size_t>(j)];
    if (total == 0)
      throw base::ValueError("state2pop: sweep point " + tuple_text(point_index(p, state.shape, axes)) +
                             " has no shot whose selected state codes are all valid");
    for (std::int64_t j = 0; j < k; ++j)
      freq(j) = static_cast<double>(counts[static_cast<std::size_t>(j)]) / static_cast<double>(total);
    const Eigen::VectorXd x = cod.solve(freq);
    const double sum = x.sum();
    // A zero or non-finite sum is rejected instead of divided by, so no NaN reaches the output.
    if (sum == 0 || !std::isfinite(sum))
      throw base::ValueError("state2pop: the corrected populations of sweep point " +
                             tuple_text(point_index(p, state.shape, axes)) + " sum to " + base::repr_real(sum));
    // With the identity M, x equals freq, which already sums to 1.
    for (Eigen::Index j = 0; j < x.size(); ++j) out.push_back(x(j) / sum);
  }

  if (!reshape) {
    const std::size_t n = out.size();
    // Flat length is npoints times the calibration matrix's column count.
    return base::Array::real(std::move(out), {n});
  }
  std::vector<std::size_t> shape;
  std::size_t product = 1;
  // The mapping's iteration order gives the axis order, and only each "def"'s size is used.
  for (const auto& [name, entry] : axis.as_dict()) {
    shape.push_back(entry["def"].size());
    product *= shape.back();
  }
  // For example, axes of lengths 11 and 5 need exactly 55 sweep points.
  if (product != npoints) {
    throw base::ValueError("state2pop: cannot reshape " + std::to_string(npoints) +
                           " sweep points into the axes' lengths " + tuple_text(shape));
  }
  shape.push_back(static_cast<std::size_t>(k));
  if (width != static_cast<std::size_t>(k)) {
    // The vectors have the calibration matrix's column count; the result
    // holds K populations per point.
    throw base::ValueError("state2pop: cannot reshape " + std::to_string(out.size()) + " values into the shape " +
                           tuple_text(shape) + ": the calibration matrix has " + std::to_string(width) +
                           " columns, not " + std::to_string(k));
  }
  return base::Array::real(std::move(out), std::move(shape));
}

}  // namespace korvendal::data_tools
