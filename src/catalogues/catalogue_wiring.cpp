// The catalogue service over the data folder, the headset registry and the headset configuration.
#include <chrono>

#include "catalogues/catalogue_routes.hpp"
#include "core/clock.hpp"
#include "headsets/headset_config_file.hpp"
#include "headsets/headset_manager.hpp"
#include "library/demo_seed.hpp"

namespace olv::catalogues {

namespace {

// Consumes the status by moving its strings and containers out; battery is set only when the
// headset reported it.
HeadsetLive live_view(headsets::HeadsetStatus&& status) {
  HeadsetLive live;
  live.connected = status.connected;
  if (auto it = status.reported.find("battery"); it != status.reported.end()) live.battery = *it;
  live.charging = status.charging;
  live.label = std::move(status.label);
  live.inventory = std::move(status.inventory);
  live.storage = std::move(status.storage);
  live.reports_version = status.reports_version;
  return live;
}

// Saved labels of the headset configuration; an unreadable document only costs the labels.
std::map<std::string, std::string> saved_labels(const headsets::HeadsetConfigFile& config) {
  std::map<std::string, std::string> labels;
  try {
    const auto doc = config.document();
    auto entries = doc.find("headsets");
    // A missing or non-object headsets entry, like a non-object entry or non-string label below,
    // yields no label rather than an error.
    if (entries == doc.end() || !entries->is_object()) return labels;
    for (const auto& [id, entry] : entries->items()) {
      if (!entry.is_object()) continue;
      auto label = entry.find("label");
      if (label != entry.end() && label->is_string()) labels[id] = label->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  // After an exception, the labels gathered before it are still returned.
  return labels;
}

}  // namespace

// Builds the service's dependencies from the data folder paths and the shared document locks,
// which the service holds by pointer.
std::unique_ptr<CatalogueService> make_catalogue_service(
    const core::Paths& paths, content::DocumentLocks& locks, headsets::HeadsetManager& headsets,
    const headsets::HeadsetConfigFile& config) {
  CatalogueServiceDeps deps;
  deps.store_path = paths.catalogues_path();
  deps.clips_dir = paths.clips_dir();
  deps.locks = &locks;
  // Captures the manager and the configuration by reference, so both must outlive the returned
  // service; each call builds a fresh directory.
  deps.directory = [&headsets, &config](const std::vector<std::string>* only) {
    HeadsetDirectory directory;
    // Of the reported fields the state entries read the battery only.
    for (auto& [id, status] : headsets.statuses({"battery"}, only))
      directory.live.emplace(id, live_view(std::move(status)));
    // Saved labels are read for every headset in the configuration, not only those in only.
    directory.saved_labels = saved_labels(config);
    return directory;
  };
  deps.is_builtin = [](std::string_view clip_id, std::string_view language,
                       std::string_view filename) {
    return library::is_player_builtin_asset(clip_id, language, filename);
  };
  // Passed as a function, so each use reads the wall clock anew.
  deps.clock = core::wall_seconds;
  return std::make_unique<CatalogueService>(std::move(deps));
}

}  // namespace olv::catalogues
