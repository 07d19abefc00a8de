/*
 * Serves a closed list of page assets from one of two sources, chosen again on every call by
 * embedded(). The compiled bundle is used when the program runs installed or OLVANTA_UI_EMBEDDED
 * is "1", and only if the bundle is usable. Otherwise files under files_dir are used. exists,
 * load_bytes and inventory first check the name against UI_ASSETS and then branch on that same
 * choice, so a name outside the list never reaches the file system. load_bytes reports each
 * failure as a UiAssetError of its own kind, while inventory records an absent asset as present
 * false.
 */
#include "pages/ui_resources.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace olv::pages {

namespace fs = std::filesystem;

namespace {

bool embedding_requested() {
  const char* value = std::getenv("OLVANTA_UI_EMBEDDED");
  // Only the exact value "1" turns embedding on; "true", "yes" or an empty value leave it off.
  return value != nullptr && std::string_view(value) == "1";
}

// The name's "/"-separated parts below the page folder ("/" separates path parts on every
// system the Studio runs on).  Only listed names get here, so no part is ever "..".
fs::path file_of(const fs::path& dir, std::string_view name) {
  return dir / fs::path(name);
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a read error, because reaching end of file is the normal way the copy
  // above stops.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

bool is_ui_asset(std::string_view name) {
  return std::find(UI_ASSETS.begin(), UI_ASSETS.end(), name) != UI_ASSETS.end();
}

std::string ui_content_type(std::string_view name) {
  std::string type;
  // sw.js is matched before the .js rule, so it gets application/javascript rather than
  // text/javascript.
  if (name == "sw.js")
    type = "application/javascript";
  else if (name == "manifest.json")
    type = "application/json";
  else if (name.ends_with(".html"))
    type = "text/html";
  else if (name.ends_with(".js"))
    type = "text/javascript";
  else if (name.ends_with(".css"))
    type = "text/css";
  else if (name.ends_with(".json"))
    type = "application/json";
  else if (name.ends_with(".png"))
    type = "image/png";
  else if (name.ends_with(".svg"))
    type = "image/svg+xml";
  else
    return "application/octet-stream";
  // Textual types get a UTF-8 charset: "static/frame.css" gives "text/css; charset=utf-8", while
  // "static/icons/icon-192.png" gives plain "image/png".
  bool text = type.starts_with("text/") || type == "application/javascript" ||
              type == "application/json" || type == "image/svg+xml";
  return text ? type + "; charset=utf-8" : type;
}

std::string ui_entity_tag(std::string_view bytes) {
  // 32 hex digits keep 128 bits of the digest, and the bare quotes, with no W/ prefix, make it a
  // strong HTTP entity tag.
  return "\"" + sha256_hex(bytes).substr(0, 32) + "\"";
}

bool UiResources::embedded() const {
  // An installed run or the environment switch only asks for the bundle; if ui_bundle_usable
  // rejects it, files are served even when installed.
  return (source_.installed || embedding_requested()) && ui_bundle_usable(source_.bundle);
}

std::string UiResources::mode() const {
  return embedded() ? "embedded" : "files";
}

bool UiResources::exists(std::string_view name) const {
  if (!is_ui_asset(name)) return false;
  // In embedded mode, presence means a bundle entry of that name, and the folder is not consulted
  // at all.
  if (embedded()) return find_ui_bundle_entry(*source_.bundle, name) != nullptr;
  std::error_code ec;
  // The error_code overload turns a permission or missing-folder error into false instead of an
  // exception; a directory of that name is also false.
  return fs::is_regular_file(file_of(source_.files_dir, name), ec);
}

std::string UiResources::load_bytes(std::string_view name) const {
  const std::string quoted = "'" + std::string(name) + "'";
  if (!is_ui_asset(name))
    throw UiAssetError(UiAssetError::Kind::Unknown, quoted + " is not a known Olvanta UI asset");
  if (embedded()) {
    const auto* entry = find_ui_bundle_entry(*source_.bundle, name);
    if (entry == nullptr)
      throw UiAssetError(UiAssetError::Kind::NotInBundle,
                         quoted + " is not in the embedded UI bundle");
    return read_ui_bundle_entry(*entry);
  }
  const auto path = file_of(source_.files_dir, name);
  std::error_code ec;
  // A missing path, a non-regular file and a failed read all end in the same NotFound error, which
  // carries the full path.
  auto bytes = fs::is_regular_file(path, ec) ? read_whole(path) : std::nullopt;
  if (!bytes) throw UiAssetError(UiAssetError::Kind::NotFound, path.string());
  return *bytes;
}

nlohmann::json UiResources::inventory() const {
  // The mode is read once, so every row of one inventory comes from the same source even if the
  // environment changes during the loop.
  const bool from_bundle = embedded();
  const std::string row_mode = from_bundle ? "embedded" : "files";
  nlohmann::json rows = nlohmann::json::array();
  for (auto name : UI_ASSETS) {
    nlohmann::json row = {{"name", name}, {"mode", row_mode}, {"present", false}};
    if (from_bundle) {
      // Bundle rows take size and sha256 from the entry's stored values without reading its bytes.
      if (const auto* entry = find_ui_bundle_entry(*source_.bundle, name)) {
        row["present"] = true;
        row["size"] = entry->size;
        row["sha256"] = entry->sha256;
        row["content_type"] = ui_content_type(name);
      }
    } else if (auto bytes =
                   exists(name) ? read_whole(file_of(source_.files_dir, name)) : std::nullopt) {
      // In files mode each present file is read whole and hashed, so one inventory costs a read of
      // every listed file.
      row["present"] = true;
      row["size"] = bytes->size();
      row["sha256"] = sha256_hex(*bytes);
      row["content_type"] = ui_content_type(name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::json UiResources::bundle_info() const {
  // This does not look at embedded(): a usable bundle is described even in files mode, and
  // otherwise the result is JSON null rather than an empty object.
  if (!ui_bundle_usable(source_.bundle)) return nullptr;
  return {{"source_commit", source_.bundle->source_commit},
          {"generated_at_utc", source_.bundle->generated_at_utc},
          {"asset_count", source_.bundle->count}};
}

}  // namespace olv::pages
