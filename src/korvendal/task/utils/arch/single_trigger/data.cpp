/*
 * Turns decoded instrument answers into a measurement result. `sorted_bit_positions` orders the
 * classical bits, `bit_slices` finds each bit's column in its IQ answer (an unmerged real pair, an
 * array, or a whole trace answer), and `gather` or `pair_columns` turns those slices into
 * classifier input with the bit axis last. Slices hold raw pointers into the `DecodedData` they
 * came from, so that data must outlive every use of them. `assembly_data` then adds signal
 * entries, re-keyed remote counts, labelled plain reads and "_ts_".
 */
#include "korvendal/task/utils/arch/single_trigger/data.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"

namespace korvendal::arch {

namespace vz = platform::vuzave;
using vz::Cbit;
using vz::Signals;

namespace {

// Rank of a dtype in numpy's promotion order.
int dtype_rank(base::Array::Dtype d) {
  switch (d) {
    case base::Array::Dtype::Int:
      return 0;
    case base::Array::Dtype::Real:
      return 1;
    case base::Array::Dtype::Complex:
      return 2;
  }
  // Reached only for a dtype outside the three handled ones.
  return 0;
}

// One bit's slice: `size` elements of `src` read from `offset` at `step`.
struct Slice {
  // For an unmerged pair this is the real-part array, used for its dtype and shape until `gather`
  // points it at the merged array.
  const base::Array* src = nullptr;
  // An unmerged pair of real arrays: the slice reads re + i*im.
  const double* re = nullptr;
  const double* im = nullptr;
  std::string key;  // the answer's key, to merge the pair where needed
  // The bit's column on the answer's last axis; `step` is that axis' length, so consecutive shots
  // lie `step` elements apart.
  std::size_t offset = 0;
  std::size_t step = 1;
  // The answer's shape without its column axis, or a trace answer's whole shape.
  std::vector<std::size_t> shape;
};

// Element f of the slice goes to out[f*bits + b] in the plain layout, or to out[out_pos[f] + b];
// e.g. bits=3, b=1, offset=2, step=4 writes out[1]=src[2], out[4]=src[6].
template <class Out, class In>
void scatter(std::vector<Out>& out, const std::vector<In>& in, const Slice& s, std::size_t b, std::size_t bits,
             const std::vector<std::size_t>& out_pos) {
  const In* src = in.data() + s.offset;
  if (out_pos.empty()) {
    // The max guards the division when there are no bits.
    const std::size_t n = out.size() / std::max<std::size_t>(bits, 1);
    for (std::size_t f = 0; f < n; ++f) out[f * bits + b] = static_cast<Out>(src[f * s.step]);
  } else {
    for (std::size_t f = 0; f < out_pos.size(); ++f) out[out_pos[f] + b] = static_cast<Out>(src[f * s.step]);
  }
}

// Picks the source vector by dtype; a complex source is written only into complex output, which
// `gather` ensures by choosing the output type from the highest rank.
template <class Out>
void scatter_any(std::vector<Out>& out, const Slice& s, std::size_t b, std::size_t bits,
                 const std::vector<std::size_t>& out_pos) {
  switch (s.src->dtype()) {
    case base::Array::Dtype::Complex:
      if constexpr (std::is_same_v<Out, std::complex<double>>) scatter(out, s.src->complexes(), s, b, bits, out_pos);
      break;
    case base::Array::Dtype::Real:
      scatter(out, s.src->reals(), s, b, bits, out_pos);
      break;
    case base::Array::Dtype::Int:
      scatter(out, s.src->ints(), s, b, bits, out_pos);
      break;
  }
}

// Positions (times the bit count) in the reversed-axis layout of every
// element of a slice taken in row-major order; empty for slices of at most one
// axis, whose layout is the plain one.
std::vector<std::size_t> reversed_positions(const std::vector<std::size_t>& shape, std::size_t bits) {
  // Zero or one axis: the reversed layout equals the plain one, and an empty result makes
  // `scatter` use f*bits.
  if (shape.size() <= 1) return {};
  std::size_t size = 1;
  for (std::size_t n : shape) size *= n;
  std::vector<std::size_t> stride(shape.size());
  // Strides of the reversed layout, innermost first: for shape (2, 3) they are (bits, 2*bits), so
  // element (i, j) lands at (j*2 + i)*bits.
  std::size_t acc = bits;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    stride[i] = acc;
    acc *= shape[i];
  }
  std::vector<std::size_t> pos(size);
  std::vector<std::size_t> index(shape.size(), 0);
  std::size_t p = 0;
  for (std::size_t f = 0; f < size; ++f) {
    pos[f] = p;
    // Odometer over the row-major index, last axis fastest. For shape (2, 3), p runs 0, 2b, 4b,
    // then at (1, 0) it winds axis 1 back by 4b and steps axis 0 by b, giving b.
    for (std::size_t axis = shape.size(); axis-- > 0;) {
      if (++index[axis] < shape[axis]) {
        p += stride[axis];
        break;
      }
      p -= stride[axis] * (shape[axis] - 1);
      index[axis] = 0;
    }
  }
  return pos;
}

// Gives the text ('error on ad', '<answer text>').
std::string error_on_ad(const base::Value& answer) {
  return "('error on ad', " + base::Value(answer.str()).repr() + ")";
}

// A text key splits into one-character items, a UTF-8 sequence counting as one; any other sequence
// yields its items; anything else is TypeError.
std::vector<base::Value> outcome_items(const base::Value& key) {
  if (key.is_text()) {
    std::vector<base::Value> out;
    const std::string& s = key.as_text();
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = 1;
      if (static_cast<unsigned char>(s[i]) >= 0x80) {
        std::uint32_t cp = 0;
        // The max of 1 makes every step advance even when decoding returns 0.
        n = std::max<std::size_t>(base::utf8::decode(s, i, cp), 1);
      }
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  if (key.is_sequence()) return key.items();
  throw base::TypeError("'" + key.type_name() + "' object is not subscriptable");
}

// Accepts a mapping as is, or a sequence of two-item (outcome, count) sequences turned into a
// mapping; anything else is TypeError.
base::Dict counts_mapping(const base::Value& answer) {
  if (answer.is_dict()) return answer.as_dict();
  if (answer.is_sequence()) {
    base::Dict out;
    for (const base::Value& item : answer.items()) {
      if (!item.is_sequence() || item.items().size() != 2) {
        throw base::TypeError("counts answer must be a mapping or a sequence of (outcome, count) pairs, not " +
                              answer.repr());
      }
      out.set(item.items()[0], item.items()[1]);
    }
    return out;
  }
  throw base::TypeError("counts answer must be a mapping or a sequence of (outcome, count) pairs, not " +
                        answer.type_name() + " " + answer.repr());
}

// Wall-clock nanoseconds since the epoch, used when the raw data carries no "_ts_".
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns indices into `cbits`, not bits: bits 2, 0, 1 give [1, 2, 0]. The mixed-kind check runs
// first, so `cbit_less` never compares an int with a str.
std::vector<std::size_t> sorted_bit_positions(const CbitList& cbits) {
  const Cbit* first_int = nullptr;
  const Cbit* first_text = nullptr;
  for (const auto& [bit, entry] : cbits) {
    if (bit.is_int() && !first_int) first_int = &bit;
    if (!bit.is_int() && !first_text) first_text = &bit;
  }
  if (first_int && first_text) {
    throw base::TypeError("classical bits must be all int or all str, not both (" + first_int->repr() + " and " +
                          first_text->repr() + ")");
  }
  std::vector<std::size_t> order(cbits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return vz::cbit_less(cbits[a].first, cbits[b].first); });
  return order;
}

namespace {

// The slices of the bits in order, their parameter records, and the highest
// dtype rank among them.
struct BitSlices {
  // One slice per bit, in ascending bit order, parallel to `gate_list`.
  std::vector<Slice> slices;
  vz::GateParamsList gate_list;
  // 2 (complex) whenever any bit reads an unmerged pair.
  int rank = 0;
};

// The data map's classical bits, each looked up under its read address.
BitSlices bit_slices(const DecodedData& raw_data, const CbitList& cbits) {
  const std::vector<std::size_t> order = sorted_bit_positions(cbits);
  BitSlices found;
  vz::GateParamsList& gate_list = found.gate_list;
  gate_list.reserve(order.size());
  std::vector<Slice>& slices = found.slices;
  slices.reserve(order.size());
  int rank = 0;
  for (std::size_t pos : order) {
    const vz::CbitEntry& e = cbits[pos].second;
    gate_list.push_back(e.params);
    Slice s;
    const std::string iq_key = e.read_address + ".IQ";
    const base::Tuple* pair = raw_data.find_pair(iq_key);
    // An unmerged pair of real (shots, columns) arrays is read in place without merging; since its
    // values are I + iQ, the rank becomes complex.
    if (pair != nullptr && (*pair)[0].as_array().dtype() == base::Array::Dtype::Real &&
        (*pair)[1].as_array().dtype() == base::Array::Dtype::Real && (*pair)[0].as_array().ndim() == 2) {
      const base::Array& a = (*pair)[0].as_array();
      const std::size_t columns = a.shape.back();
      // A column outside the last axis, including a negative one, is IndexError.
      if (e.column < 0 || static_cast<std::size_t>(e.column) >= columns) {
        throw base::IndexError("index " + std::to_string(e.column) + " is out of bounds for axis " +
                               std::to_string(a.ndim() - 1) + " with size " + std::to_string(columns));
      }
      s.src = &a;
      s.re = a.reals().data();
      s.im = (*pair)[1].as_array().reals().data();
      s.key = iq_key;
      s.offset = static_cast<std::size_t>(e.column);
      s.step = columns;
      s.shape.assign(a.shape.begin(), a.shape.end() - 1);
      rank = 2;
    } else if (const base::Value* answer = raw_data.find(iq_key)) {
      if (!answer->is_array()) throw base::ValueError(error_on_ad(*answer));
      const base::Array& a = answer->as_array();
      if (a.ndim() == 0) {
        throw base::IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
      }
      const std::size_t columns = a.shape.back();
      if (e.column < 0 || static_cast<std::size_t>(e.column) >= columns) {
        throw base::IndexError("index " + std::to_string(e.column) + " is out of bounds for axis " +
                               std::to_string(a.ndim() - 1) + " with size " + std::to_string(columns));
      }
      s.src = &a;
      s.offset = static_cast<std::size_t>(e.column);
      s.step = columns;
      s.shape.assign(a.shape.begin(), a.shape.end() - 1);
    } else {
      const std::string trace_key = e.read_address + ".TraceIQ";
      const base::Value* trace = raw_data.find(trace_key);
      if (trace == nullptr) throw base::KeyError(base::Value(trace_key).repr());
      if (!trace->is_array()) throw base::ValueError(error_on_ad(*trace));
      s.src = &trace->as_array();
      s.shape = s.src->shape;
    }
    // Every bit's slice must have the first bit's shape, since `gather` lays them side by side.
    if (!slices.empty() && s.shape != slices.front().shape) {
      throw base::ValueError("all input arrays must have the same shape");
    }
    rank = std::max(rank, dtype_rank(s.src->dtype()));
    slices.push_back(std::move(s));
  }
  found.rank = rank;
  return found;
}

// The (shots, bits) data of the slices, bits on the last axis.
base::Array gather(const DecodedData& raw_data, std::vector<Slice>& slices, int rank) {
  const std::size_t bits = slices.size();
  std::vector<std::size_t> shape;
  std::size_t size = bits;
  if (!slices.empty()) {
    shape.assign(slices.front().shape.rbegin(), slices.front().shape.rend());
    for (std::size_t n : shape) size *= n;
  }
  shape.push_back(bits);
  const std::vector<std::size_t> out_pos =
      slices.empty() ? std::vector<std::size_t>{} : reversed_positions(slices.front().shape, bits);
  base::Array out;
  const bool all_complex = std::all_of(slices.begin(), slices.end(), [](const Slice& s) {
    return s.re != nullptr || s.src->dtype() == base::Array::Dtype::Complex;
  });
  // Fast path for complex-valued bits with at most one slice axis and at least one bit.
  if (all_complex && out_pos.empty() && bits != 0) {
    // One pass over the rows, every bit's column taken from each: the
    // answers are read once and the result written in order. Each column
    // reads a merged answer or an unmerged (I, Q) pair where it stands.
    struct Column {
      const std::complex<double>* merged;
      const double* re;
      const double* im;
      std::size_t step;
    };
    std::vector<Column> columns(bits);
    for (std::size_t b = 0; b < bits; ++b) {
      const Slice& sl = slices[b];
      columns[b] = sl.re ? Column{nullptr, sl.re + sl.offset, sl.im + sl.offset, sl.step}
                         : Column{sl.src->complexes().data() + sl.offset, nullptr, nullptr, sl.step};
    }
    std::vector<std::complex<double>> v(size);
    std::complex<double>* to = v.data();
    // Rows are shots; for slices of shape (1000,) and 3 bits, size is 3000 and rows 1000.
    const std::size_t rows = size / bits;
    if (bits == 1) {
      const Column& c = columns.front();
      if (c.merged) {
        for (std::size_t r = 0, k = 0; r < rows; ++r, k += c.step) to[r] = c.merged[k];
      } else {
        for (std::size_t r = 0, k = 0; r < rows; ++r, k += c.step) to[r] = std::complex<double>(c.re[k], c.im[k]);
      }
    } else {
      for (std::size_t r = 0; r < rows; ++r) {
        for (const Column& c : columns) {
          const std::size_t k = r * c.step;
          *to++ = c.merged ? c.merged[k] : std::complex<double>(c.re[k], c.im[k]);
        }
      }
    }
    out = base::Array::complex(std::move(v), shape);
  } else if (rank == 2) {
    for (Slice& sl : slices) {
      if (sl.re == nullptr) continue;
      sl.src = &raw_data.find(sl.key)->as_array();
      sl.re = sl.im = nullptr;
    }
    std::vector<std::complex<double>> v(size);
    for (std::size_t b = 0; b < bits; ++b) scatter_any(v, slices[b], b, bits, out_pos);
    out = base::Array::complex(std::move(v), shape);
  } else if (rank == 1 || slices.empty()) {
    std::vector<double> v(size);
    for (std::size_t b = 0; b < bits; ++b) scatter_any(v, slices[b], b, bits, out_pos);
    out = base::Array::real(std::move(v), shape);
  } else {
    std::vector<std::int64_t> v(size);
    for (std::size_t b = 0; b < bits; ++b) scatter_any(v, slices[b], b, bits, out_pos);
    out = base::Array::integer(std::move(v), shape);
  }
  return out;
}

// Each bit's column when every slice reads an unmerged (I, Q) pair of
// (shots, columns) arrays; else nothing.
std::optional<std::vector<IqColumn>> pair_columns(const std::vector<Slice>& slices) {
  if (slices.empty()) return std::nullopt;
  std::vector<IqColumn> columns;
  columns.reserve(slices.size());
  for (const Slice& sl : slices) {
    if (sl.re == nullptr || sl.shape.size() != 1) return std::nullopt;
    columns.push_back({sl.re + sl.offset, sl.im + sl.offset, sl.step});
  }
  return columns;
}

}  // namespace

// Builds the slices, then gathers them into one array.
std::pair<base::Array, vz::GateParamsList> _sort_cbits(const DecodedData& raw_data, const CbitList& cbits) {
  BitSlices found = bit_slices(raw_data, cbits);
  base::Array data = gather(raw_data, found.slices, found.rank);
  return {std::move(data), std::move(found.gate_list)};
}

// Labels whose "READ." read is missing are left out without error; a non-text channel is
// TypeError.
base::Dict _sort_data(const DecodedData& raw_data, const base::Dict& labels) {
  base::Dict out;
  for (const auto& [label, channel] : labels) {
    if (!channel.is_text()) {
      throw base::TypeError("data map \"data\" channel of " + label.repr() + " must be a str, not " +
                            channel.type_name() + " " + channel.repr());
    }
    if (const base::Value* answer = raw_data.find("READ." + channel.as_text())) out.set(label, *answer);
  }
  return out;
}

// Output item r is key item order[r]: key "01" with order [1, 0] gives ('1', '0'); a position past
// the key's length is IndexError.
base::Value _resort(const base::Value& key, const std::vector<std::size_t>& order) {
  const std::vector<base::Value> items = outcome_items(key);
  base::Tuple out;
  out.reserve(order.size());
  for (std::size_t p : order) {
    if (p >= items.size()) {
      throw base::IndexError(key.is_text() ? "string index out of range" : key.type_name() + " index out of range");
    }
    out.push_back(items[p]);
  }
  return base::Value(std::move(out));
}

// Outcome keys are taken as ordered by (read address, column), and each is reordered into
// ascending bit order.
std::pair<base::Dict, std::vector<Cbit>> _sort_remote_count_data(const DecodedData& raw_data,
                                                                 const CbitList& cbits) {
  const std::vector<std::size_t> order = sorted_bit_positions(cbits);
  std::vector<Cbit> bits;
  bits.reserve(order.size());
  std::optional<base::Dict> raw_count;
  struct SortKey {
    const std::string* address;
    std::int64_t column;
    std::size_t bit_rank;  // position of the bit in ascending order
  };
  std::vector<SortKey> keys;
  keys.reserve(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    const auto& [bit, e] = cbits[order[r]];
    bits.push_back(bit);
    keys.push_back({&e.read_address, e.column, r});
    // Every bit's address is checked; the last ".Counts" found, in ascending bit order, is the one
    // used.
    if (const base::Value* answer = raw_data.find(e.read_address + ".Counts")) raw_count = counts_mapping(*answer);
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (*a.address != *b.address) return *a.address < *b.address;
    if (a.column != b.column) return a.column < b.column;
    return a.bit_rank < b.bit_rank;
  });
  std::vector<std::size_t> sort_list(order.size());
  // sort_list[bit rank] is that bit's position in (address, column) order. Bit 0 at (B, 0) and bit
  // 1 at (A, 0) give [1, 0], so outcome "xy" becomes (y, x).
  for (std::size_t rank = 0; rank < keys.size(); ++rank) sort_list[keys[rank].bit_rank] = rank;
  base::Dict ret;
  // Without any counts answer the mapping stays empty.
  if (raw_count) {
    for (const auto& [outcome, count] : *raw_count) ret.set(_resort(outcome, sort_list), count);
  }
  return {std::move(ret), std::move(bits)};
}

vz::Result assembly_data(vz::RawData& raw_data, const DataMapView& data_map) {
  vz::Result result;
  base::Value ts;
  // "_ts_" is moved out of the caller's raw data before decoding, so it never reaches the dump or
  // the decoded entries.
  if (base::Value* stamp = raw_data.find(base::Value("_ts_"))) {
    ts = std::move(*stamp);
    raw_data.erase(base::Value("_ts_"));
  } else {
    ts = now_ns();
  }
  // `decoded` refers into `raw_data`, which therefore must not change while it is in use.
  const DecodedData decoded = decode_raw_data(raw_data);
  print_dump(decoded, data_map.signal ? data_map.signal->repr() : "None");
  // A missing or empty "cbits" skips the signal entries and remote counts.
  if (data_map.cbits != nullptr && !data_map.cbits->empty()) {
    BitSlices found = bit_slices(decoded, *data_map.cbits);
    // The records carry "params" only, so the first one names no classifier.
    const Classifier classify = _get_classify_func(base::Value());
    if (!data_map.signal) throw base::KeyError("'signal'");
    if (!data_map.signal->is_int()) {
      throw base::TypeError("data map \"signal\" must be an int, not " + data_map.signal->type_name() + " " +
                            data_map.signal->repr());
    }
    const vz::Signal signal(data_map.signal->as_int());
    const std::optional<std::vector<IqColumn>> columns = pair_columns(found.slices);
    // Populations of (I, Q) pairs are decoded in place, without the merged
    // data and its state codes.
    base::Dict entries =
        columns && decodes_columns(signal)
            ? _process_classify_columns(*columns, found.slices.front().shape.front(), found.gate_list, signal)
            : _process_classify(gather(decoded, found.slices, found.rank), found.gate_list, signal, classify);
    for (auto& [key, value] : entries) result.set(std::move(key), std::move(value));
    if (signal.contains(Signals::remote_count)) {
      result.set("remote_count", _sort_remote_count_data(decoded, *data_map.cbits).first);
    }
  }
  if (data_map.data != nullptr) {
    for (auto& [key, value] : _sort_data(decoded, *data_map.data)) result.set(std::move(key), std::move(value));
  }
  // Written last, so it replaces any "_ts_" a labelled read or signal entry produced.
  result.set("_ts_", std::move(ts));
  return result;
}

// A typed data map has no "data" labels; its signal is wrapped as a Value.
vz::Result assembly_data(vz::RawData& raw_data, const vz::DataMap& data_map) {
  DataMapView view;
  view.cbits = &data_map.cbits;
  view.signal = base::Value(data_map.signal);
  return assembly_data(raw_data, view);
}

vz::Result assembly_data(vz::RawData& raw_data, const base::Value& data_map) {
  if (!data_map.is_dict()) {
    throw base::TypeError("data map must be a dict, not " + data_map.type_name() + " " + data_map.repr());
  }
  const base::Dict& m = data_map.as_dict();
  DataMapView view;
  std::optional<CbitList> cbits;
  if (const base::Value* c = m.find(base::Value("cbits"))) {
    // The cbits are parsed by wrapping them in a one-key mapping; the optional keeps them alive
    // while `view` points at them.
    cbits.emplace(vz::DataMap::from_value(base::dict({{"cbits", *c}})).cbits);
    view.cbits = &*cbits;
  }
  if (const base::Value* s = m.find(base::Value("signal"))) view.signal = *s;
  if (const base::Value* d = m.find(base::Value("data"))) {
    if (!d->is_dict()) throw base::TypeError("data map \"data\" must be a dict, not " + d->type_name() + " " + d->repr());
    view.data = &d->as_dict();
  }
  return assembly_data(raw_data, view);
}

}  // namespace korvendal::arch
