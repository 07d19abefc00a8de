// Text frames from a headset's WebSocket: decoded (plain, JSON-encoded twice, or wrapped in a
// field), keys lower-cased, then the reports inside handed to their parsers, as the headset
// manager does with a status message.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "headsets/headset_manager.hpp"
#include "headsets/reports.hpp"
#include "sync/sync_plan.hpp"

namespace {

using namespace olv;

template <class Parse>
void parse_member(const headsets::json& message, const char* key, Parse parse) {
  auto it = message.find(key);
  if (it == message.end()) return;
  try {
    (void)parse(*it).to_json().dump();
  } catch (const content::CmsSchemaError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  if (fuzz::nests_deeper_than(text)) return 0;
  headsets::Command frame;
  try {
    frame = headsets::decode_headset_frame(text);
  } catch (const headsets::Command::out_of_range& e) {
    if (!fuzz::is_number_overflow(e)) throw;
    return 0;
  } catch (const std::runtime_error&) {
    return 0;  // not a JSON object: the connection is refused
  }
  OLV_FUZZ_CHECK(frame.is_object());
  if (fuzz::holds_wide_unsigned(frame)) return 0;
  const headsets::json message = headsets::lower_case_keys(std::move(frame));
  parse_member(message, "inventory",
               [](const auto& v) { return headsets::parse_inventory_report(v, 1.0); });
  parse_member(message, "storage",
               [](const auto& v) { return headsets::parse_storage_report(v, 1.0); });
  parse_member(message, "sync", [](const auto& v) { return sync::parse_sync_report(v); });
  if (auto it = message.find("charging"); it != message.end()) (void)headsets::parse_charging(*it);
  return 0;
}
