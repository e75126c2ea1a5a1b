#include "korvendal/task/mcp/passed_checks.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// A value's exact form, appended to the key: its kind, then its bits (an
// int's or a real's eight bytes, a text's length and bytes, a container's
// size and items in their order). No form is the start of another, so that
// equal keys hold equal inputs (1, 1.0 and True differ, and so do 0.0 and
// -0.0). Any other kind goes as its wire text, behind its length; one that
// the wire does not carry (a real that is not finite, a handle) raises.
void put_word(std::string& key, std::uint64_t n) {
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  key.append(bytes, sizeof n);
}

void put_form(std::string& key, const base::Value& v);

void put_form(std::string& key, const base::Dict& d) {
  key += 'd';
  put_word(key, d.size());
  for (const auto& [k, e] : d) {
    put_form(key, k);
    put_form(key, e);
  }
}

void put_form(std::string& key, const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::None: key += 'n'; return;
    case base::Kind::Bool: key += v.as_bool() ? 't' : 'f'; return;
    case base::Kind::Int:
      key += 'i';
      put_word(key, static_cast<std::uint64_t>(v.as_int()));
      return;
    case base::Kind::Real: {
      // (As the wire carries no real that is not finite.)
      if (!std::isfinite(v.as_real())) throw base::ValueError("a real that is not finite");
      key += 'r';
      put_word(key, std::bit_cast<std::uint64_t>(v.as_real()));
      return;
    }
    case base::Kind::Text:
      key += 's';
      put_word(key, v.as_text().size());
      key += v.as_text();
      return;
    case base::Kind::List:
    case base::Kind::Tuple: {
      const auto& items = v.items();
      key += v.is_list() ? 'l' : 'u';
      put_word(key, items.size());
      for (const auto& e : items) put_form(key, e);
      return;
    }
    case base::Kind::Dict: put_form(key, v.as_dict()); return;
    default: {
      key += 'w';
      std::string text;
      platform::razud::wire::encode_to(text, v);
      put_word(key, text.size());
      key += text;
      return;
    }
  }
}

// The inputs as one text; nothing where the wire does not carry one of them
// or they are larger than is kept.
std::optional<std::string> key_of(std::string_view tool, const base::Dict& args, const base::Dict& plays,
                                  const WaveformMemoryReads& reads) {
  std::string key;
  put_word(key, tool.size());
  key += tool;
  try {
    // (Read now, as the checks read them: the options of the call's task. An
    // option that is refused is refused by the check that reads it.)
    put_word(key, static_cast<std::uint64_t>(max_sweep_points()));
    put_word(key, static_cast<std::uint64_t>(max_pulses()));
    put_word(key, static_cast<std::uint64_t>(platform::razud::max_answer_bytes()));
    put_form(key, args);
    // (The plays are the arguments themselves, or a mapping of their own.)
    if (&plays == &args) {
      key += '=';
    } else {
      key += '+';
      put_form(key, plays);
    }
    for (const auto* names : {&reads.driven, &reads.read}) {
      put_word(key, names->size());
      for (const auto& n : *names) {
        put_word(key, n.size());
        key += n;
      }
    }
    if (!reads.settings_tree.empty()) {
      // (Taken from a tree of that id: its content's, which holds them.)
      key += 'T';
      put_word(key, reads.settings_tree.size());
      key += reads.settings_tree;
    } else {
      // (An error answer is no value.)
      if (reads.measure) {
        key += 'v';
        put_form(key, *reads.measure);
      } else {
        key += 'e';
      }
      put_word(key, reads.biases.size());
      for (const auto& [element, biaslst] : reads.biases) {
        if (key.size() > kMostPassKeyBytes) return std::nullopt;
        put_word(key, element.size());
        key += element;
        put_form(key, biaslst);
      }
    }
    // (The set-up's gates, read from the server either way.)
    put_word(key, reads.gates.size());
    for (const auto& [gate, entry] : reads.gates) {
      if (key.size() > kMostPassKeyBytes) return std::nullopt;
      put_word(key, gate.size());
      key += gate;
      put_form(key, entry);
    }
    put_word(key, reads.answers.size());
    for (const auto& answer : reads.answers) {
      if (key.size() > kMostPassKeyBytes) return std::nullopt;
      // (An error answer is no value.)
      if (answer) {
        key += 'v';
        put_form(key, *answer);
      } else {
        key += 'e';
      }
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
