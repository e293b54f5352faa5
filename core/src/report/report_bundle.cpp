#include "report/report_bundle.hpp"

namespace tolvarine_core::report {
namespace {

using base::Json;

Result<std::string> dump(const ReportBundle& bundle, int indent) {
  try {
    return bundle.to_json().dump(indent);
  } catch (const Json::exception& e) {
    return fail(Error::json(e.what()));
  }
}

}  // namespace

Json ReportBundle::to_json() const {
  Json j = Json::object();
  j["install_id"] = install_id;
  j["app"] = app;
  j["version"] = version;
  j["platform"] = platform;
  j["os"] = os;
  j["kind"] = kind;
  j["note"] = note;
  j["diagnostics"] = diagnostics;
  j["log"] = log;
  return j;
}

Result<std::string> compact_json(const ReportBundle& bundle) {
  return dump(bundle, -1);
}

Result<std::string> pretty_json(const ReportBundle& bundle) {
  return dump(bundle, 2);
}

}  // namespace tolvarine_core::report
