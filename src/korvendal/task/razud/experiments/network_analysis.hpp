// Network-analyser S21 sweeps as measurement recipes of the measurement
// system: over a frequency range, at one power or over a list of powers.
// Each call submits a recipe titled "NAS21", waits until it has run and
// returns the record id. No restore list, no task-id line, no plot. The
// record's meta.axis holds the trace's frequencies as its last axis, "freq"
// (after "power" when the power is swept), as the analyser measures them:
// start to stop in number_of_points even steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace korvendal::experiments {

// 网分扫描S21实验
//
// frequency_start: 起始频率, Hz
// frequency_stop: 终止频率, Hz
// number_of_points: 单次扫描的频率点数
// power: 功率, 一个数或等间隔取值的一维数组
// band_width: 测量带宽, Hz
// signal: 记录的信号, 一般不需修改
// ch_name: 网分通道名, 一般不需修改
//
// The recipe's circuit is [[(("GET", signal), ch_name)]]; its items are, in
// order, ch + ".FrequencyStart", ".FrequencyStop", ".NumberOfPoints",
// ".Bandwidth", "power", and ch + ".Power" following "power" (ch is ch_name
// as text); their values are in the record's meta.other as ever. The
// frequencies are an axis of the record when start, stop and points are
// single numbers (a swept one changes the trace's frequencies from point to
// point). Errors of the measurement system pass through.
std::int64_t network_analysis(base::Value frequency_start = 3e9,
                              base::Value frequency_stop = 7.3e9,
                              base::Value number_of_points = 1001, base::Value power = -30,
                              base::Value band_width = 300, const std::string& signal = "S",
                              base::Value ch_name = "NA.CH1");

// Sweeps the power over `power_points` evenly spaced values from power_start
// to power_stop (both included) through network_analysis.
std::int64_t network_analysis_2d(base::Value frequency_start = 3e9,
                                 base::Value frequency_stop = 7.3e9,
                                 base::Value number_of_freq_points = 1001,
                                 double power_start = -30, double power_stop = -10,
                                 std::int64_t power_points = 21, base::Value band_width = 300,
                                 const std::string& signal = "S", base::Value ch_name = "NA.CH1");

}  // namespace korvendal::experiments
