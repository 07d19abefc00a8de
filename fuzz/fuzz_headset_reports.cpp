// The reports inside a headset's status message (inventory, storage, sync progress, charging),
// each parsed from the same value.  An accepted report must survive its own JSON form.
#include "fuzz_support.hpp"
#include "headsets/reports.hpp"
#include "sync/sync_plan.hpp"

namespace {

using namespace olv;

template <class Parse>
void parse_report(const fuzz::json& value, Parse parse) {
  try {
    const auto report = parse(value);
    const fuzz::json form = report.to_json();
    (void)form.dump();
  } catch (const content::CmsSchemaError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = fuzz::parse_for_fuzzing(fuzz::as_text(data, size));
  if (!value) return 0;
  parse_report(*value, [](const auto& v) { return headsets::parse_inventory_report(v, 2.5); });
  parse_report(*value, [](const auto& v) {
    const auto report = headsets::parse_storage_report(v, 2.5);
    OLV_FUZZ_CHECK(headsets::parse_storage_report(report.to_json(), 2.5) == report);
    return report;
  });
  parse_report(*value, [](const auto& v) { return sync::parse_sync_report(v); });
  const auto charging = headsets::parse_charging(*value);
  if (value->is_boolean()) OLV_FUZZ_CHECK(charging == value->get<bool>());
  return 0;
}
