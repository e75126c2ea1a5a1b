#include "korvendal/task/mcp/passed_checks.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/lru_memo.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/wire.hpp"

namespace korvendal::task::mcp {

namespace {

base::LruMemo<std::string, bool>& passes() {
  static base::LruMemo<std::string, bool> kept(kKeptPasses);
  return kept;
}

// Parts of the key, apart: no text of one part runs into the next (a wire
// text holds no control character outside its strings, where it is escaped).
constexpr char kApart = '\x1e';

void add_number(std::string& key, std::int64_t n) {
  key += std::to_string(n);
  key += kApart;
}

// The inputs as one text; nothing where the wire does not carry one of them
// or they are larger than is kept.
std::optional<std::string> key_of(std::string_view tool, const base::Dict& args, const base::Dict& plays,
                                  const WaveformMemoryReads& reads) {
  std::string key(tool);
  key += kApart;
  try {
    // (Read now, as the checks read them: the options of the call's task. An
    // option that is refused is refused by the check that reads it.)
    add_number(key, max_sweep_points());
    add_number(key, max_pulses());
    add_number(key, static_cast<std::int64_t>(platform::razud::max_answer_bytes()));
    platform::razud::wire::encode_to(key, args);
    key += kApart;
    if (&plays != &args) platform::razud::wire::encode_to(key, plays);
    key += kApart;
    for (const auto* names : {&reads.driven, &reads.read}) {
      base::List list;
      for (const auto& n : *names) list.emplace_back(n);
      platform::razud::wire::encode_to(key, base::Value(std::move(list)));
      key += kApart;
    }
    for (const auto& answer : reads.answers) {
      if (key.size() > kMostPassKeyBytes) return std::nullopt;
      // (An error answer is no value: an empty part.)
      if (answer) platform::razud::wire::encode_to(key, *answer);
      key += kApart;
    }
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (key.size() > kMostPassKeyBytes) return std::nullopt;
  return key;
}

}  // namespace

void check_unless_passed(std::string_view tool, const base::Dict& args, const base::Dict& plays,
                         const WaveformMemoryReads& reads, const std::function<void()>& checks) {
  // (Reads not all made: the checks make them, and they are not kept.)
  const auto key = reads.complete ? key_of(tool, args, plays, reads) : std::nullopt;
  if (!key) {
    checks();
    return;
  }
  passes().get_or_compute(*key, [&] {
    checks();
    return true;
  });
}

namespace testing {
void forget_passes() { passes().clear(); }
}  // namespace testing

}  // namespace korvendal::task::mcp
