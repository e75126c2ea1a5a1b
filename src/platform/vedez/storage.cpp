/*
 * Saves and loads one JSON report file per workflow under <data>/reports. encode builds the file
 * name: it keeps letters, digits, '.', '_' and '-' and writes every other byte as '%' plus two
 * upper-case hex digits, so "Q0/x" becomes "Q0%2Fx". save_report writes to a temporary file and
 * renames it over the target. load_report parses the JSON back and turns the text forms of data
 * and parameters into values through read_back.
 */
#include "platform/vedez/storage.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"

namespace platform::vedez {

namespace fs = std::filesystem;
using base::Value;

namespace {

std::string encode(const std::string& id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

Value read_back(const std::string& text) {
  try {
    return base::literal_eval(text);
  } catch (const base::Error&) {
    // Text that the literal reader rejects is kept as the text itself instead of failing the load.
    return Value(text);
  }
}

}  // namespace

std::string Report::repr() const {
  return "Report(workflow=" + base::repr_text(workflow) + ", state=" + base::repr_text(state) +
         ", data=" + data.repr() + ", parameters=" + parameters.repr() + ")";
}

std::string report_path(const std::string& data_dir, const std::string& workflow_id) {
  return (fs::path(data_dir) / "reports" / (encode(workflow_id) + ".json")).string();
}

void save_report(const std::string& data_dir, const Report& report) {
  const std::string path = report_path(data_dir, report.workflow);
  nlohmann::ordered_json j;
  j["workflow"] = report.workflow;
  j["state"] = report.state;
  j["time"] = report.time;
  j["data"] = base::literal_repr(report.data);
  j["parameters"] = base::literal_repr(report.parameters);
  std::error_code ec;
  // A failure to create the directory is ignored here; the write below then fails and raises
  // OSError.
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The process id in the name keeps two processes saving the same report from sharing one
  // temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2) << '\n';
    out.flush();
    if (!out) throw base::OSError("cannot write the report file " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The temporary file is removed so that a failed rename leaves nothing behind.
    std::remove(tmp.c_str());
    throw base::OSError("cannot write the report file " + path);
  }
}

std::shared_ptr<Report> load_report(const std::string& data_dir, const std::string& workflow_id) {
  const std::string path = report_path(data_dir, workflow_id);
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened counts as no stored report.
  if (!in) return nullptr;
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    const auto j = nlohmann::json::parse(buf.str());
    auto r = std::make_shared<Report>();
    r->workflow = j.at("workflow").get<std::string>();
    r->state = j.at("state").get<std::string>();
    r->time = j.at("time").get<double>();
    r->data = read_back(j.at("data").get<std::string>());
    r->parameters = read_back(j.at("parameters").get<std::string>());
    return r;
  } catch (const nlohmann::json::exception& e) {
    // Bad JSON, a missing field or a field of the wrong type all end up here.
    throw base::ValueError("the report file " + path + " is not a report: " + e.what());
  }
}

}  // namespace platform::vedez
