/*
 * Turns a veyra2 read into per-register arrays. `_sort_cbits` reads each "cbits" entry and first
 * finds the extent of every register and of every read address (sub-triggers by columns). It then
 * makes for each bit a Cut, a strided view into its address's ".IQ" answer, or into ".TraceIQ"
 * where no ".IQ" exists, and `stack` copies a register's cuts into one array. `assembly_data`
 * decodes and dumps the raw data, sorts the bits, then runs each register through the classifier
 * named by the "classify" parameter of its index 0.
 */
#include "korvendal/task/utils/arch/veyra2/data.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"

namespace korvendal::arch::veyra2 {

namespace vz = platform::vuzave;

namespace {

// Returns the items only when the value is a sequence of exactly n of them; otherwise it raises
// Python's own unpacking texts, so errors read as they would in Python.
const std::vector<base::Value>& unpack(const base::Value& v, std::size_t n) {
  if (!v.is_sequence()) throw base::TypeError("cannot unpack non-iterable " + v.type_name() + " object");
  const auto& items = v.items();
  if (items.size() > n) throw base::ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
  if (items.size() < n) {
    throw base::ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                           std::to_string(items.size()) + ")");
  }
  return items;
}

// Rejects anything but a non-negative int; the result is used both as a position and as an extent
// (value + 1).
std::int64_t index_of(const base::Value& v, const char* what) {
  if (!v.is_int() || v.as_int() < 0) {
    throw base::TypeError(std::string("veyra2 data map: ") + what + " must be an int >= 0, not " + v.type_name() +
                          " " + v.repr());
  }
  return v.as_int();
}

// One bit's array: `dims` (size, source stride) over `src` from `offset`.
struct Cut {
  const base::Array* src = nullptr;
  std::size_t offset = 0;
  // Axes run outermost first; an element at indices (i0, i1, ...) sits at src[offset + sum of i_k
  // * stride_k].
  std::vector<std::pair<std::size_t, std::size_t>> dims;
  std::vector<std::size_t> shape() const {
    std::vector<std::size_t> s;
    for (auto [n, _] : dims) s.push_back(n);
    return s;
  }
};

// Copies one bit's cut into `out`, where the register's bits are interleaved, so each element
// lands at a multiple of `bits`; e.g. one axis (3, step 4), offset 1 and bits 2 copy src[1],
// src[5] and src[9] to out[0], out[2] and out[4].
template <class Out, class In>
void gather(Out* out, std::size_t bits, const In* src, const Cut& cut) {
  const std::size_t m = cut.dims.size();
  if (m == 1) {
    const auto [n, step] = cut.dims[0];
    for (std::size_t i = 0; i < n; ++i) out[i * bits] = static_cast<Out>(src[cut.offset + i * step]);
    return;
  }
  // Reversed layout: axis i of the cut has output stride bits * prod(d_l, l < i).
  std::vector<std::size_t> out_stride(m);
  // The output stride starts at `bits`, so source axis 0, the outermost, becomes the
  // fastest-varying axis of the output; this reverses the axes.
  std::size_t acc = bits, total = 1;
  for (std::size_t i = 0; i < m; ++i) {
    out_stride[i] = acc;
    acc *= cut.dims[i].first;
    total *= cut.dims[i].first;
  }
  // Any axis of size zero leaves nothing to copy.
  if (total == 0) return;
  std::vector<std::size_t> idx(m, 0);
  std::size_t s = cut.offset, o = 0;
  // Walks the cut like an odometer: the last axis advances first, and a wrapping axis steps both
  // positions back by (size - 1) strides and carries. E.g. dims {(2,10),(3,1)} with bits 1 give
  // strides {1,2} and copy src 0,1,2,10,11,12 to out 0,2,4,1,3,5.
  for (std::size_t f = 0; f < total; ++f) {
    out[o] = static_cast<Out>(src[s]);
    for (std::size_t axis = m; axis-- > 0;) {
      if (++idx[axis] < cut.dims[axis].first) {
        s += cut.dims[axis].second;
        o += out_stride[axis];
        break;
      }
      s -= cut.dims[axis].second * (cut.dims[axis].first - 1);
      o -= out_stride[axis] * (cut.dims[axis].first - 1);
      idx[axis] = 0;
    }
  }
}

// Dispatches on the source's element type. A complex source is copied only into complex output;
// `stack` picks complex output whenever any bit's source is complex.
template <class Out>
void gather_any(Out* out, std::size_t bits, const Cut& cut) {
  switch (cut.src->dtype()) {
    case base::Array::Dtype::Complex:
      if constexpr (std::is_same_v<Out, std::complex<double>>) gather(out, bits, cut.src->complexes().data(), cut);
      break;
    case base::Array::Dtype::Real:
      gather(out, bits, cut.src->reals().data(), cut);
      break;
    case base::Array::Dtype::Int:
      gather(out, bits, cut.src->ints().data(), cut);
      break;
  }
}

// Orders the element types int < real < complex, so a register takes the widest type among its
// bits.
int dtype_rank(base::Array::Dtype d) {
  return d == base::Array::Dtype::Complex ? 2 : d == base::Array::Dtype::Real ? 1 : 0;
}

std::string list_text(std::size_t a, std::size_t b) {
  return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
}

// Makes one register's array. Every index up to the highest must have a cut, and all cuts must
// share a shape. The shape is the cut's shape reversed, with the bit count appended; e.g. cut dims
// (4, 100) and 3 bits give (100, 4, 3).
base::Array stack(const std::string& reg, const std::vector<std::optional<Cut>>& slots) {
  const std::size_t bits = slots.size();
  int rank = 0;
  for (std::size_t j = 0; j < bits; ++j) {
    if (!slots[j]) {
      throw base::ValueError("register " + base::Value(reg).repr() + " has no bit " + std::to_string(j) +
                             ": its bits cannot be stacked");
    }
    if (slots[j]->shape() != slots.front()->shape()) {
      throw base::ValueError("all input arrays must have the same shape");
    }
    rank = std::max(rank, dtype_rank(slots[j]->src->dtype()));
  }
  std::vector<std::size_t> shape;
  std::size_t size = bits;
  // With no bits, the shape is just (0) and nothing is filled.
  if (bits != 0) {
    const auto s = slots.front()->shape();
    shape.assign(s.rbegin(), s.rend());
    for (std::size_t n : s) size *= n;
  }
  shape.push_back(bits);
  // Handles the usual ".IQ" case, a single axis of shots per bit with no leading axes.
  const bool plain = bits != 0 && std::all_of(slots.begin(), slots.end(), [](const std::optional<Cut>& c) {
    return c->dims.size() == 1 && c->src->dtype() == base::Array::Dtype::Complex;
  });
  if (plain) {
    // One pass over the shots, every bit taken from each: the answer is
    // read once and the register written in order.
    std::vector<std::complex<double>> v(size);
    std::vector<const std::complex<double>*> src(bits);
    std::vector<std::size_t> step(bits);
    for (std::size_t j = 0; j < bits; ++j) {
      src[j] = slots[j]->src->complexes().data() + slots[j]->offset;
      step[j] = slots[j]->dims[0].second;
    }
    // Rows is each cut's length, since size is bits times that length.
    const std::size_t rows = size / bits;
    std::complex<double>* dst = v.data();
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t j = 0; j < bits; ++j) *dst++ = src[j][r * step[j]];
    }
    return base::Array::complex(std::move(v), shape);
  }
  // Handles the general case: bit j is written from offset j with stride `bits`, converted to the
  // type of `zero`.
  const auto fill = [&](auto zero) {
    std::vector<decltype(zero)> v(size);
    for (std::size_t j = 0; j < bits; ++j) gather_any(v.data() + j, bits, *slots[j]);
    return v;
  };
  // Uses the widest element type found among the bits.
  if (rank == 2) return base::Array::complex(fill(std::complex<double>{}), shape);
  if (rank == 1) return base::Array::real(fill(0.0), shape);
  return base::Array::integer(fill(std::int64_t{}), shape);
}

}  // namespace

// Works in two passes: the first checks every entry and measures the registers and addresses, and
// the second builds the cuts. A cut's offset needs the full S and C of its address, so no cut can
// be made before all entries are seen.
RegisterData _sort_cbits(const DecodedData& raw_data, const base::Dict& cbits) {
  struct Bit {
    std::string reg;
    std::size_t index;
    const std::string* address;
    std::size_t sub, column;
    vz::ReadoutParams params;
  };
  std::vector<Bit> bits;
  bits.reserve(cbits.size());
  std::vector<std::pair<std::string, std::size_t>> cbits_shape;
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> ad_shape;
  // Each key is (register, index) and each value is (read address, sub-trigger, column, Delta,
  // params, time); Delta and time go unread here.
  for (const auto& [key, value] : cbits) {
    const auto& k = unpack(key, 2);
    const auto& e = unpack(value, 6);
    if (!e[0].is_text()) {
      throw base::TypeError("veyra2 data map: read address must be a str, not " + e[0].type_name() + " " + e[0].repr());
    }
    if (!e[4].is_dict()) {
      throw base::TypeError("veyra2 data map: params must be a dict, not " + e[4].type_name() + " " + e[4].repr());
    }
    // A register name that is not text is keyed by its str form.
    Bit b{k[0].is_text() ? k[0].as_text() : k[0].str(),
          static_cast<std::size_t>(index_of(k[1], "bit index")),
          &e[0].as_text(),
          static_cast<std::size_t>(index_of(e[1], "sub-trigger")),
          static_cast<std::size_t>(index_of(e[2], "column")),
          std::make_shared<const base::Dict>(e[4].as_dict())};
    // Registers keep their first-appearance order; a register's size is one past its highest
    // index.
    auto reg = std::find_if(cbits_shape.begin(), cbits_shape.end(), [&](const auto& r) { return r.first == b.reg; });
    if (reg == cbits_shape.end()) reg = cbits_shape.insert(cbits_shape.end(), {b.reg, 0});
    reg->second = std::max(reg->second, b.index + 1);
    // Per read address, S is the highest sub-trigger + 1 and C the highest column + 1, taken over
    // every bit read from that address.
    auto ad = std::find_if(ad_shape.begin(), ad_shape.end(), [&](const auto& a) { return a.first == *b.address; });
    if (ad == ad_shape.end()) ad = ad_shape.insert(ad_shape.end(), {*b.address, {0, 0}});
    ad->second.first = std::max(ad->second.first, b.sub + 1);
    ad->second.second = std::max(ad->second.second, b.column + 1);
    bits.push_back(std::move(b));
  }
  // Starts every slot empty, so an index that no entry fills makes `stack` raise; params default
  // to an empty dict.
  std::vector<std::vector<std::optional<Cut>>> slots;
  RegisterData out;
  for (const auto& [reg, n] : cbits_shape) {
    slots.emplace_back(n);
    out.gate_list.emplace_back(reg, vz::GateParamsList(n, std::make_shared<const base::Dict>()));
  }
  const auto reg_pos = [&](const std::string& reg) {
    return static_cast<std::size_t>(
        std::find_if(cbits_shape.begin(), cbits_shape.end(), [&](const auto& r) { return r.first == reg; }) -
        cbits_shape.begin());
  };
  for (const Bit& b : bits) {
    const std::size_t r = reg_pos(b.reg);
    out.gate_list[r].second[b.index] = b.params;
    Cut cut;
    const std::string iq_key = *b.address + ".IQ";
    // ".IQ" takes precedence; ".TraceIQ" is looked up only when ".IQ" is absent.
    if (const base::Value* answer = raw_data.find(iq_key)) {
      if (!answer->is_array()) {
        throw base::ValueError("('error on ad', " + base::Value(answer->str()).repr() + ")");
      }
      const base::Array& a = answer->as_array();
      const auto [S, C] = std::find_if(ad_shape.begin(), ad_shape.end(), [&](const auto& x) {
                            return x.first == *b.address;
                          })->second;
      const std::size_t X = a.ndim() >= 2 ? a.shape[a.ndim() - 2] : 0;
      const std::size_t Y = a.ndim() >= 2 ? a.shape.back() : 0;
      // The last two axes, flattened, must hold whole shots of S * C values. E.g. tail (1000, 6)
      // with S 2 and C 3 gives 1000 shots of stride 6, and the bit with sub-trigger 1 and column 2
      // gets offset 1 * 3 + 2 = 5.
      if (a.ndim() < 2 || (X * Y) % (S * C) != 0) {
        throw base::ValueError("cannot regroup " + iq_key + ": tail shape " +
                               shape_text(a.ndim() >= 2 ? std::vector<std::size_t>{X, Y} : a.shape) +
                               " is not a whole number of shots of " + list_text(S, C));
      }
      cut.src = &a;
      const std::size_t tail = X * Y;
      std::size_t stride = tail;
      // Gives each leading axis a source stride equal to the product of all later axes, inserted
      // in front so the axes stay outermost first; shape (5, 1000, 6) gives dims {(5, 6000),
      // (1000, 6)}.
      for (std::size_t i = a.ndim() - 2; i-- > 0;) {
        cut.dims.insert(cut.dims.begin(), {a.shape[i], stride});
        stride *= a.shape[i];
      }
      cut.dims.emplace_back(tail / (S * C), S * C);
      cut.offset = b.sub * C + b.column;
    } else {
      const std::string trace_key = *b.address + ".TraceIQ";
      const base::Value* trace = raw_data.find(trace_key);
      if (trace == nullptr) throw base::KeyError(base::Value(trace_key).repr());
      if (!trace->is_array()) {
        throw base::ValueError("('error on ad', " + base::Value(trace->str()).repr() + ")");
      }
      const base::Array& a = trace->as_array();
      // A trace needs at least its sub-trigger axis and its sample axis.
      if (a.ndim() < 2) throw base::IndexError("too many indices for array: array is " + std::to_string(a.ndim()) + "-dimensional, but 2 were indexed");
      const std::size_t subs = a.shape[a.ndim() - 2], samples = a.shape.back();
      // Only the sub-trigger is bounds-checked; the column plays no part in a trace cut, so all
      // columns of a sub-trigger share one trace.
      if (b.sub >= subs) {
        throw base::IndexError("index " + std::to_string(b.sub) + " is out of bounds for axis " +
                               std::to_string(a.ndim() - 2) + " with size " + std::to_string(subs));
      }
      cut.src = &a;
      std::size_t stride = subs * samples;
      for (std::size_t i = a.ndim() - 2; i-- > 0;) {
        cut.dims.insert(cut.dims.begin(), {a.shape[i], stride});
        stride *= a.shape[i];
      }
      // The cut is the whole sample row of its sub-trigger, for each leading index.
      cut.dims.emplace_back(samples, 1);
      cut.offset = b.sub * samples;
    }
    slots[r][b.index] = std::move(cut);
  }
  // Stacks the registers in the same first-appearance order as gate_list, so the two lists stay
  // aligned by position.
  for (std::size_t r = 0; r < cbits_shape.size(); ++r) {
    out.data.emplace_back(cbits_shape[r].first, stack(cbits_shape[r].first, slots[r]));
  }
  return out;
}

vz::Result assembly_data(const vz::RawData& raw_data, const base::Value& dataMap) {
  // Applies no decoding at all when the map is none or empty.
  if (dataMap.is_none() || (dataMap.is_dict() && dataMap.as_dict().empty())) return raw_data;
  if (!dataMap.is_dict()) {
    throw base::TypeError("data map must be a dict, not " + dataMap.type_name() + " " + dataMap.repr());
  }
  const base::Dict& map = dataMap.as_dict();
  vz::Result result;
  // Decoding and the dump come before "cbits" is read, so a map without "cbits" still dumps and
  // then gives an empty result.
  const DecodedData decoded = decode_raw_data(raw_data);
  const base::Value* signal_value = map.find(base::Value("signal"));
  print_dump(decoded, signal_value ? signal_value->repr() : "None");
  const base::Value* cbits = map.find(base::Value("cbits"));
  if (cbits == nullptr) return result;
  if (!cbits->is_dict()) {
    throw base::TypeError("data map \"cbits\" must be a dict, not " + cbits->type_name() + " " + cbits->repr());
  }
  RegisterData regs = _sort_cbits(decoded, cbits->as_dict());
  for (std::size_t r = 0; r < regs.data.size(); ++r) {
    auto& [name, data] = regs.data[r];
    const vz::GateParamsList& params = regs.gate_list[r].second;
    // Takes the classifier only from the params of the register's first index; an empty list of
    // params gets the default, chosen from none.
    const base::Value* fun = params.empty() ? nullptr : params.front()->find(base::Value("classify"));
    const Classifier classify = _get_classify_func(fun ? *fun : base::Value());
    // Checks "signal" only inside the loop, so a "cbits" with no registers needs none.
    if (signal_value == nullptr) throw base::KeyError("'signal'");
    if (!signal_value->is_int()) {
      throw base::TypeError("data map \"signal\" must be an int, not " + signal_value->type_name() + " " +
                            signal_value->repr());
    }
    for (auto& [key, value] : _process_classify(std::move(data), params, vz::Signal(signal_value->as_int()), classify)) {
      // Stores register "result" entries under their own keys, and other registers' as
      // "<register>_<key>", which needs the key to be text.
      if (name == "result") {
        result.set(std::move(key), std::move(value));
      } else {
        result.set(name + "_" + key.as_text(), std::move(value));
      }
    }
  }
  return result;
}

// Loading the data module installs the default classifiers.
void load_data() { install_default_classify(); }

}  // namespace korvendal::arch::veyra2
