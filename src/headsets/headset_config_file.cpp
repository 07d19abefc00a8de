/*
 * Reads and writes the headset configuration JSON. It holds a 'headsets' map from id to label and
 * language, a 'profiles' map of saved assignments and an optional 'default_language'. Every
 * operation loads the whole document afresh, treating a missing file as empty, and every change is
 * written back whole by save_headset_config. Changing operations hold the guard from locks_ across
 * load, change and save. Ordered JSON keeps keys in their written order, so a save does not
 * reshuffle the file.
 */
#include "headsets/headset_config_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "core/logging.hpp"
#include "core/save_error.hpp"
#include "text/json_input.hpp"

namespace olv::headsets {

namespace fs = std::filesystem;
using content::MalformedDataError;
using ojson = nlohmann::ordered_json;

namespace {

std::string text_or_empty(const ojson& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  // Missing keys, non-string values and non-object entries all read as empty.
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

SavedHeadset saved_from(const ojson& entry) {
  return {text_or_empty(entry, "label"), text_or_empty(entry, "language")};
}

ojson& headsets_of(ojson& doc) {
  auto it = doc.find("headsets");
  if (it == doc.end() || !it->is_object())
    throw MalformedDataError("headset configuration must hold a 'headsets' object");
  return *it;
}

// The profiles object; created when missing if asked, else nullptr when missing.
ojson* profiles_of(ojson& doc, bool create) {
  auto it = doc.find("profiles");
  if (it == doc.end()) {
    if (!create) return nullptr;
    it = doc.emplace("profiles", ojson::object()).first;
  }
  if (!it->is_object())
    throw MalformedDataError("headset configuration: 'profiles' must be an object");
  return &*it;
}

// Sets the entry's label and language, creating it when missing; other keys of an existing entry
// stay as they are.
void put_entry(ojson& headsets, const std::string& headset_id, const SavedHeadset& saved) {
  ojson& entry = headsets[headset_id];
  // operator[] inserts null for a new id. Replacing any non-object with an empty object lets the
  // two assignments below succeed.
  if (!entry.is_object()) entry = ojson::object();
  entry["label"] = saved.label;
  entry["language"] = saved.language;
}

}  // namespace

std::string headset_label(std::string_view live_label, std::string_view saved_label,
                          std::string_view headset_id) {
  // Live label first, then saved label, then the bare id. Empty live and saved labels give the id
  // itself.
  if (!live_label.empty()) return std::string(live_label);
  if (!saved_label.empty()) return std::string(saved_label);
  return std::string(headset_id);
}

std::string first_free_headset_label(const std::set<std::string>& labels) {
  for (std::size_t n = 1;; ++n) {
    std::string label = "Headset #" + std::to_string(n);
    // The lowest unused number: with "Headset #1" and "Headset #3" taken, the result is "Headset
    // #2".
    if (!labels.contains(label)) return label;
  }
}

ojson read_ordered_document(const fs::path& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MalformedDataError("could not read " + path.string());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ojson doc;
  try {
    doc = text::parse_json_input<ojson>(text);
  } catch (const ojson::parse_error& e) {
    // Parse errors are rethrown as MalformedDataError naming the file, so callers see one error
    // type for unreadable, invalid or non-object content.
    throw MalformedDataError(path.string() + " is not valid JSON: " + e.what());
  }
  if (!doc.is_object()) throw MalformedDataError(path.string() + " must contain a JSON object");
  return doc;
}

ojson load_headset_config(const fs::path& path) {
  std::error_code ec;
  // fs::exists with an error code also returns false when the check itself fails, which is treated
  // as a missing file.
  if (!fs::exists(path, ec))
    return ojson{{"headsets", ojson::object()}, {"profiles", ojson::object()}};
  ojson doc = read_ordered_document(path);
  headsets_of(doc);
  return doc;
}

void save_headset_config(const fs::path& path, const ojson& doc) {
  core::saving("the headset configuration", [&] {
    fs::create_directories(path.parent_path());
    // The replace handler writes invalid UTF-8 as replacement characters instead of throwing
    // during dump. false keeps non-ASCII text unescaped. saving turns a system_error from either
    // call into a SaveError.
    content::atomic_write_text(path,
                               doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n");
  });
}

HeadsetConfigFile::HeadsetConfigFile(fs::path config_path, content::DocumentLocks& locks)
    : config_path_(std::move(config_path)), locks_(locks) {}

HeadsetRegistration HeadsetConfigFile::register_headset(const std::string& headset_id) {
  auto guard = locks_.lock(config_path_);
  ojson doc = load_headset_config(config_path_);
  ojson& headsets = headsets_of(doc);
  // A known id is returned as is, and nothing is written.
  if (auto it = headsets.find(headset_id); it != headsets.end()) return {saved_from(*it), false};
  std::set<std::string> labels;
  // The labels of all entries, including empty ones, feed the free-label search.
  for (const auto& [id, entry] : headsets.items()) labels.insert(text_or_empty(entry, "label"));
  std::string language = "EN";
  // default_language counts only as a non-empty string; otherwise a new headset gets "EN".
  if (auto d = doc.find("default_language");
      d != doc.end() && d->is_string() && !d->get<std::string>().empty())
    language = d->get<std::string>();
  SavedHeadset saved{first_free_headset_label(labels), language};
  headsets[headset_id] = ojson{{"label", saved.label}, {"language", saved.language}};
  save_headset_config(config_path_, doc);
  return {saved, true};
}

std::optional<SavedHeadset> HeadsetConfigFile::migrate_headset(const std::string& old_id,
                                                               const std::string& new_id) {
  auto guard = locks_.lock(config_path_);
  ojson doc = load_headset_config(config_path_);
  ojson& headsets = headsets_of(doc);
  // Equal ids or an unknown old id change and save nothing; the lookup below still reports
  // new_id's entry.
  if (old_id != new_id && headsets.contains(old_id)) {
    // When both ids have entries, the new one is kept and the old one is simply erased.
    if (!headsets.contains(new_id)) headsets[new_id] = headsets[old_id];
    headsets.erase(old_id);
    save_headset_config(config_path_, doc);
  }
  if (auto it = headsets.find(new_id); it != headsets.end()) return saved_from(*it);
  return std::nullopt;
}

ojson HeadsetConfigFile::document() const {
  return load_headset_config(config_path_);
}

std::map<std::string, nlohmann::json> HeadsetConfigFile::saved_languages() const {
  std::map<std::string, nlohmann::json> out;
  const ojson doc = document();
  auto headsets = doc.find("headsets");
  // Entries that are not objects, or whose language is not a string, are left out of the map.
  if (headsets == doc.end() || !headsets->is_object()) return out;
  for (auto it = headsets->begin(); it != headsets->end(); ++it) {
    if (!it.value().is_object()) continue;
    auto language = it.value().find("language");
    if (language != it.value().end() && language->is_string())
      out[it.key()] = language->get<std::string>();
  }
  return out;
}

std::optional<SavedHeadset> HeadsetConfigFile::saved_headset(const std::string& headset_id) const {
  ojson doc = load_headset_config(config_path_);
  ojson& headsets = headsets_of(doc);
  if (auto it = headsets.find(headset_id); it != headsets.end()) return saved_from(*it);
  return std::nullopt;
}

SavedHeadset HeadsetConfigFile::set_headset(const std::string& headset_id, const std::string& label,
                                            const std::string& language) {
  auto guard = locks_.lock(config_path_);
  ojson doc = load_headset_config(config_path_);
  // An empty label is saved as the headset id itself.
  SavedHeadset saved{label.empty() ? headset_id : label, language};
  put_entry(headsets_of(doc), headset_id, saved);
  save_headset_config(config_path_, doc);
  return saved;
}

void HeadsetConfigFile::save_profile(const std::string& name, const ojson& assignments) {
  auto guard = locks_.lock(config_path_);
  ojson doc = load_headset_config(config_path_);
  (*profiles_of(doc, true))[name] = assignments;
  save_headset_config(config_path_, doc);
}

std::optional<std::vector<std::pair<std::string, SavedHeadset>>> HeadsetConfigFile::apply_profile(
    const std::string& name) {
  auto guard = locks_.lock(config_path_);
  ojson doc = load_headset_config(config_path_);
  ojson& headsets = headsets_of(doc);
  ojson* profiles = profiles_of(doc, false);
  if (!profiles) return std::nullopt;
  auto profile = profiles->find(name);
  // A missing 'profiles', an unknown name, a non-object or an empty profile returns nullopt
  // without writing.
  if (profile == profiles->end() || !profile->is_object() || profile->empty()) return std::nullopt;
  std::vector<std::pair<std::string, SavedHeadset>> applied;
  for (const auto& [headset_id, wanted] : profile->items()) {
    // Each listed headset starts from its id as label and "EN", and only string fields of the
    // profile replace them. Other keys of an existing entry survive through put_entry.
    SavedHeadset saved{headset_id, "EN"};
    if (wanted.is_object()) {
      if (auto l = wanted.find("label"); l != wanted.end() && l->is_string())
        saved.label = l->get<std::string>();
      if (auto g = wanted.find("language"); g != wanted.end() && g->is_string())
        saved.language = g->get<std::string>();
    }
    put_entry(headsets, headset_id, saved);
    applied.emplace_back(headset_id, std::move(saved));
  }
  save_headset_config(config_path_, doc);
  return applied;
}

bool HeadsetConfigFile::delete_profile(const std::string& name) {
  auto guard = locks_.lock(config_path_);
  ojson doc = load_headset_config(config_path_);
  ojson* profiles = profiles_of(doc, false);
  // Returns false when there is nothing to delete, and the file is left untouched.
  if (!profiles || !profiles->contains(name)) return false;
  profiles->erase(name);
  save_headset_config(config_path_, doc);
  return true;
}

}  // namespace olv::headsets
