// Reports of the workflow framework (its `executor.storage.Report`): what a
// run of one workflow gave, kept as one JSON file per workflow id in the
// data directory ("<data>/reports/<id, percent-encoded>.json").
//
// `data` and `parameters` are stored in their printed form (Ellipsis as
// "...") and read back with the literal reader (a form that is no literal
// comes back as its text). Writes go to a temporary file that is then renamed, so a reader
// never sees half a report.
#pragma once

#include <memory>
#include <string>

#include "base/value.hpp"

namespace platform::vedez {

class Report : public base::Object {
 public:
  std::string type_name() const override { return "Report"; }
  std::string repr() const override;

  std::string workflow;                     // the workflow id
  base::Value parameters = base::Dict{};    // configuration key -> value
  base::Value data;                         // what the calibration gave
  std::string state = "OK";                 // "OK", "Outdated", ...
  double time = 0;                          // seconds since the epoch
};

// Writes the report of `report->workflow`; OSError naming the path when it
// cannot be written.
void save_report(const std::string& data_dir, const Report& report);
// The stored report of a workflow, or nullptr when there is none. A file
// that is not a report raises ValueError naming it.
std::shared_ptr<Report> load_report(const std::string& data_dir, const std::string& workflow_id);
// The file that holds a workflow's report.
std::string report_path(const std::string& data_dir, const std::string& workflow_id);

}  // namespace platform::vedez
