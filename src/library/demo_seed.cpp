/*
 * Seeds the Intro demo clip into the clip library once per machine. DemoSeeding::run, on its own
 * thread, first copies the demo payload from the program folder into the data folder, then, under
 * the library lock, calls seed_demo_if_needed. That function checks for the clip file, the seed
 * marker and the template, then checks the template's languages against the Player's built-in
 * assets. It then takes a number through the passed callbacks, saves the clip and stores the
 * counter before writing the marker. Every outcome is reported as a DemoSeedResult status, which
 * run logs.
 */
#include "library/demo_seed.hpp"

#include <ctime>
#include <system_error>
#include <thread>

#include "content/language_catalog.hpp"
#include "core/logging.hpp"
#include "library/cms_library.hpp"
#include "library/reference_preview_registry.hpp"
#include "platform/thread_name.hpp"

namespace olv::library {

namespace fs = std::filesystem;
using content::MediaClip;
using json = nlohmann::json;

namespace {

// The link itself is inspected, so a dangling symlink counts as present; a status error yields
// false instead of throwing.
bool exists_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Follows symlinks; any error reads as "not a file" rather than throwing.
bool is_file_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// UTC with second precision and a trailing Z; the 20 characters fit the 32-byte buffer. gmtime_r
// is the POSIX form.
std::string utc_text(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The name of an error kind as the seed result reports it.
std::string error_kind(const std::exception& e) {
  using namespace content;
  // The first matching kind wins. fs::filesystem_error derives from std::system_error, so it is
  // tested first to keep its own name.
  if (dynamic_cast<const DuplicateLanguageError*>(&e)) return "DuplicateLanguageError";
  if (dynamic_cast<const MalformedDataError*>(&e)) return "MalformedDataError";
  if (dynamic_cast<const UnsupportedSchemaVersionError*>(&e))
    return "UnsupportedSchemaVersionError";
  if (dynamic_cast<const ClipIdImmutableError*>(&e)) return "ClipIdImmutableError";
  if (dynamic_cast<const DuplicateClipNumberError*>(&e)) return "DuplicateClipNumberError";
  if (dynamic_cast<const CmsSchemaError*>(&e)) return "CmsSchemaError";
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return "FileSystemError";
  if (dynamic_cast<const std::system_error*>(&e)) return "SystemError";
  return "Error";
}

// The marker counts only when it is a readable object naming the demo.
bool marker_names_demo(const fs::path& marker_path) {
  // Any failure counts as "no marker": a missing file, text that is not JSON, a clip_id that is
  // absent or not a string, or another id. The clip-file check runs before this one, so a present
  // demo file is never duplicated either way.
  try {
    const json marker = content::load_json_document(marker_path);
    const auto it = marker.find("clip_id");
    return it != marker.end() && it->is_string() && it->get<std::string>() == DEMO_CLIP_ID;
  } catch (const std::exception&) {
    return false;
  }
}

// A blank code makes normalize_language_code throw; the empty result then matches no demo
// language.
std::string trimmed_upper(std::string_view text) {
  try {
    return content::normalize_language_code(text);
  } catch (const content::CmsSchemaError&) {
    return {};  // blank
  }
}

}  // namespace

// DEMO_LANGUAGES and PLAYER_BUILTIN_DEMO_ASSETS are parallel arrays. For example, " es "
// normalises to "ES", which is index 1, giving "ES_Olvanta_Intro.mp4".
std::optional<std::string> player_builtin_filename(std::string_view language) {
  const std::string code = trimmed_upper(language);
  for (std::size_t i = 0; i < DEMO_LANGUAGES.size(); ++i)
    if (code == DEMO_LANGUAGES[i]) return std::string(PLAYER_BUILTIN_DEMO_ASSETS[i]);
  return std::nullopt;
}

bool is_player_builtin_asset(std::string_view clip_id, std::string_view language,
                             std::string_view filename) {
  // Both tests are needed: only the demo clip can have built-in media, and then only under its
  // language's exact built-in name.
  if (clip_id != DEMO_CLIP_ID) return false;
  const auto expected = player_builtin_filename(language);
  return expected && *expected == filename;
}

// An ok row reports size and sha256 (null when unset) and no error; a failed row reports only the
// error, "" when unset.
json BuiltinAssetCheck::to_json() const {
  json row = {{"language", language}, {"filename", filename}, {"ok", ok}};
  if (ok) {
    row["size_bytes"] = size_bytes ? json(*size_bytes) : json(nullptr);
    row["sha256"] = sha256 ? json(*sha256) : json(nullptr);
  } else {
    row["error"] = error.value_or("");
  }
  return row;
}

// Optional members become keys only when set, so each status shows just the fields its path filled
// in.
json DemoSeedResult::to_json() const {
  json out = {{"clip_id", clip_id}, {"status", status}};
  if (error) out["error"] = *error;
  if (media) {
    out["media"] = json::array();
    for (const auto& row : *media) out["media"].push_back(row.to_json());
  }
  if (reference_present) out["reference_present"] = *reference_present;
  if (clip_number) out["clip_number"] = *clip_number;
  if (path) out["path"] = *path;
  return out;
}

// The first pass gives one row per template asset in order and collects the normalised codes. The
// second pass adds a "missing" row for each demo language never named. Example: a template with EN
// and FR gives EN, FR, then ES and NL both "missing". A size of 0 counts as an absent fingerprint.
std::vector<BuiltinAssetCheck> verify_builtin_assets(const MediaClip& template_clip) {
  std::vector<BuiltinAssetCheck> rows;
  std::vector<std::string> named;
  for (const auto& asset : template_clip.languages) {
    BuiltinAssetCheck row;
    row.language = asset.language;
    row.filename = asset.filename;
    named.push_back(trimmed_upper(asset.language));
    const auto expected = player_builtin_filename(asset.language);
    if (!expected) {
      row.error = "not a demo language";
    } else if (asset.filename != *expected) {
      row.error = "filename '" + asset.filename + "' != Player built-in '" + *expected + "'";
    } else if (!asset.size_bytes || *asset.size_bytes == 0 || !asset.sha256) {
      row.error = "missing size/sha256 fingerprint";
    } else {
      row.ok = true;
      row.size_bytes = asset.size_bytes;
      row.sha256 = asset.sha256;
    }
    rows.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < DEMO_LANGUAGES.size(); ++i) {
    const std::string code(DEMO_LANGUAGES[i]);
    if (std::find(named.begin(), named.end(), code) != named.end()) continue;
    BuiltinAssetCheck row;
    row.language = code;
    row.filename = std::string(PLAYER_BUILTIN_DEMO_ASSETS[i]);
    row.error = "missing";
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The template, when it is a canonical document of the demo clip; otherwise the result says why.
std::optional<MediaClip> load_demo_template(const fs::path& template_path,
                                            const core::Logger& logger, DemoSeedResult& result) {
  // Only CmsSchemaError is caught here; any other exception reaches seed_demo_if_needed's catch
  // and becomes status "error".
  MediaClip demo;
  try {
    demo = content::load_media(template_path);
  } catch (const content::CmsSchemaError& e) {
    result.status = "template_invalid";
    result.error = e.what();
    logger.warning("Demo seed: template " + template_path.string() +
                   " is not a valid canonical .ovm: " + e.what());
    return std::nullopt;
  }
  // A wrong id is not logged here; run logs it through the "template_invalid" status.
  if (demo.clip_id != DEMO_CLIP_ID) {
    result.status = "template_invalid";
    result.error = "clip_id '" + demo.clip_id + "' != '" + std::string(DEMO_CLIP_ID) + "'";
    return std::nullopt;
  }
  return demo;
}

// True when every language of the template is one of the Player's built-in demo assets.
bool template_media_builtin(const MediaClip& demo, const core::Logger& logger,
                            DemoSeedResult& result) {
  // The rows are kept in the result even on failure, so the report shows which asset failed. The
  // failures text joins entries as "<filename>: <error>" separated by "; ".
  const auto rows = verify_builtin_assets(demo);
  result.media = rows;
  std::string failures;
  for (const auto& row : rows) {
    if (row.ok) continue;
    if (!failures.empty()) failures += "; ";
    failures += row.filename + ": " + row.error.value_or("");
  }
  if (!rows.empty() && failures.empty()) return true;
  result.status = "payload_invalid";
  logger.warning(
      "Demo seed: template languages are not the Player's built-in demo set, not seeding: " +
      failures);
  return false;
}

// A missing reference video does not stop the seeding; the preview is just unavailable.
bool reference_video_present(const MediaClip& demo, const fs::path& reference_clips_dir,
                             const core::Logger& logger) {
  // A template without reference media needs no video and counts as present.
  if (!demo.reference_media) return true;
  const auto base = reference_base_name(demo.reference_media->filename);
  const bool present = base && is_file_quiet(reference_clips_dir / *base);
  if (!present)
    logger.warning(
        "Demo seed: reference video missing from reference_clips (clip still seeded; preview "
        "unavailable)");
  return present;
}

// Dereferences every row's sha256. This is only reached after template_media_builtin passed, so
// each row is ok and carries one.
void write_seed_marker(const fs::path& marker_path, std::int64_t number,
                       const std::vector<BuiltinAssetCheck>& rows, std::string_view studio_version,
                       std::chrono::system_clock::time_point now) {
  json media = json::array();
  for (const auto& row : rows)
    media.push_back(
        {{"filename", row.filename}, {"sha256", *row.sha256}, {"player_builtin", true}});
  const json marker = {{"clip_id", std::string(DEMO_CLIP_ID)},
                       {"clip_number", number},
                       {"seeded_at_utc", utc_text(now)},
                       {"studio_version", std::string(studio_version)},
                       {"media", std::move(media)}};
  content::atomic_write_text(marker_path, content::dumps_canonical(marker));
}

// A fresh result drops partial fields such as media or reference_present gathered before the
// exception.
DemoSeedResult failed_seed(const std::string& error, const std::string& why,
                           const core::Logger& logger) {
  DemoSeedResult failed;
  failed.status = "error";
  failed.error = error;
  logger.warning("Demo seed: unexpected error, not seeding: " + why);
  return failed;
}

}  // namespace

// The checks run in a fixed order. An existing clip file wins over the marker, so a user-deleted
// demo with a valid marker is not seeded again.
DemoSeedResult seed_demo_if_needed(const fs::path& payload_dir, const fs::path& clips_dir,
                                   const fs::path& reference_clips_dir, const fs::path& marker_path,
                                   const NextClipNumber& next_clip_number,
                                   const PersistClipNumberCounter& persist_clip_number_counter,
                                   const ScanLibrary& scan_library, std::string_view studio_version,
                                   const core::Logger& logger,
                                   std::chrono::system_clock::time_point now) {
  DemoSeedResult result;
  try {
    const fs::path clip_path = clips_dir / std::string(DEMO_TEMPLATE_NAME);
    if (exists_quiet(clip_path)) {
      result.status = "present";
      return result;
    }
    if (marker_names_demo(marker_path)) {
      result.status = "already_seeded";
      return result;
    }
    const fs::path template_path = payload_dir / std::string(DEMO_TEMPLATE_NAME);
    if (!is_file_quiet(template_path)) {
      result.status = "no_payload";
      return result;
    }
    const std::optional<MediaClip> demo = load_demo_template(template_path, logger, result);
    if (!demo || !template_media_builtin(*demo, logger, result)) return result;
    result.reference_present = reference_video_present(*demo, reference_clips_dir, logger);

    // The number is set in the dict form and parsed back through media_from_dict, so the numbered
    // clip passes the same validation as any loaded document.
    json document = content::media_to_dict(*demo);
    // With run's callbacks, the number is the largest of the stored counter, the highest existing
    // number plus 1, and 1. For example, a counter of 5 and clips up to #6 give 7, and 8 is stored
    // after saving.
    const std::int64_t number = next_clip_number(scan_library());
    document["clip_number"] = number;
    const MediaClip clip = content::media_from_dict(document);
    fs::create_directories(clips_dir);
    // Checked again right before writing: the demo file is never replaced.
    if (exists_quiet(clip_path)) {
      result = DemoSeedResult{};
      result.status = "present";
      return result;
    }
    // The order is clip, counter, marker. If saving throws, neither the counter nor the marker
    // changes and the status is "error"; a run after that retries.
    content::save_media(clip_path, clip);
    persist_clip_number_counter(number + 1);
    write_seed_marker(marker_path, number, *result.media, studio_version, now);

    result.status = "seeded";
    result.clip_number = number;
    result.path = clip_path.string();
    logger.info("Demo seed: seeded canonical Intro demo as clip #" + std::to_string(number) + " (" +
                std::string(DEMO_TEMPLATE_NAME) +
                "); playable media is built into the Player, nothing copied");
    return result;
  } catch (const std::exception& e) {
    // The error text is "<kind>: <message>", for example "MalformedDataError: ...".
    return failed_seed(error_kind(e) + ": " + e.what(), e.what(), logger);
  } catch (...) {
    return failed_seed("Error: unknown failure", "unknown failure", logger);
  }
}

void install_demo_payload(const fs::path& program_demo_dir, const fs::path& data_demo_dir,
                          const fs::path& reference_clips_dir) {
  const fs::path source_template = program_demo_dir / std::string(DEMO_TEMPLATE_NAME);
  const fs::path target_template = data_demo_dir / std::string(DEMO_TEMPLATE_NAME);
  // Nothing is done once the data folder holds the template, so a reference video removed later is
  // not restored.
  if (!is_file_quiet(source_template) || exists_quiet(target_template)) return;
  fs::create_directories(reference_clips_dir);
  const fs::path source_video = program_demo_dir / std::string(DEMO_REFERENCE_FILENAME);
  const fs::path target_video = reference_clips_dir / std::string(DEMO_REFERENCE_FILENAME);
  // skip_existing keeps a file that appears between the check and the copy from being overwritten.
  if (is_file_quiet(source_video) && !exists_quiet(target_video))
    fs::copy_file(source_video, target_video, fs::copy_options::skip_existing);
  // The template last: its presence means the payload is installed.
  fs::create_directories(data_demo_dir);
  fs::copy_file(source_template, target_template, fs::copy_options::skip_existing);
}

DemoSeeding::DemoSeeding(core::Paths paths, ClipLibrary library, std::string studio_version)
    : paths_(std::move(paths)), library_(std::move(library)), version_(std::move(studio_version)) {}

// Joining here keeps the thread from outliving paths_ and library_, which run reads through this.
DemoSeeding::~DemoSeeding() {
  join();
}

void DemoSeeding::start() {
  // While a started thread is not yet joined, another call does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void DemoSeeding::join() {
  if (thread_.joinable()) thread_.join();
}

void DemoSeeding::run() const {
  const core::Paths& paths = paths_;
  const ClipLibrary& library = library_;
  const std::string& version = version_;
  platform::set_current_thread_name("olvanta-demo-seed");
  const core::Logger logger("olvanta.demo_seed");
  DemoSeedResult result;
  // An install failure is only logged; seeding still runs and may then report "no_payload".
  try {
    install_demo_payload(paths.base_dir / "demo", paths.demo_dir(), paths.reference_clips_dir());
  } catch (const std::exception& e) {
    logger.warning(std::string("Demo seed: could not install the demo payload: ") + e.what());
  }
  {
    // The lock is held from the scan through the saves to the counter store, so a concurrent
    // creation cannot take the same number. Install runs outside it, and the block's end releases
    // it before logging.
    auto guard = library.lock();
    result = seed_demo_if_needed(
        paths.demo_dir(), library.clips_dir, paths.reference_clips_dir(),
        paths.config_dir() / std::string(DEMO_SEED_MARKER_FILE),
        [&](std::span<const MediaClip> clips) {
          return next_clip_number(library.counter_path, clips);
        },
        [&](std::int64_t next) { store_clip_number_counter(library.counter_path, next); },
        [&] { return scan_media_library(library.clips_dir); }, version, logger);
  }
  static const std::array<std::string_view, 4> QUIET = {"present", "already_seeded", "no_payload",
                                                        "seeded"};
  // Normal outcomes log at info; "template_invalid", "payload_invalid" and "error" log as warnings
  // with their error text.
  if (std::find(QUIET.begin(), QUIET.end(), result.status) != QUIET.end())
    logger.info("Demo seed status: " + result.status);
  else
    logger.warning("Demo seed status: " + result.status + " (" + result.error.value_or("") + ")");
}

}  // namespace olv::library
