// Result signals and state classification, shared by every data-decoding
// hook (the single-trigger architectures and veyra2).
//
// `_process_classify` turns ordered IQ data (bits on the last axis, shots on
// the second-to-last) into the signal entries of a result: traces, IQ values
// (raw or shot-averaged), states, counts, their diagonal, and level
// populations with the "PgPe" and "M" corrections. Which entries it makes is
// the signal's choice.
//
// Errors:
// - a signal that asks for counts, a diagonal or populations without the flag
//   that makes their input: KeyError naming the missing value ('state' or
//   'count');
// - "PgPe" not a pair: ValueError of Python's unpacking text;
// - "M" not a square matrix or singular: LinAlgError naming the bit;
// - "M" of more than eight rows: ValueError;
// - averages over the shots of data without a shot axis: ValueError.
#pragma once

#include <functional>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/vuzave/readout_services.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::arch {

// The numeric library's error for a matrix that cannot be inverted.
class LinAlgError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "LinAlgError"; }
};

// A classifier: state codes of ordered IQ data, given one parameter mapping
// per bit and whether to average.
using Classifier =
    std::function<base::Array(const base::Array& data, const platform::vuzave::GateParamsList& params, bool avg)>;

// 默认的分类方法: code 2 where Re(data)·cos φ + Im(data)·sin φ > threshold,
// else 1 ("phi" and "threshold" of params, default 0). Same shape as data.
base::Array default_classify(const base::Array& data, const base::Dict& params);

// The classifier named `fun_name`: the table of named classifiers is empty,
// so this is always the compiler's classify_data.
Classifier _get_classify_func(const base::Value& fun_name);

// The signal entries of one set of ordered IQ data. An entry that is the
// data itself ("iq", "trace", the remote ones) takes it over, without a copy.
base::Dict _process_classify(base::Array data, const platform::vuzave::GateParamsList& gate_params_list,
                             platform::vuzave::Signal signal, const Classifier& classify);

// One bit's (I, Q) values read in place: value r is re[r*step] + i*im[r*step].
struct IqColumn {
  const double* re = nullptr;
  const double* im = nullptr;
  std::size_t step = 1;
};

// Whether `_process_classify_columns` may stand for `_process_classify` with
// `_get_classify_func`'s classifier: a population signal without counts,
// traces or remote values, and default_classify installed under "state".
bool decodes_columns(platform::vuzave::Signal signal);

// `_process_classify(data, gate_params_list, signal, _get_classify_func(None))`
// for the (shots, bits) complex data whose bit b is columns[b], in one pass
// over the columns without building the data or its states; the entries are
// the same to the bit. Only for signals that `decodes_columns` accepts.
base::Dict _process_classify_columns(const std::vector<IqColumn>& columns, std::size_t shots,
                                     const platform::vuzave::GateParamsList& gate_params_list,
                                     platform::vuzave::Signal signal);

// The load step of every data module: installs default_classify under
// "state" with the compiler.
void install_default_classify();

// Mean over the second-to-last axis (numpy's mean(axis=-2)).
base::Array mean_over_shots(const base::Array& data);

}  // namespace korvendal::arch
