#include "korvendal/task/mcp/bias_settings.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/bias_settings.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/client.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace circuits = korvendal::circuits;

// The names of the list `key` of the "measure" settings, appended to `out`
// once each; nothing for a value that is no list of names.
void add_names(const base::Dict& measure, const char* key, std::vector<std::string>& out,
               std::unordered_set<std::string>& seen) {
  const Value* v = measure.find(Value(key));
  if (v == nullptr || !v->is_sequence()) return;
  for (const Value& n : v->items())
    if (n.is_text() && seen.insert(n.as_text()).second) out.push_back(n.as_text());
}

}  // namespace

void read_bias_settings(WaveformMemoryReads& reads) {
  if (!reads.measure || !reads.measure->is_dict()) return;
  std::vector<std::string> elements;
  std::unordered_set<std::string> seen;
  add_names(reads.measure->as_dict(), "all_qubits", elements, seen);
  add_names(reads.measure->as_dict(), "all_couplers", elements, seen);
  if (elements.empty()) return;
  std::vector<base::List> key_args;
  key_args.reserve(elements.size());
  for (const auto& e : elements) key_args.push_back(base::List{Value(e + ".biaslst")});
  const base::Dict no_kwargs;
  std::vector<platform::razud::Transport::Request> requests;
  requests.reserve(key_args.size());
  for (const auto& args : key_args) requests.push_back({"query", args, no_kwargs});
  const platform::razud::Connection server(platform::razud::app::s);
  auto outcomes = server.read_together(requests);
  if (outcomes.size() != requests.size()) return;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (outcomes[i].ok) reads.biases.emplace_back(std::move(elements[i]), std::move(outcomes[i].result));
  }
}

void check_bias_settings(std::string_view tool, const WaveformMemoryReads& reads) {
  for (const auto& [element, biaslst] : reads.biases) {
    if (!biaslst.is_dict()) continue;
    static constexpr std::pair<const char*, circuits::Bias> kRead[] = {{"idle_bias", circuits::Bias::Idle},
                                                                       {"iso_bias", circuits::Bias::Iso}};
    for (const auto& [key, bias] : kRead) {
      const Value* v = biaslst.as_dict().find(Value(key));
      if (v == nullptr) continue;
      if (auto refusal = circuits::bias_refusal(*v, tool, element, bias)) throw base::ValueError(std::move(*refusal));
    }
  }
}

}  // namespace korvendal::task::mcp
