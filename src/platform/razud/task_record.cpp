#include "platform/razud/task_record.hpp"

#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/stack.hpp"

namespace platform::razud {

using base::Value;

namespace {

// The item that `name` follows to its end, or `name`.
const std::string& root(const std::map<std::string, std::string>& root_of, const std::string& name) {
  const auto at = root_of.find(name);
  return at == root_of.end() ? name : at->second;
}

// The qubit names of the recipe's item "qubits_read" where it is not swept
// (a sequence of texts), for the places of a count signal's outcomes.
std::vector<std::string> qubits_read(const SweepPlan& plan, const std::map<std::string, std::string>& root_of) {
  std::vector<std::string> out;
  const Value* read = plan.fixed.find(Value(root(root_of, "qubits_read")));
  if (read == nullptr || !read->is_sequence()) return out;
  for (const Value& q : read->items())
    if (q.is_text()) out.push_back(q.as_text());
  return out;
}

// The mapping under `name`, made empty when `in` has none.
base::Dict& mapping(base::Dict& in, const std::string& name) {
  if (!in.contains(Value(name))) in.set(Value(name), Value(base::Dict{}));
  return in.find(Value(name))->as_dict();
}

}  // namespace

Value task_record(const app::RecipeExport& recipe, const SweepPlan& plan,
                  const std::map<std::string, std::string>& root_of, std::vector<Value> points,
                  const base::Context& ctx) {
  std::vector<std::size_t> outer;
  for (const auto& axis : plan.axes) outer.push_back(axis.points.size());
  Value data;
  std::optional<Value> outcomes;
  std::optional<Value> places;
  if (!points.empty() && points.front().is_dict()) {
    StackedResults stacked = stack_results(std::move(points), outer, recipe.signal, qubits_read(plan, root_of));
    data = std::move(stacked.data);
    outcomes = std::move(stacked.outcomes);
    places = std::move(stacked.places);
  } else {
    base::Dict stacked;
    stacked.set(Value(recipe.signal), stack_points(std::move(points), outer));
    data = Value(std::move(stacked));
  }

  base::Dict axis_meta;
  for (const auto& axis : plan.axes) axis_meta.set(Value(axis.name), base::dict({{"def", axis.def}}));
  for (const auto& [name, def] : recipe.point_axes) axis_meta.set(Value(name), base::dict({{"def", def}}));
  if (outcomes) {
    // The counts of a point run along the outcomes, after the sweep's axes.
    if (axis_meta.contains(Value(kOutcomeAxis))) {
      throw base::ValueError(recipe.title + ": the sweep axis " + base::repr_text(kOutcomeAxis) +
                             " has the name of the axis along which the counts of the signal " +
                             base::repr_text(recipe.signal) + " run");
    }
    base::Dict axis;
    axis.set(Value("def"), std::move(*outcomes));
    // Outcomes of points that read different qubits name their places.
    if (places) axis.set(Value("qubits"), std::move(*places));
    axis_meta.set(Value(kOutcomeAxis), Value(std::move(axis)));
  }
  base::Dict other;
  base::Dict links;
  for (const auto& name : plan.order) {
    const std::string& end = root(root_of, name);
    if (end != name) links.set(Value(name), Value(end));
    if (const Value* v = plan.fixed.find(Value(end))) other.set(Value(name), *v);
  }
  for (const auto& k : recipe.kept_settings) {
    Value held;  // none for a key the tree does not hold
    try { held = k.read ? k.read(ctx) : ctx.query(k.key); } catch (const base::KeyError&) {}
    base::Dict& entry = mapping(other, k.entry);
    if (k.field.empty()) entry.set(Value(k.label), std::move(held));
    else mapping(entry, k.label).set(Value(k.field), std::move(held));
  }
  other.set(Value("signal"), Value(recipe.signal));
  base::Dict meta;
  meta.set(Value("axis"), Value(std::move(axis_meta)));
  meta.set(Value("other"), Value(std::move(other)));
  meta.set(Value("link"), Value(std::move(links)));
  meta.set(Value("shots"), Value(recipe.shots));
  // Set one by one: a braced list would copy the stacked data into the
  // record, which it moves into.
  base::Dict record;
  record.set(Value("title"), Value(recipe.title));
  record.set(Value("data"), std::move(data));
  record.set(Value("meta"), Value(std::move(meta)));
  return Value(std::move(record));
}

}  // namespace platform::razud
