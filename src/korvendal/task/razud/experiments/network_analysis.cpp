#include "korvendal/task/razud/experiments/network_analysis.hpp"

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "platform/razud/app.hpp"

namespace korvendal::experiments {

namespace app = platform::razud::app;

std::int64_t network_analysis(base::Value frequency_start, base::Value frequency_stop,
                              base::Value number_of_points, base::Value power,
                              base::Value band_width, const std::string& signal,
                              base::Value ch_name) {
  app::Recipe recipe("NAS21", signal);
  recipe.circuit = app::Circuit(base::list(
      {base::list({base::tuple({base::tuple({"GET", recipe.signal}), ch_name})})}));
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
