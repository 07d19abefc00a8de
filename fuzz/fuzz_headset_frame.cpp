// Text frames from a headset's WebSocket, as the headset manager handles a status message:
// decoded (plain, JSON-encoded twice, or wrapped in a field), keys lower-cased, then the reports
// inside handed to their parsers.  A frame is either refused with std::runtime_error (the
// connection is then failed) or gives an object no deeper than the JSON reader allows; text that
// is not JSON, nests too deep or holds a number beyond a double is always refused.  A report
// parser refuses only with its schema error.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "headsets/headset_manager.hpp"
#include "headsets/reports.hpp"
#include "http/http.hpp"
#include "sync/sync_plan.hpp"
#include "text/json_input.hpp"

namespace {

using namespace olv;

template <class Parse>
void parse_member(const headsets::json& message, const char* key, Parse parse) {
  auto it = message.find(key);
  if (it == message.end()) return;
  try {
    (void)http::to_wire_json(parse(*it).to_json());
  } catch (const content::CmsSchemaError& e) {
    OLV_FUZZ_CHECK(*e.what() != '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const fuzz::JsonShape shape = fuzz::json_shape(text);
  headsets::Command frame;
  try {
    frame = headsets::decode_headset_frame(text);
  } catch (const std::runtime_error& e) {
    OLV_FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  OLV_FUZZ_CHECK(shape.well_formed && shape.depth <= text::MAX_JSON_DEPTH);
  OLV_FUZZ_CHECK(frame.is_object());
  OLV_FUZZ_CHECK(fuzz::depth_of(frame) <= text::MAX_JSON_DEPTH);

  const headsets::json message = headsets::lower_case_keys(std::move(frame));
  OLV_FUZZ_CHECK(message.is_object());
  (void)http::to_wire_json(message);
  parse_member(message, "inventory",
               [](const auto& v) { return headsets::parse_inventory_report(v, 1.0); });
  parse_member(message, "storage",
               [](const auto& v) { return headsets::parse_storage_report(v, 1.0); });
  parse_member(message, "sync", [](const auto& v) { return sync::parse_sync_report(v); });
  if (auto it = message.find("charging"); it != message.end()) (void)headsets::parse_charging(*it);
  return 0;
}
