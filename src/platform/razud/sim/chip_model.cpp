#include "platform/razud/sim/chip_model.hpp"

#include "platform/razud/tree.hpp"

namespace platform::razud::sim {

namespace {

std::optional<std::string> text_at(const base::Dict& tree, const std::string& key) {
  const base::Value* v = tree::find(tree, key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return v->as_text();
}

double number_at(const base::Dict& tree, const std::string& key, double fallback) {
  const base::Value* v = tree::find(tree, key);
  return v != nullptr && v->is_real_like() ? v->to_real() : fallback;
}

}  // namespace

const LineModel* ChipModel::line_of_ad(const std::string& ad) const {
  for (const auto& [name, line] : lines) {
    if (line.adc && *line.adc == ad) return &line;
  }
  return nullptr;
}

ChipModel chip_model(const base::Value& tree) {
  ChipModel chip;
  if (!tree.is_dict()) return chip;
  const base::Dict& t = tree.as_dict();
  const Chip truth = chip_from_tree(tree);
  for (const auto& [name, q] : truth.qubits) {
    QubitModel m;
    m.truth = q;
    m.f12 = number_at(t, name + ".qubit.f12", q.f01 - 2.5e8);
    m.frame = q.f01_at(q.idle_bias);
    m.ch_i = text_at(t, name + ".channel.I");
    m.ch_q = text_at(t, name + ".channel.Q");
    m.ch_dds = text_at(t, name + ".channel.DDS");
    m.ch_z = text_at(t, name + ".channel.Z");
    m.lo = number_at(t, name + ".setting.LO", 0.0);
    m.sr = number_at(t, name + ".waveform.SR", 2e9);
    m.line = text_at(t, name + ".probe").value_or("");
    chip.qubits.emplace(name, std::move(m));
  }
  for (const auto& [key, value] : t) {
    if (!key.is_text() || !value.is_dict()) continue;
    const std::string& name = key.as_text();
    const auto adc = text_at(t, name + ".channel.ADC");
    if (!adc) continue;
    LineModel line;
    line.name = name;
    line.adc = adc;
    line.ch_i = text_at(t, name + ".channel.I");
    line.ch_q = text_at(t, name + ".channel.Q");
    line.ch_dds = text_at(t, name + ".channel.DDS");
    line.lo = number_at(t, name + ".setting.LO", 0.0);
    line.adcsr = number_at(t, name + ".adcsr", 1e9);
    line.latency = number_at(t, name + ".qubit.latency", 5e-07);
    for (const auto& [qname, q] : chip.qubits) {
      if (q.line == name) line.qubits.push_back(qname);
    }
    chip.lines.emplace(name, std::move(line));
  }
  return chip;
}

}  // namespace platform::razud::sim
