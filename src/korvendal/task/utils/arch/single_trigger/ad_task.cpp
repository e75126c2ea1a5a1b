#include "korvendal/task/utils/arch/single_trigger/ad_task.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "base/numeric.hpp"

namespace korvendal::arch {

namespace vz = platform::vuzave;

namespace {

int bit_rank(const base::Value& bit) { return bit.is_int() ? 0 : bit.is_text() ? 1 : 2; }

bool bit_less(const base::Value& a, const base::Value& b) {
  if (bit_rank(a) != bit_rank(b)) return bit_rank(a) < bit_rank(b);
  if (a.is_int()) return a.as_int() < b.as_int();
  if (a.is_text()) return a.as_text() < b.as_text();
  const auto& x = a.items();
  const auto& y = b.items();
  if (x[0].as_text() != y[0].as_text()) return x[0].as_text() < y[0].as_text();
  return x[1].as_int() < y[1].as_int();
}

// Whole femtoseconds, half to even; ValueError beyond int64 or for NaN/inf.
std::int64_t femtoseconds(double seconds, const std::string& what, const std::string& bit) {
  const double fs = std::nearbyint(seconds * 1e15);
  if (!std::isfinite(fs) || fs >= 9.223372036854775807e18 || fs < -9.223372036854775808e18) {
    throw base::ValueError("capture of bit " + bit + ": " + what + " " + base::Value(seconds).repr() +
                           " s is not a finite time within the femtosecond range");
  }
  return static_cast<std::int64_t>(fs);
}

double finite(const base::Value& v, const std::string& what, const std::string& bit) {
  if (!v.is_real_like()) {
    throw base::TypeError("capture of bit " + bit + ": " + what + " must be a number, not " + v.type_name() + " " +
                          v.repr());
  }
  const double x = v.to_real();
  if (!std::isfinite(x)) {
    throw base::ValueError("capture of bit " + bit + ": " + what + " " + v.repr() + " is not finite");
  }
  return x;
}

const base::Value& param(const vz::Capture& c, const char* key) {
  const base::Value* v = c.params.find(base::Value(key));
  if (v == nullptr) throw base::KeyError(base::Value(key).repr());
  return *v;
}

}  // namespace

double snap_to_clock(double start, double period, const std::string& bit) {
  const std::int64_t a = femtoseconds(start, "window start", bit);
  const std::int64_t b = femtoseconds(period, "trigger clock period", bit);
  if (b == 0) throw base::ZeroDivisionError("integer division or modulo by zero");
  std::int64_t k = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --k;  // floor division
  return static_cast<double>(k) * period;
}

std::vector<std::size_t> classical_bit_order(const std::vector<vz::Capture>& measures) {
  const base::Value* first_int = nullptr;
  const base::Value* first_text = nullptr;
  const base::Value* first_pair = nullptr;
  for (const vz::Capture& c : measures) {
    const base::Value& bit = c.cbit;
    if (bit.is_int()) {
      if (!first_int) first_int = &bit;
    } else if (bit.is_text()) {
      if (!first_text) first_text = &bit;
    } else if (bit.is_sequence() && bit.items().size() == 2 && bit.items()[0].is_text() && bit.items()[1].is_int()) {
      if (!first_pair) first_pair = &bit;
    } else {
      throw base::TypeError("classical bit must be an int, a str or a (register, index) pair, not " +
                            bit.type_name() + " " + bit.repr());
    }
  }
  if (first_int && first_text) {
    throw base::TypeError("classical bits mix int and str: " + first_int->repr() + " and " + first_text->repr() +
                          " cannot be read back in one order");
  }
  if (first_text && first_pair) {
    throw base::TypeError("classical bits mix str and pairs: " + first_text->repr() + " and " + first_pair->repr() +
                          " cannot be ordered");
  }
  std::vector<std::size_t> order(measures.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return bit_less(measures[a].cbit, measures[b].cbit); });
  return order;
}

ADTasks _getADInfo(const std::vector<vz::Capture>& measures) {
  ADTasks tasks;
  for (std::size_t pos : classical_bit_order(measures)) {
    const vz::Capture& capture = measures[pos];
    const std::string bit = capture.cbit.repr();
    if (!capture.hardware) throw base::TypeError("capture of bit " + bit + " has no readout hardware");
    const vz::ADChannel& ad = capture.hardware->IQ;
    if (!ad.name.is_text()) {
      throw base::TypeError("capture of bit " + bit + ": the readout line has no AD channel name (" + ad.name.repr() +
                            ")");
    }
    const std::string& name = ad.name.as_text();
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.first == name; });
    if (it == tasks.end()) {
      ADTask t;
      t.trigger = ad.trigger;
      t.triggerDelay = finite(ad.triggerDelay, "trigger delay", bit);
      t.sampleRate = finite(ad.sampleRate, "sample rate", bit);
      t.triggerClockCycle = finite(ad.triggerClockCycle, "trigger clock period", bit);
      base::Value address("");
      for (const auto& [key, value] : ad.commandAddresses) {
        if (key == "triggerDelayAddress") address = value;
      }
      if (!address.is_text()) {
        throw base::TypeError("capture of bit " + bit + ": \"triggerDelayAddress\" must be a str, not " +
                              address.type_name() + " " + address.repr());
      }
      t.triggerDelayAddress = address.as_text();
      if (const base::Value* cfg = capture.params.find(base::Value("probe_cfg"))) t.probe_cfg = *cfg;
      tasks.emplace_back(name, std::move(t));
      it = tasks.end() - 1;
    }
    ADTask& task = it->second;
    const double time = finite(base::Value(capture.time), "capture time", bit);
    task.start = std::min(task.start, time);
    task.start = snap_to_clock(task.start, finite(ad.triggerClockCycle, "trigger clock period", bit), bit);
    const double end = time + finite(param(capture, "duration"), "\"duration\"", bit);
    task.stop = std::max(task.stop, end);
    task.tasks.push_back(&capture);
  }
  return tasks;
}

vz::DataMap _get_w_and_data_maps(ADTasks& tasks) {
  vz::DataMap map;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  for (auto& [name, task] : tasks) {
    task.coef_info.set("start", task.start);
    task.coef_info.set("stop", task.stop);
    base::List& wlist = task.coef_info.at("wList").as_list();
    for (const vz::Capture* capture : task.tasks) {
      const std::string bit = capture->cbit.repr();
      const base::Value& frequency = param(*capture, "frequency");
      const double delta = base::numeric::sub(frequency, capture->hardware->lo_freq).to_real();
      task.fList.push_back(delta);
      // A top-level copy whose "w" is none: the weight samples are not copied.
      auto params = std::make_shared<base::Dict>();
      params->reserve(capture->params.size() + 1);
      for (const auto& [key, value] : capture->params) {
        params->set(key, key == base::Value("w") ? base::Value() : value);
      }
      params->set("w", nullptr);
      const auto column = static_cast<std::int64_t>(task.fList.size() - 1);
      map.set(vz::Cbit::from_value(capture->cbit),
              vz::CbitEntry{"READ." + name, column, delta, std::move(params), capture->time, task.start, task.stop});
      const auto get = [&](const char* key, base::Value fallback) {
        const base::Value* v = capture->params.find(base::Value(key));
        return v ? *v : fallback;
      };
      base::Dict entry;
      entry.reserve(8);
      entry.set("Delta", delta);
      entry.set("phase", ((-kTwoPi) * delta) * capture->shift);
      entry.set("weight", get("weight", "one()"));
      entry.set("window", get("window", base::tuple({0, 1024})));
      entry.set("w", get("w", base::Value()));
      entry.set("t0", capture->time);
      entry.set("phi", get("phi", base::Value()));
      entry.set("threshold", get("threshold", base::Value()));
      wlist.push_back(base::Value(std::move(entry)));
    }
  }
  return map;
}

}  // namespace korvendal::arch
