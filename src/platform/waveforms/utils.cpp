/*
 * Freezes values by rebuilding each nested list as a tuple, recursing through tuples and dict
 * values, then sharing the result behind a constant pointer.
 */
#include "platform/waveforms/utils.hpp"

namespace platform::waveforms {

namespace {

void freeze_in_place(base::Value& v) {
  switch (v.kind()) {
    case base::Kind::List: {
      // The items move into the tuple first, then are frozen where they now live.
      base::Tuple t(std::move(v.as_list()));
      for (auto& item : t) freeze_in_place(item);
      v = base::Value(std::move(t));
      return;
    }
    case base::Kind::Tuple:
      for (auto& item : v.as_tuple()) freeze_in_place(item);
      return;
    case base::Kind::Dict:
      for (auto& entry : v.as_dict()) freeze_in_place(entry.second);
      return;
    default: return;
  }
}

}  // namespace

Frozen freeze(base::Value v) {
  freeze_in_place(v);
  return std::make_shared<const base::Value>(std::move(v));
}

}  // namespace platform::waveforms
