/*
 * Collects a program's waveform WRITE commands by element and channel, then draws each element as
 * one stacked row on a single axis. The mapping is read and rewritten first, so its errors come
 * before any grouping or drawing. Rows go in ascending text order of element name, and each drawn
 * row moves the next one down by stack_hight. A channel name keeps one colour slot across all
 * rows, and the x limits come from start and stop, which ideal mode fills in with 0 and 99 µs.
 */
#include "korvendal/task/utils/debug/plot_prog_frame.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "platform/plot/registry.hpp"
#include "platform/vuzave/channel_info.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::debug {

namespace {

using base::Value;
namespace plt = platform::plot;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;

constexpr double kMicro = 1e-06;
constexpr double kDefaultStop = 9.9e-05;

// The channels of one element, in the order first met.
struct Element {
  // A vector rather than a map, so channels draw in first-met order; put scans it by name.
  std::vector<std::pair<std::string, const vz::WRITE*>> channels;
  void put(const std::string& channel, const vz::WRITE* cmd) {
    for (auto& [name, have] : channels) {
      if (name == channel) {
        have = cmd;
        return;
      }
    }
    channels.emplace_back(channel, cmd);
  }
};

// "etc.mapping" with each key k made "." + k, its "_" made ".".
Value channel_mapping(vz::CompileConfig& cfg) {
  const Value mapping = cfg.query("etc.mapping");
  if (!mapping.is_dict())
    throw base::TypeError("plot_prog_frame: etc.mapping must be a mapping, not " + mapping.type_name());
  base::Dict out;
  for (const auto& [key, value] : mapping.as_dict()) {
    if (!key.is_text()) throw base::TypeError("plot_prog_frame: etc.mapping keys must be texts, not " + key.repr());
    // Example: key "Q0_drive" becomes ".Q0.drive".
    std::string k = "." + key.as_text();
    std::replace(k.begin(), k.end(), '_', '.');
    out.set(Value(std::move(k)), value);
  }
  return Value(std::move(out));
}

std::vector<double> ideal_grid(double start, double stop, const std::optional<double>& sample_rate) {
  std::vector<double> t;
  // Without a rate, 1001 evenly spaced points that include both ends.
  if (!sample_rate) return base::numeric::linspace(start, stop, 1001);
  const double step = 1 / *sample_rate;
  const double count = std::ceil((stop - start) / step);
  // A NaN bound or an infinite rate gives a non-finite count and fails here, before any sample is
  // made; stop <= start gives a count of 0 or less and an empty grid.
  if (!std::isfinite(count) || count > static_cast<double>(vz::max_samples()))
    throw base::ValueError("plot_prog_frame: the ideal traces from " + base::repr_real(start) + " to " +
                           base::repr_real(stop) + " at " + base::repr_real(*sample_rate) +
                           " samples a second would hold more than " + std::to_string(vz::max_samples()) + " samples");
  // Example: start 0, stop 1e-6, rate 2e9 give step 5e-10 and count 2000, so times run 0 to
  // 9.995e-7; the v >= stop check drops a point that rounding pushed onto stop.
  for (double k = 0; k < count; ++k) {
    const double v = start + k * step;
    if (v >= stop) break;
    t.push_back(v);
  }
  return t;
}

const Value& info_entry(const Value& info, const char* key) {
  const Value* v = info.get(key);
  if (v == nullptr) throw base::KeyError(base::repr_text(key));
  return *v;
}

double number(const Value& v, const char* what) {
  if (!v.is_real_like()) throw base::TypeError(std::string("plot_prog_frame: ") + what + " must be a number, not " + v.repr());
  return v.to_real();
}

std::string color(std::size_t index) {
  std::string name(1, 'C');
  name += std::to_string(index);
  return name;
}

}  // namespace

void plot_prog_frame(vz::CompileConfig& cfg, const vz::CommandList& cmds, const ProgFrameOptions& o) {
  const Value mapping = channel_mapping(cfg);

  std::map<std::string, Element> waveforms;  // ascending text order of the names
  for (const vz::DeviceCommand& cmd : cmds) {
    const auto* w = std::get_if<vz::WRITE>(&cmd);
    if (w == nullptr || !w->value.as<wf::Waveform>()) continue;
    const auto first = w->address.find('.');
    if (first == std::string::npos)
      throw base::ValueError("plot_prog_frame: the waveform address " + base::repr_text(w->address) +
                             " has no '.' between element and channel");
    const std::string element = w->address.substr(0, first);
    if (o.keys && std::find(o.keys->begin(), o.keys->end(), element) == o.keys->end()) continue;
    // Element is before the first '.', channel after the last: "Q0.xy.I" gives element "Q0" and
    // channel "I".
    waveforms[element].put(w->address.substr(w->address.rfind('.') + 1), w);
  }

  std::optional<double> start = o.start, stop = o.stop;
  std::vector<double> t;
  if (o.ideal) {
    // These defaults also set both x limits below.
    if (!start) start = 0.0;
    if (!stop) stop = kDefaultStop;
    t = ideal_grid(*start, *stop, o.sample_rate);
  }

  plt::Figure* fig = o.fig;
  if (fig == nullptr) {
    // Example: 6 elements at stack_hight 2 give r = 3 and height 4; nearbyint rounds ties to even
    // in the default mode, and the height never goes below 2.
    const double r = std::nearbyint(o.stack_hight * static_cast<double>(waveforms.size()) / 4);
    fig = plt::figure({.width = 8, .height = std::max(1 + r, 2.0)}).get();
  }
  plt::Axes& axis = o.axis ? *o.axis : fig->add_subplot(1, 1, 1);

  // s and e only place the row names: with s 0 and e 9.9e-05 a name sits at -6.93 µs, 7% of the
  // span left of s.
  const double s = start.value_or(0) == 0 ? 0 : *start;
  const double e = stop.value_or(0) == 0 ? kDefaultStop : *stop;
  double offset = 0;
  std::vector<std::string> colors;  // channel names in the order met; index = position mod 5
  for (const auto& [element, entry] : waveforms) {
    bool plot = false;
    for (const auto& [channel, cmd] : entry.channels) {
      auto known = std::find(colors.begin(), colors.end(), channel);
      if (known == colors.end()) known = colors.insert(colors.end(), channel);
      // Slot is the channel's first-met position across all elements, mod 5, so the sixth new
      // channel shares slot 0.
      const std::size_t index = static_cast<std::size_t>(known - colors.begin()) % 5;
      const wf::Wave wave = wf::Wave::from_value(cmd->value);
      if (o.raw) {
        const Value info = vz::get_raw_channel_info(cmd->address, mapping, cfg);
        // A channel without compiler information draws no raw trace.
        if (!info.is_none()) {
          const Value& calibration = info_entry(info, "calibration");
          const double rate = o.sample_rate ? *o.sample_rate : number(info_entry(info, "sample_rate"), "sample_rate");
          const double len = number(info_entry(info, "LEN"), "LEN");
          vz::Samples samples = vz::sample_waveform(wave, calibration, rate, 0, len);
          if (samples.x.empty() || samples.x.size() != samples.y.size())
            throw base::ValueError("plot_prog_frame: sampling " + base::repr_text(cmd->address) + " gave no samples");
          // The span sets the pads, 10% of it beyond each end.
          const double l = samples.x.back() - samples.x.front();
          const Value* delay_value = calibration.is_dict() ? calibration.get("delay") : nullptr;
          const double delay = delay_value ? number(*delay_value, "the calibration's delay") : 0.0;
          // Padded at both ends with the last value and converted, in the
          // samples' own buffers: each value moves one place up as it is
          // converted, in one pass that also works out the trace's range.
          std::vector<double>& x = samples.x;
          std::vector<double>& y = samples.y;
          const std::size_t n = x.size();
          const double before = x.front() - 0.1 * l, after = x.back() + 0.1 * l, last = y.back();
          x.resize(n + 2);
          y.resize(n + 2);
          plt::DataRange::Builder range(n + 2);
          // Slot n + 1 is not read by the shift, and its source x.back() was already captured in
          // after, so it can be written first.
          x[n + 1] = (after - delay) / kMicro;
          y[n + 1] = offset + last;
          range.add(n + 1, &x[n + 1], &y[n + 1], 1);
          range.add_moved_up(1, x.data(), y.data(), n, delay, kMicro, offset);
          // Written only after the shift, which still reads the first sample from slot 0 to fill
          // slot 1.
          x[0] = (before - delay) / kMicro;
          y[0] = offset + last;
          range.add(0, &x[0], &y[0], 1);
          axis.step(std::move(x), std::move(y), {.color = color(index + 5), .width = 1, .where = plt::StepWhere::Post},
                    std::move(range).finish());
          plot = true;
        }
      }
      if (o.ideal) {
        std::vector<double> x(t.size()), y(t.size());
        wave->eval(t, y);
        for (std::size_t k = 0; k < t.size(); ++k) {
          x[k] = t[k] / kMicro;
          y[k] = offset + y[k];
        }
        axis.plot(std::move(x), std::move(y), {.color = color(index), .width = 1});
        plot = true;
      }
    }
    // Only a row that drew something gets a name and moves the offset, so an element with nothing
    // drawn leaves no gap.
    if (plot) {
      axis.text(s / kMicro - 0.07 * (e - s) / kMicro, offset, element, {.va = plt::VAlign::Center});
      offset -= o.stack_hight;
    }
  }

  // With ideal set both bounds exist here; otherwise a missing start gives -1 µs and a missing
  // stop 100 µs.
  if (start && stop) {
    axis.set_xlim(*start / kMicro, *stop / kMicro);
  } else if (stop) {
    axis.set_xlim(-1, *stop / kMicro);
  } else if (start) {
    axis.set_xlim(*start / kMicro, 100);
  } else {
    axis.set_xlim(-1, 100);
  }
  axis.set_axis_on(false);
}

}  // namespace korvendal::debug
