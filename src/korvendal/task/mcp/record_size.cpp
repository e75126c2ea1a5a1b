#include "korvendal/task/mcp/record_size.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

// Bytes a point's results take for one read qubit, by signal, at most.
struct SignalSize {
  std::string_view signal;
  double bytes;
};
constexpr SignalSize kSignals[] = {{"population", 165}, {"iq_avg", 50}};
constexpr double kAxisValueBytes = 25;

struct Row {
  std::string_view tool;
  const char* signal;                    // the fixed signal, or nullptr: the argument "signal"
  std::vector<const char*> read_qubits;  // the first of these given names the read qubits
  double axes;                           // sweep axes
  double qubit_values = 0;               // values a point keeps for each read qubit beside its signal
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"s21", "iq_avg", {"qubits"}, 1, 1},  // and each qubit's readout frequency
      {"rabi", "iq_avg", {"qubits"}, 1},
      {"ramsey", "population", {"qubits"}, 1},
      {"t1", "population", {"qubits"}, 1},
      {"spectrum", nullptr, {"qubits"}, 1},
      {"spectrum_2d", "iq_avg", {"qubits"}, 2},
      {"s21vsflux", "iq_avg", {"qubits_read", "qubits_scan"}, 2},
      {"drag", "population", {"qubits"}, 2},
      {"opt_pipulse", "population", {"qubits"}, 2},
      {"powershift", "iq_avg", {"qubits"}, 2},
      {"delta", "population", {"qubits"}, 2},
  };
  return table;
}

std::string qubits_text(double n) { return std::to_string(static_cast<long long>(n)) + (n == 1 ? " read qubit" : " read qubits"); }

std::string whole(double x) { return std::to_string(static_cast<long long>(std::floor(x))); }

// What a point of `tool` takes, for its read qubits.
struct PointSize {
  double bytes = 0, qubits = 0;
};

std::optional<PointSize> point_size(std::string_view tool, const base::Dict& args) {
  const Row* row = nullptr;
  for (const auto& r : rows())
    if (r.tool == tool) row = &r;
  if (!row) return std::nullopt;
  std::string_view signal;
  if (row->signal) {
    signal = row->signal;
  } else if (const Value* given = args.find(Value("signal")); given && given->is_text()) {
    signal = given->as_text();
  }
  double per_qubit = 0;
  for (const auto& s : kSignals)
    if (s.signal == signal) per_qubit = s.bytes;
  double qubits = 0;
  for (const char* parameter : row->read_qubits) {
    const Value* v = args.find(Value(parameter));
    if (v && v->is_sequence() && !v->items().empty()) {
      qubits = static_cast<double>(v->items().size());
      break;
    }
  }
  if (per_qubit == 0 || qubits == 0) return std::nullopt;
  return PointSize{qubits * (per_qubit + row->qubit_values * kAxisValueBytes) + row->axes * kAxisValueBytes, qubits};
}

}  // namespace

std::string RecordRoom::words() const {
  return "a record holds up to " + whole(points) + " points of " + qubits_text(qubits) + " (RAZUD_MAX_ANSWER_BYTES, " +
         whole(bytes) + " bytes)";
}

std::optional<RecordRoom> record_room(std::string_view tool, const base::Dict& args) {
  const auto size = point_size(tool, args);
  if (!size) return std::nullopt;
  const double limit = static_cast<double>(platform::razud::max_answer_bytes());
  return RecordRoom{std::floor(limit / size->bytes), size->qubits, limit};
}

void check_record_size(std::string_view tool, const base::Dict& args) {
  const auto points = sweep_points(tool, args);
  if (!points || *points < 2) return;
  const auto size = point_size(tool, args);
  if (!size) return;
  const double bytes = *points * size->bytes;
  const double limit = static_cast<double>(platform::razud::max_answer_bytes());
  if (bytes <= limit) return;
  std::string over;
  const auto names = sweep_parameters(tool);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) over += i + 1 == names.size() ? " and " : ", ";
    over += names[i];
  }
  throw base::ValueError(std::string(tool) + ": the sweep" + (over.empty() ? "" : " over " + over) + " has " +
                         whole(*points) + " points of " +
                         qubits_text(size->qubits) + ", whose record would take up to " + whole(bytes) +
                         " bytes, more than a record may take (RAZUD_MAX_ANSWER_BYTES, " + whole(limit) +
                         " bytes); up to " + whole(limit / size->bytes) + " points of " + qubits_text(size->qubits) +
                         " fit");
}

}  // namespace korvendal::task::mcp
