#include "platform/razud/sim/device.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "base/errors.hpp"
#include "platform/razud/waveform_channels.hpp"
#include "platform/waveforms/waveform_parser.hpp"

namespace platform::razud::sim {

namespace {

[[noreturn]] void bad_value(const std::string& address, const char* expected, const base::Value& v) {
  throw base::RuntimeError("instrument command " + address + ": value must be " + expected + ", not " +
                           v.type_name() + " " + v.repr());
}

double real_value(const std::string& address, const base::Value& v) {
  if (!v.is_real_like()) bad_value(address, "a number", v);
  return v.to_real();
}

std::int64_t int_value(const std::string& address, const base::Value& v) {
  if (!v.is_int() || v.as_int() < 0) bad_value(address, "an int >= 0", v);
  return v.as_int();
}

// Whether `t` (s) names a whole multiple of the sub-trigger grid, compared
// in whole nanoseconds: `t`·1e9 is split exactly into the double nearest it
// and what that rounding left, so the distance to the grid holds at any time
// the device's 64-bit nanosecond clock keeps. A time on the grid written in
// seconds is one only to its last bits (the compiler writes ns·1e-9, within
// 1.6 units in the last place of the time in seconds), so it may be off by a
// femtosecond or two units in the last place, whichever is larger.
bool on_sub_trigger_grid(double t) {
  const double ns = t * 1e9;
  if (!std::isfinite(ns) || std::abs(ns) >= 9e18) return false;
  const double rest = std::fma(t, 1e9, -ns);  // t·1e9 == ns + rest exactly
  const double whole = std::nearbyint(ns);
  const auto n = static_cast<std::int64_t>(whole);
  std::int64_t off = n % kSubTriggerGridNs;  // to the nearest grid step
  if (off > kSubTriggerGridNs / 2) off -= kSubTriggerGridNs;
  if (off < -kSubTriggerGridNs / 2) off += kSubTriggerGridNs;
  const double distance = static_cast<double>(off) + ((ns - whole) + rest);
  const double last_place = std::nextafter(std::abs(t), INFINITY) - std::abs(t);
  return std::abs(distance) <= std::max(1e-6, 2 * last_place * 1e9);
}

using Handler = void (*)(DeviceState&, const std::string& channel, const std::string& address, const base::Value&);

AdChannel& ad(DeviceState& s, const std::string& channel) { return s.ad[channel]; }

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table{
      {"Shot",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         s.sync[ch] = int_value(a, v);  // sorted into AD and sync counts once all writes are in
       }},
      {"Coefficient",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         if (!v.is_dict()) bad_value(a, "a dict", v);
         ad(s, ch).coefficient = v.as_dict();
         ad(s, ch).has_coefficient = true;
       }},
      {"TriggerDelay",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         ad(s, ch).trigger_delay = real_value(a, v);
       }},
      {"CaptureMode",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         if (!v.is_text() || (v.as_text() != "alg" && v.as_text() != "raw")) bad_value(a, "'alg' or 'raw'", v);
         ad(s, ch).mode = v.as_text();
       }},
      {"StartCapture",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         int_value(a, v);
         ad(s, ch).armed = true;
       }},
      {"Delay",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         ad(s, ch).delay = real_value(a, v);
       }},
      {"TrigDelay",
       [](DeviceState& s, const std::string& ch, const std::string& a, const base::Value& v) {
         s.qsync.trig_delay[ch] = real_value(a, v);
       }},
      {"SubTriggerCount",
       [](DeviceState& s, const std::string&, const std::string& a, const base::Value& v) {
         s.qsync.sub_trigger_count = int_value(a, v);
       }},
      {"TrigDelayList",
       [](DeviceState& s, const std::string&, const std::string& a, const base::Value& v) {
         if (!v.is_sequence()) bad_value(a, "a list of times", v);
         s.qsync.trig_delay_list.clear();
         for (std::size_t k = 0; k < v.items().size(); ++k) {
           const double t = real_value(a, v.items()[k]);
           if (!on_sub_trigger_grid(t)) {
             throw base::RuntimeError("instrument command " + a + ": element " + std::to_string(k) +
                                      " must be a multiple of 8e-07 s (NS_QSYNC opens its sub-triggers on an "
                                      "800-ns grid), not " + v.items()[k].repr());
           }
           s.qsync.trig_delay_list.push_back(t);
         }
       }},
  };
  return table;
}

void write_waveform(DeviceState& s, const base::Dict& tree, const std::string& address,
                    const base::Value& v, const WaveText& text) {
  DeviceState::Played p;
  p.address = address;
  // "E.waveform.RF.I" plays on "E.channel.I": the last part names the channel.
  if (const base::Value* ch = sent_channel(tree, address); ch != nullptr && ch->is_text()) {
    p.device_channel = ch->as_text();
  }
  if (v.is_handle()) {
    p.wave = waveforms::Wave::from_value(v);
  } else if (v.is_text()) {
    p.wave = text(v.as_text());
  } else {
    bad_value(address, "a waveform", v);
  }
  for (auto& old : s.waveforms) {
    if (old.address == address) {
      old = std::move(p);
      return;
    }
  }
  s.waveforms.push_back(std::move(p));
}

}  // namespace

std::vector<waveforms::Wave> DeviceState::on_channel(const std::string& device_channel) const {
  std::vector<waveforms::Wave> out;
  for (const Played& p : waveforms) {
    if (p.device_channel && *p.device_channel == device_channel && p.wave) out.push_back(*p.wave);
  }
  return out;
}

DeviceState apply_commands(const vuzave::CommandList& commands, const base::Dict& tree, const WaveText& text) {
  const waveforms::FreshPartsScope fresh(waveforms::kFreshPartsOfACircuit);
  DeviceState s;
  for (const vuzave::DeviceCommand& c : commands) {
    if (const auto* r = std::get_if<vuzave::READ>(&c)) {
      s.reads.push_back(r->address);
      continue;
    }
    const auto& w = std::get<vuzave::WRITE>(c);
    if (w.address.find(".waveform.") != std::string::npos) {
      write_waveform(s, tree, w.address, w.value, text);
      continue;
    }
    const std::size_t dot = w.address.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      throw base::RuntimeError("instrument command " + w.address + ": no device channel and property");
    }
    const std::string channel = w.address.substr(0, dot);
    auto h = handlers().find(std::string_view(w.address).substr(dot + 1));
    if (h == handlers().end()) {
      throw base::RuntimeError("instrument command " + w.address + ": unknown property");
    }
    h->second(s, channel, w.address, w.value);
  }
  // A ".Shot" on an AD channel is that channel's count; the others are
  // synchronisation counts.
  for (auto it = s.sync.begin(); it != s.sync.end();) {
    if (auto a = s.ad.find(it->first); a != s.ad.end()) {
      a->second.shots = it->second;
      it = s.sync.erase(it);
    } else {
      ++it;
    }
  }
  return s;
}

std::optional<waveforms::Wave> basic_wave_text(const std::string& text) {
  if (text == "zero()") return std::nullopt;
  return waveforms::wave_eval(text);
}

}  // namespace platform::razud::sim
