// The reports inside a headset's status message (inventory, storage, sync progress, charging).
// The input is one member's value: read with the reader of outside JSON that decodes every frame,
// placed under each report's key of a status message, lower-cased into the form the headset
// manager parses, then handed to each parser.  A parser refuses only with its schema error, and
// an accepted storage report survives its own JSON form.
#include "fuzz_support.hpp"
#include "headsets/headset_manager.hpp"
#include "headsets/reports.hpp"
#include "http/http.hpp"
#include "sync/sync_plan.hpp"
#include "text/json_input.hpp"

namespace {

using namespace olv;

template <class Parse>
void parse_report(const headsets::json& message, const char* key, Parse parse) {
  try {
    const auto report = parse(message.at(key));
    (void)http::to_wire_json(report.to_json());
  } catch (const content::CmsSchemaError& e) {
    OLV_FUZZ_CHECK(*e.what() != '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const fuzz::JsonShape shape = fuzz::json_shape(text);
  headsets::Command value;
  try {
    value = text::parse_json_input<headsets::Command>(text);
  } catch (const headsets::Command::parse_error&) {
    OLV_FUZZ_CHECK(!shape.well_formed || shape.depth > text::MAX_JSON_DEPTH);
    return 0;
  }
  OLV_FUZZ_CHECK(shape.well_formed && shape.depth <= text::MAX_JSON_DEPTH);

  headsets::Command frame = headsets::Command::object();
  for (const char* key : {"Inventory", "STORAGE", "sync", "Charging"}) frame[key] = value;
  const headsets::json message = headsets::lower_case_keys(std::move(frame));

  parse_report(message, "inventory",
               [](const auto& v) { return headsets::parse_inventory_report(v, 2.5); });
  parse_report(message, "storage", [](const auto& v) {
    const auto report = headsets::parse_storage_report(v, 2.5);
    OLV_FUZZ_CHECK(headsets::parse_storage_report(report.to_json(), 2.5) == report);
    return report;
  });
  parse_report(message, "sync", [](const auto& v) { return sync::parse_sync_report(v); });
  const auto& charging_value = message.at("charging");
  const auto charging = headsets::parse_charging(charging_value);
  if (charging_value.is_boolean()) OLV_FUZZ_CHECK(charging == charging_value.get<bool>());
  return 0;
}
