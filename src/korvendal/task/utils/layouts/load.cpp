/*
 * Reads three workbooks into a chip layout: the qubit and coupler workbooks map elements to pads,
 * then each pad description is parsed as a literal and, by its style, becomes a qubit, coupler or
 * feedline entry. Qubits are indexed by value-compared position as they are read, and coupler
 * ends, kept as positions, are resolved to qubit names only after every description is read, so a
 * coupler pad may come before its qubits in the pad workbook. The result goes through
 * complete_layout.
 */
#include "korvendal/task/utils/layouts/load.hpp"

#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts::load {

namespace {

using base::Value;

const std::string kWhere = "load_layout_from_xlsx: ";

platform::xlsx::Options reader_options() {
  platform::xlsx::Options o;
  const Value limit = config::get_config_value("xlsx_max_part_bytes", config::Cast::Int, std::nullopt,
                                               Value(static_cast<std::int64_t>(o.max_part_bytes)));
  // A configured value that is not a positive integer leaves the reader's own default in place.
  if (limit.is_int() && limit.as_int() > 0) o.max_part_bytes = static_cast<std::uint64_t>(limit.as_int());
  return o;
}

std::string pad_text(const Value& pad) { return "pad " + pad.repr(); }

// A position as a hashable key that compares by value: lists become tuples.
Value position_key(const Value& v) {
  // Recursion makes nested lists compare by value too: [[1, 2], 3] becomes ((1, 2), 3).
  if (!v.is_sequence()) return v;
  base::Tuple t;
  t.reserve(v.items().size());
  for (const auto& x : v.items()) t.push_back(position_key(x));
  return Value(std::move(t));
}

// Strips spaces and tabs from both ends, then reads the literal.
Value read_description(const Value& pad, const Value& description) {
  if (!description.is_text())
    throw base::TypeError(kWhere + pad_text(pad) + ": the description must be a text, not " +
                          description.type_name() + " " + description.repr());
  // Only spaces and tabs are trimmed; a newline at either end stays and reaches the literal
  // reader.
  std::string_view text = description.as_text();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const std::string prefix = kWhere + pad_text(pad) + ": the description is not a literal: ";
  Value info;
  // Syntax and not-a-literal errors keep their own types under the pad prefix; any other
  // base::Error is reported as a ValueError.
  try {
    info = base::literal_eval(text);
  } catch (const base::SyntaxError& e) {
    throw base::SyntaxError(prefix + e.message());
  } catch (const base::NotALiteralError& e) {
    throw base::NotALiteralError(prefix + e.message());
  } catch (const base::Error& e) {
    throw base::ValueError(prefix + e.formatted());
  }
  if (!info.is_dict())
    throw base::TypeError(kWhere + pad_text(pad) + ": the description must be a mapping, not " + info.type_name());
  return info;
}

const Value& field(const Value& info, const Value& pad, const char* name) {
  if (const Value* v = info.as_dict().find(Value(name))) return *v;
  throw base::KeyError(kWhere + pad_text(pad) + " has no '" + name + "'");
}

// Pad -> element over both workbooks, refusing a pad named for two elements.
// Empty pad cells name no pad.
base::Dict pads_of(const Value& qubit_pad, const Value& coupler_pad) {
  base::Dict pads;
  for (const Value* table : {&qubit_pad, &coupler_pad})
    for (const auto& [element, pad] : table->as_dict()) {
      // Elements with an empty pad cell are skipped, so any number of them can lack a pad without
      // clashing.
      if (pad.is_none()) continue;
      // The same pad repeated for the same element is accepted; only a second, different element
      // raises.
      if (const Value* other = pads.find(pad); other != nullptr && *other != element)
        throw base::ValueError(kWhere + pad_text(pad) + " is named for two elements: " + other->repr() + " and " +
                               element.repr());
      pads.set(pad, element);
    }
  return pads;
}

}  // namespace

Value read_xlsx_to_dict(const std::string& filepath, std::int64_t key_col, std::int64_t value_col,
                        const platform::xlsx::SheetRef& sheet_name) {
  const platform::xlsx::Sheet sheet = platform::xlsx::read_sheet(filepath, sheet_name, reader_options());
  const auto width = static_cast<std::int64_t>(sheet.columns());
  auto column = [&](std::int64_t i) {
    // Negative positions count from the last column.
    const std::int64_t at = i < 0 ? i + width : i;
    // With a width of 5, column -1 reads column 4 and -6 raises here; a non-negative index goes to
    // sheet.column as it is.
    if (at < 0)
      throw base::IndexError(filepath + ": column " + std::to_string(i) + " out of range (sheet has " +
                             std::to_string(width) + " columns)");
    return sheet.column(static_cast<std::size_t>(at));
  };
  const auto keys = column(key_col);
  const auto values = column(value_col);
  base::Dict out;
  for (std::size_t r = 0; r < keys.size(); ++r) out.set(keys[r], values[r]);
  return Value(std::move(out));
}

Value load_layout_from_xlsx(const std::string& qubit_info, const std::string& coupler_info,
                            const std::string& pad_info) {
  const Value qubit_pad = read_xlsx_to_dict(qubit_info, 0, 4);
  const Value coupler_pad = read_xlsx_to_dict(coupler_info, 0, 3);
  // Both pad tables are merged before any description is read, so every lookup below sees all
  // elements of both workbooks.
  const base::Dict pads = pads_of(qubit_pad, coupler_pad);
  const Value descriptions = read_xlsx_to_dict(pad_info, 0, 2);

  base::Dict qubits, couplers, feedlines;
  base::Dict at_position;  // position -> qubit name
  // pad_of_qubit is only used to name the earlier qubit's pad when two qubits share a position.
  base::Dict pad_of_qubit;
  auto element_of = [&](const Value& pad) -> const Value& {
    if (const Value* e = pads.find(pad)) return *e;
    throw base::KeyError(kWhere + pad_text(pad) + " is named in neither the qubit nor the coupler workbook");
  };
  for (const auto& [pad, description] : descriptions.as_dict()) {
    const Value info = read_description(pad, description);
    const Value& style = field(info, pad, "style");
    if (style == Value("Q")) {
      const Value& name = element_of(pad);
      const Value& qb = field(info, pad, "qb");
      const Value key = position_key(qb);
      // The key is the tuple form, so a qubit at [3, 4] and another at (3, 4) collide and raise.
      if (const Value* other = at_position.find(key); other != nullptr && *other != name)
        throw base::ValueError(kWhere + "qubits " + other->repr() + " (" + pad_text(pad_of_qubit.at(*other)) +
                               ") and " + name.repr() + " (" + pad_text(pad) + ") are both at " + qb.repr());
      qubits.set(name, base::dict({{"pos", qb}, {"pad", pad}}));
      at_position.set(key, name);
      pad_of_qubit.set(name, pad);
    } else if (style == Value("C")) {
      const Value& name = element_of(pad);
      const Value* cpl = info.as_dict().find(Value("cpl"));
      // "cpl" wins when present; otherwise "qb" must hold the ends, else KeyError.
      const Value& ends = cpl != nullptr ? *cpl : field(info, pad, "qb");
      if (!ends.is_sequence())
        throw base::TypeError(kWhere + pad_text(pad) + ": the coupler's ends must be a sequence of positions, not " +
                              ends.type_name());
      // Ends are stored as positions for now; the loop after all descriptions replaces each with a
      // qubit name.
      couplers.set(name, base::dict({{"qubits", Value(base::List(ends.items().begin(), ends.items().end()))},
                                     {"pad", pad}}));
    } else if (style == Value("TL")) {
      // For a "tl" of 3 the feedline is T3; later pads of the same feedline are appended to its
      // pads list in reading order.
      const Value f(std::string("T").append(base::str(field(info, pad, "tl"))));
      if (Value* line = feedlines.find(f)) line->as_dict().at(Value("pads")).as_list().push_back(pad);
      else feedlines.set(f, base::dict({{"pads", base::list({pad})}}));
    }
  }
  // Coupler ends become qubit names once every qubit pad is read.
  for (auto& [name, entry] : couplers) {
    auto& ends = entry.as_dict().at(Value("qubits")).as_list();
    for (auto& end : ends) {
      // Ends are looked up by position_key, so a list end matches a qubit whose "qb" was written
      // as a tuple.
      const Value* q = at_position.find(position_key(end));
      if (q == nullptr)
        throw base::KeyError(kWhere + "coupler " + name.repr() + " (" + pad_text(entry["pad"]) + ") ends at " +
                             end.repr() + ", where no qubit is");
      // Replacing end in place leaves "qubits" as a list of qubit names.
      end = *q;
    }
  }
  return platform::vedez::complete_layout(base::dict({{"qubits", Value(std::move(qubits))},
                                                      {"couplers", Value(std::move(couplers))},
                                                      {"feedlines", Value(std::move(feedlines))}}));
}

}  // namespace korvendal::layouts::load
