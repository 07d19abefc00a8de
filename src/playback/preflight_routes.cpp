/*
 * Collects the records the Studio already keeps and turns them into a PreflightInput. They cover
 * the library clip for the requested number, saved and reported headset languages, battery,
 * capabilities, last inventory, clock-offset windows, and the scent bridge, dongle and cartridge
 * state. run_preflight is then run on that input, and its JSON is returned stamped with the check
 * time. An unreadable headset or program configuration is logged and only reduces what the check
 * knows; it does not fail the request.
 */
#include "playback/preflight_routes.hpp"

#include <filesystem>
#include <memory>

#include "content/program_config.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "headsets/headset_config_file.hpp"
#include "headsets/headset_manager.hpp"
#include "library/cms_library.hpp"
#include "scent/scent_service.hpp"

namespace olv::playback {

using nlohmann::json;

namespace {

// The one field the request body carries: an integer clip_number.
const http::Model PREFLIGHT_REQUEST = {{"clip_number", http::FieldType::Integer}};

const core::Logger LOG{"olvanta.program"};

// Saved languages by headset id; an unreadable configuration leaves the live languages to count,
// as it does for a start.
std::map<std::string, json> saved_languages(const headsets::HeadsetConfigFile& config) {
  try {
    return config.saved_languages();
  } catch (const std::exception& e) {
    LOG.warning(std::string("Pre-show check: headset configuration unreadable: ") + e.what());
    return {};
  }
}

// bridge_ready can be true only while the UDP port is in use. The error_code overload of
// is_regular_file yields false for an unreadable path instead of throwing.
PreflightScent scent_state(scent::ScentService& service, const core::Paths& paths) {
  const auto& settings = service.settings();
  PreflightScent state;
  state.bridge_running = scent::udp_port_in_use(settings.udp_host, settings.udp_port);
  state.bridge_ready = state.bridge_running && service.bridge().ready();
  std::error_code ec;
  state.bridge_exe_present = std::filesystem::is_regular_file(settings.exe_path, ec);
  const auto presence = scent::com_port_presence(settings.serial_port);
  state.dongle_present = presence == platform::SerialPresence::Present;
  state.dongle_access_denied = presence == platform::SerialPresence::PermissionDenied;
  state.serial_port = settings.serial_port;
  try {
    for (const auto& [channel, name] :
         content::load_program_config(paths.program_config_path()).scent_cartridge)
      state.cartridge.emplace_back(channel, name);
  } catch (const std::exception& e) {
    // No cartridge is known: every cue is listed as skipped, which is what a start would do.
    LOG.warning(std::string("Pre-show check: program configuration unreadable: ") + e.what());
  }
  return state;
}

}  // namespace

json preflight_clip(const PreflightDeps& deps, std::int64_t clip_number, double now_s) {
  const auto clips = library::scan_media_library(deps.paths.clips_dir());
  // clip refers into clips, and input keeps that reference, so clips must stay alive in this scope
  // until run_preflight has finished.
  const content::MediaClip& clip = library::resolve_clip_number(clips, clip_number);

  PreflightInput input{clip, {}, scent_state(deps.scent, deps.paths), deps.settings};
  const auto saved = saved_languages(deps.headset_config);
  // Statuses and offset windows are held in local maps, so moving the inventory pointer out of a
  // record touches only this copy.
  auto records = deps.headsets.statuses();
  auto windows = deps.headsets.clock_offset_windows();
  for (const auto& id : deps.headsets.connected_ids()) {
    auto record = records.find(id);
    // Ids and statuses are read in separate calls, so an id with no record, or whose record no
    // longer says connected, is left out.
    if (record == records.end() || !record->second.connected) continue;
    headsets::HeadsetStatus& live = record->second;
    PreflightHeadset headset;
    headset.headset_id = id;
    headset.label = live.label;
    if (auto it = saved.find(id); it != saved.end()) headset.saved_language = it->second;
    headset.live_language = live.reported.value("language", json(nullptr));
    headset.battery = live.reported.value("battery", json(nullptr));
    headset.caps = live.reported.value("caps", json(nullptr));
    headset.inventory = std::move(live.inventory);
    if (auto w = windows.find(id); w != windows.end())
      headset.offset_samples.assign(w->second.samples.begin(), w->second.samples.end());
    input.headsets.push_back(std::move(headset));
  }
  json answer = run_preflight(input, now_s).to_json();
  answer["checked_at"] = now_s;
  return answer;
}

void register_preflight_routes(http::Router& router, const PreflightDeps& deps) {
  // The deps are copied into a shared object that the handler keeps. Its reference members still
  // point at the long-lived services, and its settings are fixed at registration.
  auto shared = std::make_shared<PreflightDeps>(deps);
  router.post("/program/preflight", [shared](http::Request& request) {
    const json body = http::validate_model(request, PREFLIGHT_REQUEST);
    return http::Response::json(
        preflight_clip(*shared, body["clip_number"].get<std::int64_t>(), core::wall_seconds()));
  });
}

}  // namespace olv::playback
