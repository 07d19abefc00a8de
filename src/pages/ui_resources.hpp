// Where a page asset comes from.  The list of assets is closed: nothing outside it is served.  In
// "embedded" mode the assets come from the bundle compiled into the program, in "files" mode from
// the program folder's page files.  The mode is decided afresh at every call, so a development
// run can switch with OLVANTA_UI_EMBEDDED without a restart of anything but the request.
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pages/ui_assets_bundle.hpp"

namespace olv::pages {

inline constexpr std::array<std::string_view, 8> PAGE_ASSETS = {
    "ui.html",         "ui_studio.html",    "ui_library.html", "ui_headsets.html",
    "ui_network.html", "ui_cartridge.html", "manifest.json",   "sw.js"};
// After the pages: the shared modules, colours and logos every page uses, the two icons the web
// app manifest names, then each page's own modules (one folder a page).
inline constexpr auto STATIC_ASSETS = std::to_array<std::string_view>({
    // shared
    "static/collapse.js", "static/shutdown.js", "static/Olvanta_Logo.png",
    "static/Olvanta_Logo_Dark.png", "static/frame.js", "static/frame.css",
    "static/icons/icon-192.png", "static/icons/icon-512.png", "static/exchange.js",
    "static/contracts.js", "static/scent_catalog.js",
    // home page
    "static/home/main.js", "static/home/api.js", "static/home/dom.js", "static/home/state.js",
    "static/home/status.js", "static/home/cartridge.js", "static/home/profiles.js",
    "static/home/editor.js", "static/home/clip_numbers.js",
    // Studio page
    "static/studio/main.js", "static/studio/api.js", "static/studio/dom.js",
    "static/studio/format.js", "static/studio/state.js", "static/studio/events.js",
    "static/studio/program_status.js", "static/studio/seek_phase.js", "static/studio/transport.js",
    "static/studio/preflight.js", "static/studio/view_log.js", "static/studio/view_transport.js",
    "static/studio/view_clip.js", "static/studio/view_timeline.js", "static/studio/view_chapters.js",
    "static/studio/view_video.js", "static/studio/view_monitor.js", "static/studio/view_headsets.js",
    "static/studio/view_preflight.js", "static/studio/view_preflight_dialog.js",
    "static/studio/view_last_show.js", "static/studio/view_update.js",
    // Library page
    "static/library/main.js", "static/library/api.js", "static/library/elements.js",
    "static/library/format.js", "static/library/toast.js", "static/library/state.js",
    "static/library/guard.js", "static/library/clip_editor.js", "static/library/view_browser.js",
    "static/library/view_video.js", "static/library/view_timeline.js",
    "static/library/view_reference.js", "static/library/view_thumbnail.js",
    "static/library/view_media.js", "static/library/view_langpicker.js",
    "static/library/view_cues.js", "static/library/view_chapters.js",
    "static/library/view_relink.js", "static/library/view_exchange.js",
    "static/library/view_unused_media.js", "static/library/view_catalogue.js",
    // Headsets page
    "static/headsets/main.js", "static/headsets/api.js", "static/headsets/reader.js",
    "static/headsets/reader_worker.js", "static/headsets/reducers.js", "static/headsets/state.js",
    "static/headsets/dom.js", "static/headsets/format.js", "static/headsets/load.js",
    "static/headsets/commands.js", "static/headsets/view_list.js",
    "static/headsets/view_profiles.js", "static/headsets/view_catalogues.js",
    "static/headsets/view_detail.js", "static/headsets/sync.js",
    "static/headsets/view_readiness.js", "static/headsets/view_progress.js",
    // Network page
    "static/network/main.js", "static/network/api.js",
    // Cartridge page
    "static/cartridge/main.js", "static/cartridge/api.js", "static/cartridge/state.js",
    "static/cartridge/view.js",
});
inline constexpr auto UI_ASSETS = [] {
  std::array<std::string_view, PAGE_ASSETS.size() + STATIC_ASSETS.size()> all{};
  std::size_t i = 0;
  for (auto name : PAGE_ASSETS) all[i++] = name;
  for (auto name : STATIC_ASSETS) all[i++] = name;
  return all;
}();

bool is_ui_asset(std::string_view name);
// "text/html; charset=utf-8" and the like; "application/octet-stream" for an unknown extension.
std::string ui_content_type(std::string_view name);
// A double-quoted tag of the first 32 hex digits of the bytes' SHA-256.
std::string ui_entity_tag(std::string_view bytes);

struct UiSource {
  std::filesystem::path files_dir;   // the program folder's page files
  bool installed = false;            // running as the installed program
  const UiBundle* bundle = nullptr;  // the compiled bundle, if any
};

class UiResources {
 public:
  explicit UiResources(UiSource source) : source_(std::move(source)) {}

  std::string mode() const;  // "embedded" or "files"
  bool exists(std::string_view name) const;
  // Throws UiAssetError: Unknown for a name outside the list, NotInBundle, NotFound (the file's
  // path), Integrity.
  std::string load_bytes(std::string_view name) const;
  std::string load_text(std::string_view name) const { return load_bytes(name); }
  // One row per listed asset, in list order: name, mode, present and, when present, size,
  // sha256 and content_type.
  nlohmann::json inventory() const;
  // null without a usable bundle; else source_commit, generated_at_utc, asset_count.
  nlohmann::json bundle_info() const;

 private:
  bool embedded() const;
  UiSource source_;
};

}  // namespace olv::pages
