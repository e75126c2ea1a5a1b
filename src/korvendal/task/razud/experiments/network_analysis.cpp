#include "korvendal/task/razud/experiments/network_analysis.hpp"

#include <cmath>
#include <optional>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "platform/razud/app.hpp"

namespace korvendal::experiments {

namespace app = platform::razud::app;

namespace {

// A single finite number (no bool, no sweep), as a double.
std::optional<double> single_number(const base::Value& v) {
  if ((v.is_int() || v.is_real()) && std::isfinite(v.to_real())) return v.to_real();
  return std::nullopt;
}

// The frequencies of the analyser's trace, evenly spaced from start to stop
// (both included), when the three settings are single numbers that it
// takes; nothing when any is swept (the trace's frequencies then change
// from point to point) or is no such number (the analyser refuses it in
// its own words).
std::optional<base::Value> trace_frequencies(const base::Value& start, const base::Value& stop,
                                             const base::Value& points) {
  const auto f0 = single_number(start);
  const auto f1 = single_number(stop);
  const auto n = single_number(points);
  if (!f0 || !f1 || !n || !(*n >= 1 && *n <= 1e6) || *n != std::floor(*n)) return std::nullopt;
  return base::Value(base::Array::real(base::numeric::linspace(*f0, *f1, static_cast<std::int64_t>(*n))));
}

}  // namespace

std::int64_t network_analysis(base::Value frequency_start, base::Value frequency_stop,
                              base::Value number_of_points, base::Value power,
                              base::Value band_width, const std::string& signal,
                              base::Value ch_name) {
  app::Recipe recipe("NAS21", signal);
  recipe.circuit = app::Circuit(base::list(
      {base::list({base::tuple({base::tuple({"GET", recipe.signal}), ch_name})})}));
  if (auto freq = trace_frequencies(frequency_start, frequency_stop, number_of_points))
    recipe.point_axes.emplace_back("freq", std::move(*freq));
  const std::string ch = ch_name.str();
  recipe[ch + ".FrequencyStart"] = std::move(frequency_start);
  recipe[ch + ".FrequencyStop"] = std::move(frequency_stop);
  recipe[ch + ".NumberOfPoints"] = std::move(number_of_points);
  recipe[ch + ".Bandwidth"] = std::move(band_width);
  recipe["power"] = std::move(power);
  recipe[ch + ".Power"] = recipe["power"];
  app::Task task = app::submit(recipe.export_(), {.block = true, .preview = base::List{}});
  task.bar(0.1);
  return task.rid();
}

std::int64_t network_analysis_2d(base::Value frequency_start, base::Value frequency_stop,
                                 base::Value number_of_freq_points, double power_start,
                                 double power_stop, std::int64_t power_points,
                                 base::Value band_width, const std::string& signal,
                                 base::Value ch_name) {
  base::Array powers = base::Array::real(base::numeric::linspace(power_start, power_stop, power_points));
  return network_analysis(std::move(frequency_start), std::move(frequency_stop),
                          std::move(number_of_freq_points), base::Value(std::move(powers)),
                          std::move(band_width), signal, std::move(ch_name));
}

}  // namespace korvendal::experiments
