#include "korvendal/task/mcp/acquisition_memory.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

// The shots of the one experiment whose signal may be a raw trace.
constexpr std::string_view kTracedTool = "spectrum";
constexpr double kTracedShots = 512;

// A readout line's digitiser channel, as the server answers it.
struct Digitiser {
  std::string line, channel;
  double samples = 0, rate = 0;
  Value rate_given;
};

std::optional<Digitiser> digitiser_of(const Value& answer, const std::string& line) {
  if (!answer.is_dict()) return std::nullopt;
  const Value* e = answer.as_dict().find(Value(line));
  const Value* a = e && e->is_dict() ? e->as_dict().find(Value("acquisition")) : nullptr;
  if (a == nullptr || !a->is_dict()) return std::nullopt;
  const Value* channel = a->as_dict().find(Value("channel"));
  const Value* samples = a->as_dict().find(Value("samples"));
  const Value* rate = a->as_dict().find(Value("rate"));
  if (!channel || !channel->is_text() || !samples || !samples->is_int() || !rate || !rate->is_real_like()) {
    return std::nullopt;
  }
  return Digitiser{line, channel->as_text(), static_cast<double>(samples->as_int()), rate->to_real(), *rate};
}

// Records the digitiser keeps at once: every shot's for a raw trace.
double records_of(std::string_view tool, const base::Dict& args) {
  if (tool != kTracedTool) return 1;
  const Value* signal = args.find(Value("signal"));
  if (signal == nullptr || !signal->is_text()) return 1;
  try {
    namespace vz = platform::vuzave;
    return vz::Signal::from_name(signal->as_text()).has(vz::Signals::trace) ? kTracedShots : 1;
  } catch (const base::ValueError&) {
    return 1;  // (the experiment names the signals it knows)
  }
}

std::string whole(double n) { return std::to_string(static_cast<long long>(n)); }

// The Measure gate's duration as the gate library takes it, if it is a time.
const Value* duration_of(const Value& params) {
  const Value* given = params.is_dict() ? params.as_dict().find(Value("duration")) : nullptr;
  if (given == nullptr || given->is_bool() || !given->is_number() || !std::isfinite(given->to_real()) ||
      given->to_real() < 0) {
    return nullptr;
  }
  return given;
}

// The longest readout on a line's digitiser (whose record is as long as
// it): the Measure gate's duration (and the clock's slack) at the line's
// rate, `records` at once.
void check_readout(std::string_view tool, double records, const std::string& qubit, const Value* given,
                   const Digitiser& d) {
  const double duration = given->to_real(), rate = d.rate;
  const double per = std::floor(d.samples / records);
  const bool rate_is_number = rate >= 0 && std::isfinite(rate);
  if (rate_is_number && fits_within((duration + kRecordSlack) * rate, per)) return;
  // The rate is blamed when the duration fits at the digitisers' usual rate
  // (or no duration does at this one), else the duration.
  const bool blame_rate = !rate_is_number || (duration + kRecordSlack) * platform::razud::kDefaultDigitiserRate <= per ||
                          per / rate - kRecordSlack <= 0;
  std::string why = records == 1 ? "the readout of " + qubit + " is recorded"
                                 : std::string(tool) + " keeps the record of each of its " + whole(records) +
                                       " shots of the readout of " + qubit + ", recorded";
  why += " for its duration" + (blame_rate ? " (" + base::repr_real(duration) + " s)" : std::string()) +
         " and up to " + base::repr_real(kRecordSlack) + " s of the digitiser's clock on the readout line " + d.line +
         " (" + d.channel + "), whose acquisition memory holds " + whole(d.samples) + " samples";
  if (records != 1) why += ", " + whole(per) + " samples a shot";
  if (blame_rate) {
    const double most = down_to_digits(per / (duration + kRecordSlack));
    throw base::ValueError(std::string(tool) + ": " + d.line + ".adcsr must be a rate from 0 to " +
                           base::repr_real(most) + " samples per second (" + why + "), got " + d.rate_given.repr());
  }
  why += ", " + base::repr_real(per / rate) + " s at " + base::repr_real(rate) + " samples per second";
  const double most = down_to_digits(per / rate - kRecordSlack);
  throw base::ValueError(std::string(tool) + ": gate.Measure." + qubit + ".params.duration must be a time from 0 to " +
                         base::repr_real(most) + " seconds (" + why + "), got " + given->repr());
}

}  // namespace

void check_acquisition_memory(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  // (The qubits have passed their check: a list not read for ahead is now;
  // the read repeated by the waveform check is answered from this one.)
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  if (r.answers.empty() || !r.answers[0] || !r.answers[0]->is_dict()) return;
  const double records = records_of(tool, args);
  // The answers: the memory, each driven qubit's "R" gate, then each read
  // qubit's Measure gate and readout line. Each line's longest readout,
  // lines in the order their qubits come.
  struct Longest {
    std::string qubit;
    const Value* duration;
    Digitiser digitiser;
  };
  std::vector<Longest> lines;
  const std::size_t first = 1 + r.driven.size();
  for (std::size_t i = 0; i < r.read.size(); ++i) {
    const std::size_t at = first + 2 * i;
    if (at + 1 >= r.answers.size() || !r.answers[at] || !r.answers[at + 1]) continue;
    const Value* duration = duration_of(*r.answers[at]);
    const Value& probe = *r.answers[at + 1];
    if (!duration || !probe.is_text()) continue;
    auto d = digitiser_of(*r.answers[0], probe.as_text());
    if (!d) continue;
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const Longest& l) { return l.digitiser.line == d->line; });
    if (same == lines.end()) {
      lines.push_back({r.read[i], duration, std::move(*d)});
    } else if (duration->to_real() > same->duration->to_real()) {
      same->qubit = r.read[i];
      same->duration = duration;
    }
  }
  for (const Longest& l : lines) check_readout(tool, records, l.qubit, l.duration, l.digitiser);
}

}  // namespace korvendal::task::mcp
