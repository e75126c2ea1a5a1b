/*
 * Decodes readout IQ data into result entries. `_process_classify` is the general path. It picks
 * entries by signal, averages with mean_over_shots, classifies through the given Classifier and
 * counts through the compiler's services. It then turns state codes into per-level shares, which
 * add_populations corrects with each bit's "PgPe" and "M". `_process_classify_columns` is a
 * one-pass route for the population signals that decodes_columns admits: it reads each bit's
 * column in place and sums and tests it with above_threshold, the same test default_classify
 * makes. It then builds the same shares from the excited counts alone. Admission also requires
 * install_default_classify's registration of default_classify as a plain function under "state".
 */
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"

#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <Eigen/Dense>

#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"

namespace korvendal::arch {

namespace vz = platform::vuzave;
using vz::Signals;

namespace {

// Returns the fallback only when the key is absent. Any present value that is not real-like raises
// TypeError naming the key, so a malformed "phi" or "threshold" fails instead of defaulting.
double real_param(const base::Dict& params, std::string_view key, double fallback) {
  const base::Value* v = params.find(base::Value(key));
  if (v == nullptr) return fallback;
  if (!v->is_real_like()) {
    throw base::TypeError("readout parameter \"" + std::string(key) + "\" must be a number, not " + v->type_name() +
                          " " + v->repr());
  }
  return v->to_real();
}

// Item-level counterpart of real_param used for each element of a sequence; there is no fallback
// here.
double real_item(const base::Value& v, std::string_view key) {
  if (!v.is_real_like()) {
    throw base::TypeError("readout parameter \"" + std::string(key) + "\" must hold numbers, not " + v.type_name() +
                          " " + v.repr());
  }
  return v.to_real();
}

// The items of a one-level sequence or 1-D array, as reals.
std::vector<double> real_row(const base::Value& v, std::string_view key) {
  // A 1-D array converts by dtype: reals as they are, ints widened to double, complex refused. An
  // array of any other rank raises ValueError, even when it holds a single row.
  if (v.is_array()) {
    const base::Array& a = v.as_array();
    if (a.ndim() != 1) throw base::ValueError("readout parameter \"" + std::string(key) + "\" must be a sequence");
    if (a.dtype() == base::Array::Dtype::Real) return a.reals();
    if (a.dtype() == base::Array::Dtype::Int) return {a.ints().begin(), a.ints().end()};
    throw base::TypeError("readout parameter \"" + std::string(key) + "\" must be real, not complex");
  }
  // Each item of a plain sequence must itself be real-like, so a nested sequence raises TypeError
  // through real_item.
  if (!v.is_sequence()) {
    throw base::TypeError("readout parameter \"" + std::string(key) + "\" must be a sequence, not " + v.type_name() +
                          " " + v.repr());
  }
  std::vector<double> out;
  out.reserve(v.items().size());
  for (const base::Value& item : v.items()) out.push_back(real_item(item, key));
  return out;
}

// "M" as rows of reals (nested sequences or a 2-D array).
std::vector<std::vector<double>> matrix_rows(const base::Value& v) {
  std::vector<std::vector<double>> rows;
  if (v.is_array()) {
    const base::Array& a = v.as_array();
    // Only rank-2 arrays are accepted, read by flat row-major index r*cols + c; in a 2x3 array,
    // element (1, 0) is flat index 3.
    if (a.ndim() != 2) throw LinAlgError(std::to_string(a.ndim()) + "-dimensional array given. Array must be at least two-dimensional");
    for (std::size_t r = 0; r < a.shape[0]; ++r) {
      std::vector<double> row(a.shape[1]);
      for (std::size_t c = 0; c < a.shape[1]; ++c) row[c] = a.element(r * a.shape[1] + c).to_real();
      rows.push_back(std::move(row));
    }
    return rows;
  }
  if (!v.is_sequence()) {
    throw base::TypeError("readout parameter \"M\" must be a matrix, not " + v.type_name() + " " + v.repr());
  }
  // Row lengths are not compared here; add_populations rejects ragged rows.
  for (const base::Value& row : v.items()) rows.push_back(real_row(row, "M"));
  return rows;
}

// "P0", "Q3", ...
std::string level_key(char letter, std::size_t level) {
  std::string key(1, letter);
  key += std::to_string(level);
  return key;
}

// Population of level k of bit b: F[k, b] of the counted shots.
struct LevelShares {
  std::size_t bits = 0;
  std::vector<std::array<double, 8>> f;  // per bit, the eight level shares
};

// Shares of counted levels: counts[b][k] shots of bit b at level k.
LevelShares shares_of(std::vector<std::array<std::int64_t, 8>> counts) {
  // Each bit's shares are its counts over that bit's own total, so they sum to 1; counts {30, 70,
  // 0, ...} give 0.3 and 0.7. A bit with no counted shots has a total of 0, and every share
  // becomes 0.0/0.0, a NaN.
  LevelShares out;
  out.bits = counts.size();
  out.f.resize(out.bits);
  for (std::size_t b = 0; b < out.bits; ++b) {
    double total = 0;
    for (std::int64_t n : counts[b]) total += static_cast<double>(n);
    for (std::size_t k = 0; k < 8; ++k) out.f[b][k] = static_cast<double>(counts[b][k]) / total;
  }
  return out;
}

// Reads the states as integer codes in row-major (shots, bits) order and counts them per bit
// before converting to shares.
LevelShares level_shares(const base::Array& states) {
  if (states.ndim() < 2) {
    throw base::ValueError("axis -2 is out of bounds for array of dimension " + std::to_string(states.ndim()));
  }
  if (states.ndim() != 2) {
    throw base::ValueError("populations need a (shots, bits) state array, not shape " + shape_text(states.shape));
  }
  const std::size_t bits = states.shape[1];
  const std::size_t shots = states.shape[0];
  std::vector<std::array<std::int64_t, 8>> counts(bits, std::array<std::int64_t, 8>{});
  const auto& codes = states.ints();
  for (std::size_t s = 0; s < shots; ++s) {
    const std::int64_t* row = codes.data() + s * bits;
    for (std::size_t b = 0; b < bits; ++b) {
      const std::int64_t c = row[b];
      // Only a code that is a single power of two from 1 to 128 is counted, level k being code
      // 1<<k: code 1 is level 0, code 2 level 1, code 8 level 3. Any other code, such as 0, 3 or a
      // negative, is left out of both its level and the bit's total.
      if (c > 0 && c <= 128 && (c & (c - 1)) == 0) ++counts[b][std::countr_zero(static_cast<std::uint64_t>(c))];
    }
  }
  return shares_of(std::move(counts));
}

// Fills "population" only for bits that have a parameter slot (the smaller of the two sizes),
// while the P and Q entries cover every bit.
void add_populations(base::Dict& out, const LevelShares& shares, const vz::GateParamsList& gate_params_list) {
  const std::size_t n = std::min(shares.bits, gate_params_list.size());
  std::vector<double> population;
  population.reserve(n);
  for (std::size_t b = 0; b < n; ++b) {
    // Without "PgPe" the value is (F1 - 0)/(1 - 0), the bare share of level 1. With PgPe = [0.1,
    // 0.9] and F1 = 0.5 it is (0.5 - 0.1)/0.8 = 0.5.
    double pg = 0.0, pe = 1.0;
    if (gate_params_list[b]) {
      if (const base::Value* v = gate_params_list[b]->find(base::Value("PgPe"))) {
        const std::vector<double> pair = real_row(*v, "PgPe");
        // "PgPe" must hold exactly two numbers; the two messages follow Python's tuple-unpacking
        // errors.
        if (pair.size() < 2) {
          throw base::ValueError("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")");
        }
        if (pair.size() > 2) throw base::ValueError("too many values to unpack (expected 2)");
        pg = pair[0];
        pe = pair[1];
      }
    }
    population.push_back((shares.f[b][1] - pg) / (pe - pg));
  }
  out.set("population", base::Array::real(std::move(population)));
  // P0 to P3 always hold the first four levels, whatever the size of any bit's "M".
  for (std::size_t k = 0; k < 4; ++k) {
    std::vector<double> row(shares.bits);
    for (std::size_t b = 0; b < shares.bits; ++b) row[b] = shares.f[b][k];
    out.set(level_key('P', k), base::Array::real(std::move(row)));
  }
  for (std::size_t b = 0; b < shares.bits; ++b) {
    const base::Value* m = b < gate_params_list.size() && gate_params_list[b]
                               ? gate_params_list[b]->find(base::Value("M"))
                               : nullptr;
    // Without "M" the inverse is the 4x4 identity, so that bit's Q0 to Q3 equal its P0 to P3.
    std::size_t rows = 4;
    Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(4, 4);
    if (m != nullptr) {
      const auto data = matrix_rows(*m);
      rows = data.size();
      const std::size_t cols = rows == 0 ? 0 : data[0].size();
      // Checks run in a fixed order: ragged rows first, then a square, non-empty shape, then
      // invertibility as judged by FullPivLU's rank test.
      for (const auto& r : data) {
        if (r.size() != cols) throw base::ValueError("readout parameter \"M\" of bit " + std::to_string(b) + " is ragged");
      }
      if (rows != cols || rows == 0) {
        throw LinAlgError("readout matrix \"M\" of bit " + std::to_string(b) + " must be square, not " +
                          std::to_string(rows) + "x" + std::to_string(cols));
      }
      Eigen::MatrixXd mat(rows, cols);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) mat(r, c) = data[r][c];
      }
      Eigen::FullPivLU<Eigen::MatrixXd> lu(mat);
      if (!lu.isInvertible()) {
        throw LinAlgError("readout matrix \"M\" of bit " + std::to_string(b) + " is singular");
      }
      inverse = lu.inverse();
    }
    // The size limit is checked after inversion, so a singular 9x9 matrix is reported as singular.
    // Above eight rows, f would need more than the eight stored level shares.
    if (rows > 8) {
      throw base::ValueError("matmul: readout matrix \"M\" of bit " + std::to_string(b) + " has " +
                             std::to_string(rows) + " rows, more than the 8 levels");
    }
    Eigen::VectorXd f(rows);
    for (std::size_t k = 0; k < rows; ++k) f(k) = shares.f[b][k];
    // Q = M^-1 · F over this bit's first `rows` level shares.
    const Eigen::VectorXd q = inverse * f;
    // Each Qj list gains one value per bit whose M has at least j+1 rows. With M of mixed sizes
    // the higher Q lists hold fewer values than there are bits: a 2x2 M on bit 0 and none on bit 1
    // give Q0 and Q1 two values each, and Q2 and Q3 one.
    for (std::size_t j = 0; j < rows; ++j) {
      const base::Value key(level_key('Q', j));
      if (base::Value* list = out.find(key)) {
        list->as_list().push_back(q(j));
      } else {
        out.set(key, base::list({q(j)}));
      }
    }
  }
}

// default_classify's test of one complex value, shared with the column pass
// so that both decide alike.
inline bool above_threshold(double re, double im, double c, double s, double thr) { return re * c + im * s > thr; }

}  // namespace

// Collapses axis -2: shape (2, 100, 3) gives outer 2, shots 100, inner 3 and a result of shape (2,
// 3). Each mean is summed in shot order and divided once at the end, the order the column pass
// repeats so its averages match bit for bit.
base::Array mean_over_shots(const base::Array& data) {
  if (data.ndim() < 2) {
    throw base::ValueError("axis -2 is out of bounds for array of dimension " + std::to_string(data.ndim()));
  }
  const std::size_t inner = data.shape.back();
  const std::size_t shots = data.shape[data.ndim() - 2];
  std::size_t outer = 1;
  for (std::size_t i = 0; i + 2 < data.ndim(); ++i) outer *= data.shape[i];
  std::vector<std::size_t> shape(data.shape.begin(), data.shape.end() - 2);
  shape.push_back(inner);
  // The type of `zero` fixes the accumulator type, so int data averages in double and complex data
  // stays complex. With zero shots every mean is 0/0.
  const auto reduce = [&](const auto& in, auto zero) {
    using T = decltype(zero);
    std::vector<T> out(outer * inner, zero);
    for (std::size_t o = 0; o < outer; ++o) {
      T* acc = out.data() + o * inner;
      for (std::size_t s = 0; s < shots; ++s) {
        const auto* row = in.data() + (o * shots + s) * inner;
        for (std::size_t i = 0; i < inner; ++i) acc[i] += static_cast<T>(row[i]);
      }
      for (std::size_t i = 0; i < inner; ++i) acc[i] /= static_cast<double>(shots);
    }
    return out;
  };
  switch (data.dtype()) {
    case base::Array::Dtype::Complex:
      return base::Array::complex(reduce(data.complexes(), std::complex<double>{}), shape);
    case base::Array::Dtype::Real:
      return base::Array::real(reduce(data.reals(), 0.0), shape);
    case base::Array::Dtype::Int:
      return base::Array::real(reduce(data.ints(), 0.0), shape);
  }
  // Reached only for a dtype outside the three handled cases, giving a default-constructed Array.
  return {};
}

// Each code is 1 + (projection > threshold). Real and int inputs have no imaginary part, so their
// projection is x·cos φ. With phi 0 and threshold 0.5, the value 0.7+0.3i projects to 0.7 and gets
// code 2, while 0.4 gets code 1.
base::Array default_classify(const base::Array& data, const base::Dict& params) {
  const double thr = real_param(params, "threshold", 0.0);
  const double phi = real_param(params, "phi", 0.0);
  const double c = std::cos(phi), s = std::sin(phi);
  std::vector<std::int64_t> out(data.size());
  switch (data.dtype()) {
    case base::Array::Dtype::Complex: {
      const auto& z = data.complexes();
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = 1 + above_threshold(z[i].real(), z[i].imag(), c, s, thr);
      break;
    }
    case base::Array::Dtype::Real: {
      const auto& x = data.reals();
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = 1 + (x[i] * c > thr);
      break;
    }
    case base::Array::Dtype::Int: {
      const auto& x = data.ints();
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = 1 + (static_cast<double>(x[i]) * c > thr);
      break;
    }
  }
  return base::Array::integer(std::move(out), data.shape);
}

Classifier _get_classify_func(const base::Value& /*fun_name*/) {
  // No named classifiers: every name falls back to the compiler's own.
  return [](const base::Array& data, const vz::GateParamsList& params, bool avg) {
    return vz::classify_data(data, params, avg);
  };
}

// Remote and trace signals return early with the data alone. Otherwise "iq" or "iq_avg" may be
// set, plus at most one of "diag", "count", "population" and "state", chosen in that priority.
base::Dict _process_classify(base::Array data, const vz::GateParamsList& gate_params_list, vz::Signal signal,
                             const Classifier& classify) {
  base::Dict out;
  // Remote data is stored untouched under the first name that matches in this order; remote_count
  // stores nothing, and every other remote signal lands under "remote_state".
  if (signal.has(Signals::_remote)) {
    if (signal.contains(Signals::remote_trace_avg)) {
      out.set("remote_trace_avg", std::move(data));
    } else if (signal.contains(Signals::remote_iq_avg)) {
      out.set("remote_iq_avg", std::move(data));
    } else if (signal.contains(Signals::remote_count)) {
      // the instruments' own counts are added by the hook
    } else if (signal.contains(Signals::remote_population)) {
      out.set("remote_population", std::move(data));
    } else {
      out.set("remote_state", std::move(data));
    }
    return out;
  }
  if (signal.has(Signals::trace)) {
    if (signal.has(Signals::_avg_trace)) {
      out.set("trace_avg", mean_over_shots(data));
    } else {
      out.set("trace", std::move(data));
    }
    return out;
  }
  // The states come first, so that the data can move into "iq" after.
  std::optional<base::Array> states;
  if (signal.has(Signals::state)) states = classify(data, gate_params_list, false);
  if (signal.has(Signals::iq)) {
    if (signal.has(Signals::_avg_iq)) {
      out.set("iq_avg", mean_over_shots(data));
    } else {
      out.set("iq", std::move(data));
    }
  }
  std::optional<base::Value> counts;
  // Counts need states and a diagonal needs counts. A signal that sets the later flag without the
  // earlier raises KeyError naming the missing input, as a Python dict lookup would.
  if (signal.has(Signals::_count)) {
    if (!states) throw base::KeyError("'state'");
    counts = vz::count_state(*states);
  }
  if (signal.contains(Signals::diag)) {
    if (!counts) throw base::KeyError("'count'");
    out.set("diag", vz::count_to_diag(*counts));
  } else if (signal.contains(Signals::count)) {
    if (!counts) throw base::KeyError("'count'");
    out.set("count", std::move(*counts));
  } else if (signal.contains(Signals::population)) {
    if (!states) throw base::KeyError("'state'");
    add_populations(out, level_shares(*states), gate_params_list);
  } else if (signal.has(Signals::state)) {
    out.set("state", std::move(*states));
  }
  return out;
}

// Admits only signals whose entries can be built from per-bit sums and excited counts: no remote
// data, traces or counts, no raw "iq" (which needs the data itself), and a population request.
bool decodes_columns(vz::Signal signal) {
  if (signal.has(Signals::_remote) || signal.has(Signals::trace) || signal.has(Signals::_count)) return false;
  if (signal.has(Signals::iq) && !signal.has(Signals::_avg_iq)) return false;
  if (!signal.contains(Signals::population)) return false;
  using Method = base::Array (*)(const base::Array&, const base::Dict&);
  // std::function::target returns the stored pointer only when the method was installed as exactly
  // this function-pointer type; a lambda or other wrapper around default_classify gives nullptr,
  // and so false.
  const vz::ClassifyMethod method = vz::classify_method("state");
  const Method* fn = method.target<Method>();
  return fn != nullptr && *fn == &default_classify;
}

namespace {

// One bit's test as the classifier reads it; the defaults c = 1, s = 0, thr = 0 reduce it to re >
// 0, the same as phi 0 and threshold 0.
struct Rotation {
  double c = 1.0, s = 0.0, thr = 0.0;
};

// The sums and excited counts of W side-by-side columns of one answer
// (first: the first column, its step W), row by row; `rot` points at the
// first column's Rotation (W of them in a row). Where the processor has
// two-lane doubles, columns go two at a time, a column to a lane: each lane
// adds its own column in shot order and tests each value as
// above_threshold does (the same products, sum and comparison), so that
// sums and counts are those of one column at a time, to the bit.
template <std::size_t W>
void pass_rows(const IqColumn& first, const Rotation* r0, std::size_t shots, std::complex<double>* sum,
               std::int64_t* excited) {
  // Per-column copies of the rotations, with sums and counts starting at zero.
  double c[W], s[W], thr[W], re_sum[W] = {}, im_sum[W] = {};
  std::int64_t up[W] = {};
  for (std::size_t k = 0; k < W; ++k) {
    c[k] = r0[k].c;
    s[k] = r0[k].s;
    thr[k] = r0[k].thr;
  }
  const double* re = first.re;
  const double* im = first.im;
#if defined(__SSE2__)
  // With W = 3 there is one pair, columns 0 and 1 in two lanes, and column 2 takes the scalar step
  // below; W = 2 uses only the pair.
  constexpr std::size_t kPairs = W / 2;
  __m128d pc[kPairs], ps[kPairs], pthr[kPairs], pre[kPairs], pim[kPairs];
  __m128i pup[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) {
    pc[p] = _mm_loadu_pd(c + 2 * p);
    ps[p] = _mm_loadu_pd(s + 2 * p);
    pthr[p] = _mm_loadu_pd(thr + 2 * p);
    pre[p] = _mm_setzero_pd();
    pim[p] = _mm_setzero_pd();
    pup[p] = _mm_setzero_si128();
  }
  // re and im advance by W each shot, so row r of the block starts at first.re + r*W.
  for (std::size_t r = 0; r < shots; ++r, re += W, im += W) {
    for (std::size_t p = 0; p < kPairs; ++p) {
      const __m128d x = _mm_loadu_pd(re + 2 * p);
      const __m128d y = _mm_loadu_pd(im + 2 * p);
      pre[p] = _mm_add_pd(pre[p], x);
      pim[p] = _mm_add_pd(pim[p], y);
      const __m128d v = _mm_add_pd(_mm_mul_pd(x, pc[p]), _mm_mul_pd(y, ps[p]));
      // A lane above its threshold compares as all ones: -1 taken away.
      pup[p] = _mm_sub_epi64(pup[p], _mm_castpd_si128(_mm_cmpgt_pd(v, pthr[p])));
    }
    if constexpr (W % 2 == 1) {
      constexpr std::size_t k = W - 1;
      re_sum[k] += re[k];
      im_sum[k] += im[k];
      up[k] += above_threshold(re[k], im[k], c[k], s[k], thr[k]);
    }
  }
  for (std::size_t p = 0; p < kPairs; ++p) {
    _mm_storeu_pd(re_sum + 2 * p, pre[p]);
    _mm_storeu_pd(im_sum + 2 * p, pim[p]);
    // Each pair's two 64-bit lanes store to up[2p] and up[2p+1], so the counts land in column
    // order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(up + 2 * p), pup[p]);
  }
#else
  for (std::size_t r = 0; r < shots; ++r, re += W, im += W) {
    for (std::size_t k = 0; k < W; ++k) {
      re_sum[k] += re[k];
      im_sum[k] += im[k];
      up[k] += above_threshold(re[k], im[k], c[k], s[k], thr[k]);
    }
  }
#endif
  // Results are written at the run's first bit, that is at sum[b] and excited[b] in the caller.
  for (std::size_t k = 0; k < W; ++k) {
    sum[k] = {re_sum[k], im_sum[k]};
    excited[k] = up[k];
  }
}

}  // namespace

base::Dict _process_classify_columns(const std::vector<IqColumn>& columns, std::size_t shots,
                                     const vz::GateParamsList& gate_params_list, vz::Signal signal) {
  const std::size_t bits = columns.size();
  // A record count that differs from the column count raises before any column is read.
  if (gate_params_list.size() != bits) {
    throw base::ValueError("classify_data: " + std::to_string(gate_params_list.size()) +
                           " parameter records for " + std::to_string(bits) + " bits");
  }
  // The rotation of every bit, read (as the classifier reads it) only when
  // there is a shot to classify.
  std::vector<Rotation> rotation(bits);
  if (shots != 0) {
    // A null record reads as this empty dict, giving that bit phi 0 and threshold 0.
    static const base::Dict kNoParams;
    for (std::size_t b = 0; b < bits; ++b) {
      const base::Dict& params = gate_params_list[b] ? *gate_params_list[b] : kNoParams;
      rotation[b].thr = real_param(params, "threshold", 0.0);
      const double phi = real_param(params, "phi", 0.0);
      rotation[b].c = std::cos(phi);
      rotation[b].s = std::sin(phi);
    }
  }
  // Sums in shot order, as the mean over the shots adds them. A run of bits
  // that are the side-by-side columns of one answer (bit k of the run at
  // column k, as many columns as bits) goes through that answer's rows in
  // memory order; any other bit through its own column.
  std::vector<std::complex<double>> sum(bits);
  std::vector<std::int64_t> excited(bits, 0);
  // A run needs a step w from 2 to 8, room for w bits from b, and each following column's re and
  // im exactly k doubles after bit b's, which holds when the planes form a row-major (shots, w)
  // block. Four bits of step 4 with re at base, base+1, base+2 and base+3 make one run of 4.
  const auto run_of = [&](std::size_t b) {
    const std::size_t w = columns[b].step;
    if (w < 2 || w > 8 || b + w > bits) return std::size_t{1};
    for (std::size_t k = 0; k < w; ++k) {
      const IqColumn& col = columns[b + k];
      if (col.step != w || col.re != columns[b].re + k || col.im != columns[b].im + k) return std::size_t{1};
    }
    return w;
  };
  for (std::size_t b = 0; b < bits;) {
    const std::size_t w = run_of(b);
    // Widths 2 to 8 use pass_rows of that width and width 1 takes the strided loop in default; b
    // advances by the width either way, so each bit is visited once.
    switch (w) {
      case 2: pass_rows<2>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      case 3: pass_rows<3>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      case 4: pass_rows<4>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      case 5: pass_rows<5>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      case 6: pass_rows<6>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      case 7: pass_rows<7>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      case 8: pass_rows<8>(columns[b], &rotation[b], shots, &sum[b], &excited[b]); break;
      default: {
        const IqColumn& col = columns[b];
        const Rotation& rot = rotation[b];
        double re_sum = 0, im_sum = 0;
        std::int64_t up = 0;
        for (std::size_t r = 0; r < shots; ++r) {
          const double re = col.re[r * col.step];
          const double im = col.im[r * col.step];
          re_sum += re;
          im_sum += im;
          up += above_threshold(re, im, rot.c, rot.s, rot.thr);
        }
        sum[b] = {re_sum, im_sum};
        excited[b] = up;
      }
    }
    b += w;
  }
  base::Dict out;
  if (signal.has(Signals::iq) && signal.has(Signals::_avg_iq)) {
    // Dividing once after the full sum matches mean_over_shots exactly; with zero shots each
    // average is 0/0.
    for (auto& z : sum) z /= static_cast<double>(shots);
    out.set("iq_avg", base::Array::complex(std::move(sum), {bits}));
  }
  // Level 1 (code 1) below the threshold, level 2 (code 2) above it.
  std::vector<std::array<std::int64_t, 8>> counts(bits, std::array<std::int64_t, 8>{});
  // Indices 0 and 1 are the levels level_shares assigns to codes 1 and 2, so the shares equal
  // those of default_classify's states. With 100 shots and 30 excited, the shares are 0.7 and 0.3.
  for (std::size_t b = 0; b < bits; ++b) {
    counts[b][0] = static_cast<std::int64_t>(shots) - excited[b];
    counts[b][1] = excited[b];
  }
  add_populations(out, shares_of(std::move(counts)), gate_params_list);
  return out;
}

// Installs default_classify as a bare function pointer, the form that decodes_columns compares
// against.
void install_default_classify() { vz::install_classify_method("state", default_classify); }

}  // namespace korvendal::arch
