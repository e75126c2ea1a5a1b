#include "korvendal/task/mcp/readouts.hpp"

#include "base/errors.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace rz = platform::razud;

std::optional<Digitiser> digitiser_of(const Value& answer, const std::string& line) {
  if (!answer.is_dict()) return std::nullopt;
  const Value* e = answer.as_dict().find(Value(line));
  const Value* a = e && e->is_dict() ? e->as_dict().find(Value("acquisition")) : nullptr;
  if (a == nullptr || !a->is_dict()) return std::nullopt;
  const Value* channel = a->as_dict().find(Value("channel"));
  const Value* samples = a->as_dict().find(Value("samples"));
  const Value* rate = a->as_dict().find(Value("rate"));
  const Value* lo = e->as_dict().find(Value("lo"));
  if (!channel || !channel->is_text() || !samples || !samples->is_int() || !rate) return std::nullopt;
  const auto lo_number = lo ? rz::setting_number(*lo) : std::nullopt;
  Digitiser d{line, channel->as_text(), static_cast<double>(samples->as_int()), *rate, lo_number.value_or(0.0)};
  const Value* most = a->as_dict().find(Value("most_rate"));
  if (const auto x = most ? rz::setting_number(*most) : std::nullopt; x && rz::rate_in_range(*x)) d.most_rate = *x;
  if (const Value* latency = a->as_dict().find(Value("latency")))
    d.latency = rz::setting_number(*latency).value_or(d.latency);
  if (const Value* delay = a->as_dict().find(Value("trigger_delay"))) d.trigger_delay_given = *delay;
  if (const Value* clock = a->as_dict().find(Value("trigger_clock"))) d.trigger_clock_given = *clock;
  return d;
}

// A setting of the Measure gate as given (nullptr: no entry).
const Value* given_of(const Value& params, const char* key) {
  return params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
}

// A setting of the Measure gate as given (nullptr: none given, or None).
const Value* setting_of(const Value& params, const char* key) {
  const Value* given = params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
  return given == nullptr || given->is_none() ? nullptr : given;
}

}  // namespace

std::optional<double> Digitiser::rate() const {
  const auto rate = rz::setting_number(rate_given);
  if (!rate || !rz::rate_in_range(*rate) || *rate > most_rate) return std::nullopt;
  return rate;
}

std::optional<double> Readout::samples() const {
  const auto d = duration ? rz::setting_number(*duration) : std::nullopt;
  // (A rate above the digitiser's highest still makes its records this
  // long: the bound of a record is reckoned with it, and the rate refused
  // by its range.)
  auto rate = digitiser ? rz::setting_number(digitiser->rate_given) : std::nullopt;
  if (rate && !rz::rate_in_range(*rate)) rate.reset();
  if (!d || *d < 0 || !rate) return std::nullopt;
  return (*d + kRecordSlack) * *rate;
}

std::vector<Readout> readouts_of(const WaveformMemoryReads& r) {
  std::vector<Readout> out;
  if (r.answers.empty() || !r.answers[0] || !r.answers[0]->is_dict()) return out;
  // The answers: the memory, each driven qubit's "R" gate, then each read
  // qubit's Measure gate and readout line.
  const std::size_t first = 1 + r.driven.size();
  for (std::size_t i = 0; i < r.read.size(); ++i) {
    Readout readout{r.read[i], nullptr, nullptr, nullptr, std::nullopt};
    const std::size_t at = first + 2 * i;
    if (at + 1 < r.answers.size() && r.answers[at] && r.answers[at + 1]) {
      // (The gate library asks for these two: None is given.)
      readout.duration = given_of(*r.answers[at], "duration");
      readout.frequency = given_of(*r.answers[at], "frequency");
      readout.window = setting_of(*r.answers[at], "window");
      if (r.answers[at + 1]->is_text()) readout.digitiser = digitiser_of(*r.answers[0], r.answers[at + 1]->as_text());
    }
    out.push_back(std::move(readout));
  }
  return out;
}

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

}  // namespace korvendal::task::mcp
