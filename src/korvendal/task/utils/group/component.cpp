// The grouping component's load and the process's component.
#include <exception>
#include <mutex>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/utils/group/group.hpp"

namespace korvendal::group {

using base::Value;

// Mirrors Python's `in`. In a list or tuple only text items can match. A text matches by
// substring, so "Q1" is found inside "Q10".
bool contains(const Value& container, std::string_view name) {
  switch (container.kind()) {
    case base::Kind::List:
    case base::Kind::Tuple:
      for (const Value& v : container.items())
        if (v.is_text() && v.as_text() == name) return true;
      return false;
    case base::Kind::Set: return container.as_set().contains(Value(name));
    case base::Kind::Dict: return container.as_dict().contains(Value(name));
    case base::Kind::Text: return container.as_text().find(name) != std::string::npos;
    default:
      throw base::TypeError("argument of type '" + container.type_name() + "' is not iterable");
  }
}

GroupComponent::GroupComponent(const platform::vedez::Registry& reg) : reg_(reg) {
  // Any exception from either query switches to the full lists. If only the second query fails,
  // qubits_use is replaced as well.
  try {
    qubits_use = reg_.get("measure.qubits_use");
    couplers_use = reg_.get("measure.couplers_use");
  } catch (const std::exception&) {
    base::print("Fail to query qubits_use");
    qubits_use = reg_.get("measure.all_qubits");
    couplers_use = reg_.get("measure.all_couplers");
  }
  // Every element name of the chip that is missing from the use lists is recorded, in ascending
  // order: Q0 to Q71, then C0 to C120.
  for (int n = 0; n <= 71; ++n) {
    std::string q = element_name('Q', n);
    if (!contains(qubits_use, q)) q_del.push_back(std::move(q));
  }
  for (int n = 0; n <= 120; ++n) {
    std::string c = element_name('C', n);
    if (!contains(couplers_use, c)) c_del.push_back(std::move(c));
  }
  // q_group_ must exist before the groupings. Each grouping queries the registry once per coupler
  // that is not in c_del.
  q_group_ = table_q_group();
  qcq_group = group_couplers_2qubits(q_group_, c_del);
  qc_group = group_couplers(q_group_, c_del, End::Top);
  qc_group_b = group_couplers(q_group_, c_del, End::Bottom);
  q_g = table_q_g();
  c_g = table_c_g();
}

CouplerGroups GroupComponent::group_couplers(const QubitGroups& q_group, const Names& c_del, End connectq) const {
  return group::group_couplers(reg_, q_group, c_del, connectq);
}

CouplerPairGroups GroupComponent::group_couplers_2qubits(const QubitGroups& q_group, const Names& c_del) const {
  return group::group_couplers_2qubits(reg_, q_group, c_del);
}

namespace {

struct Slot {
  std::mutex mutex;
  platform::vedez::Registry reg;
  std::unique_ptr<GroupComponent> component;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
// The registry is default-constructed inside it.
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

const GroupComponent& group_component() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The lock is held through the whole load, so concurrent first callers wait. A throwing
  // constructor leaves the component null, so the next call loads again.
  if (!s.component) s.component = std::make_unique<GroupComponent>(s.reg);
  return *s.component;
}

namespace testing {

void reset_group_component() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // References returned by earlier group_component() calls dangle after this.
  s.component.reset();
}

}  // namespace testing

}  // namespace korvendal::group
