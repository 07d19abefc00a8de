// Planning cost: the headset overview and the sync preview over a large venue (by default 100
// headsets, 200 clips in 4 languages, every headset assigned all 800 assets).
//
//   planning_bench prepare DATA_DIR STORAGE_DIR HEADSETS
//       writes the clip documents and catalogues.json into DATA_DIR (a Studio data folder) and one
//       storage folder per headset under STORAGE_DIR for headset-sim --storage: 600 assets
//       current, 100 of another version, 100 missing, 20 no longer required.
//   planning_bench compute [HEADSETS] [ROUNDS]
//       the same venue in memory: times the pure work of one overview and one preview request
//       (both written as text, as the service answers them), the preview built as a JSON tree for
//       comparison, and, as the reference, the live-status answer over the same inventories.
//       One line: overview_ms=<median> preview_ms=<median> preview_tree_ms=<median>
//       status_ms=<median> ... kept_overview_ms=<median> assets=<desired per headset>; the kept
//       overview is written from state entries built beforehand, as the service keeps them.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalogues/catalogue_service.hpp"
#include "catalogues/headset_state.hpp"
#include "catalogues/headset_state_cache.hpp"
#include "content/media.hpp"
#include "library/demo_seed.hpp"
#include "sync/sync_preview.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olv;
using catalogues::AssetKey;
using nlohmann::json;

constexpr int CLIPS = 200;
const std::vector<std::string> LANGUAGES = {"DE", "EN", "ES", "FR"};

std::string clip_id(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012d", 0x10000000 + i, i);
  return text;
}

std::string headset_id(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "sim-%03d", i + 1);
  return text;
}

std::string content(int clip, const std::string& language, int version) {
  return "clip " + std::to_string(clip) + " " + language + " v" + std::to_string(version) + "\n";
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    out += two;
  }
  return out;
}

// Which version of an asset the headsets hold: 1 (current), 2 (another version) or 0 (none).
int held_version(int clip, std::size_t language) {
  const int slot = clip * 4 + static_cast<int>(language);
  if (slot % 8 == 3) return 2;
  if (slot % 8 == 6) return 0;
  return 1;
}

std::vector<content::MediaClip> make_clips() {
  std::vector<content::MediaClip> clips;
  for (int i = 0; i < CLIPS; ++i) {
    content::MediaClip clip;
    clip.clip_id = clip_id(i);
    clip.clip_number = i + 1;
    clip.display_name = "Clip " + std::to_string(i + 1);
    for (const auto& language : LANGUAGES) {
      const std::string data = content(i, language, 1);
      clip.languages.push_back({language, "/media/" + clip.clip_id + "-" + language + ".mp4",
                                clip.clip_id + "-" + language + ".mp4", data.size(),
                                sha256_hex(data)});
    }
    clips.push_back(std::move(clip));
  }
  return clips;
}

// Four catalogues of 100 clips in every language, overlapping, all assigned to every headset.
catalogues::CatalogueStore make_store(int headsets) {
  catalogues::CatalogueStore store;
  for (int c = 0; c < 4; ++c) {
    catalogues::Catalogue catalogue;
    catalogue.catalogue_id = "00000000-0000-4000-8000-00000000000" + std::to_string(c);
    catalogue.name = "Catalogue " + std::to_string(c + 1);
    for (int i = c * 50; i < c * 50 + 100; ++i) catalogue.clips[clip_id(i % CLIPS)] = LANGUAGES;
    store.catalogues[catalogue.catalogue_id] = catalogue;
  }
  for (int h = 0; h < headsets; ++h) {
    for (const auto& [id, catalogue] : store.catalogues)
      store.assignments[headset_id(h)].push_back(id);
    store.cleanup_intents[headset_id(h)] = {{clip_id(CLIPS + 1), "EN"}};
  }
  return store;
}

struct HeldFile {
  std::string clip_id;
  std::string language;
  std::string data;
};

std::vector<HeldFile> held_files() {
  std::vector<HeldFile> out;
  for (int i = 0; i < CLIPS; ++i)
    for (std::size_t l = 0; l < LANGUAGES.size(); ++l)
      if (int version = held_version(i, l); version > 0)
        out.push_back({clip_id(i), LANGUAGES[l], content(i, LANGUAGES[l], version)});
  // Media of clips that no catalogue selects any more.
  for (int i = CLIPS; i < CLIPS + 5; ++i)
    for (const auto& language : LANGUAGES)
      out.push_back({clip_id(i), language, content(i, language, 1)});
  return out;
}

int prepare(const fs::path& data_dir, const fs::path& storage_dir, int headsets) {
  fs::create_directories(data_dir / "clips");
  fs::create_directories(data_dir / "config");
  for (const auto& clip : make_clips())
    content::save_media(data_dir / "clips" / (clip.clip_id + ".ovm"), clip);
  catalogues::save_catalogue_store(data_dir / "config" / "catalogues.json", make_store(headsets));
  std::ofstream(data_dir / "config" / std::string(library::DEMO_SEED_MARKER_FILE))
      << json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump();

  // One folder of files, and one link to it per headset.
  const fs::path shared = storage_dir / "shared";
  for (const auto& file : held_files()) {
    fs::create_directories(shared / file.clip_id);
    std::ofstream(shared / file.clip_id / (file.language + ".mp4"), std::ios::binary) << file.data;
  }
  for (int h = 0; h < headsets; ++h)
    fs::create_directory_symlink(fs::absolute(shared), storage_dir / headset_id(h));
  return 0;
}

catalogues::HeadsetDirectory make_directory(int headsets) {
  catalogues::InventoryReport inventory;
  inventory.reported_at = 1000;
  inventory.updated_at = "t";
  for (const auto& file : held_files()) {
    catalogues::InventoryAsset asset{file.clip_id,           file.language,
                                     file.language + ".mp4", file.data.size(),
                                     sha256_hex(file.data),  "installed"};
    inventory.assets[catalogues::asset_key_str({file.clip_id, file.language})] = asset;
  }
  catalogues::HeadsetDirectory directory;
  for (int h = 0; h < headsets; ++h) {
    catalogues::HeadsetLive live;
    live.connected = true;
    live.battery = 80;
    live.charging = false;
    live.label = headset_id(h);
    live.inventory = std::make_shared<const catalogues::InventoryReport>(inventory);
    live.storage = catalogues::StorageReport{1000, 64000000000ull, 32000000000ull};
    directory.live[headset_id(h)] = std::move(live);
  }
  return directory;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int compute(int headsets, int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto store = make_store(headsets);
  const auto clips = make_clips();
  const auto directory = make_directory(headsets);
  auto is_builtin = [](std::string_view clip, std::string_view language, std::string_view file) {
    return library::is_player_builtin_asset(clip, language, file);
  };
  const auto url_for = [](const std::string& clip, const std::string& language,
                          const std::string& sha) {
    return "http://127.0.0.1:8765/sync/assets/" + clip + "/" + language + "/" + sha;
  };
  std::vector<double> overview_ms, preview_ms, preview_tree_ms, status_ms, state_ms, tree_ms;
  std::vector<double> kept_overview_ms;
  std::vector<std::string> ids;
  for (const auto& [id, live] : directory.live) ids.push_back(id);
  const std::set<std::string> overview_ids(ids.begin(), ids.end());
  std::size_t desired = 0;
  std::size_t checksum = 0;
  std::size_t overview_bytes = 0;
  // The bulk of each entry as the service keeps it between reads.
  std::map<std::string, std::shared_ptr<const catalogues::StateBody>> kept;
  {
    const catalogues::LibraryIndex library(clips);
    for (const auto& id : ids)
      kept[id] = catalogues::StateBody::of(
          catalogues::build_headset_state(id, directory, store, library, is_builtin));
  }
  for (int round = 0; round < rounds; ++round) {
    // Each request indexes the library afresh, as the service does.
    auto t0 = Clock::now();
    {
      const catalogues::LibraryIndex library(clips);
      const std::string text = catalogues::overview_text(overview_ids, [&](const std::string& id) {
        return catalogues::build_headset_state(id, directory, store, library, is_builtin);
      });
      checksum += text.size();
      overview_bytes = text.size();
    }
    auto t1 = Clock::now();
    {
      // The preview of every headset, written as text as the service answers it.
      const catalogues::LibraryIndex library(clips);
      const std::string text = sync::preview_text(ids, [&](const std::string& id) {
        return catalogues::build_headset_state(id, directory, store, library, is_builtin);
      });
      checksum += text.size();
    }
    auto t2 = Clock::now();
    {
      // The reference: every live record with its inventory, as the status answer carries it.
      json out = json::object();
      for (const auto& [id, live] : directory.live)
        out[id] = {{"connected", live.connected},
                   {"battery", live.battery},
                   {"label", live.label},
                   {"inventory", live.inventory->to_json()},
                   {"storage", live.storage->to_json()}};
      checksum += json{{"headsets", std::move(out)}}.dump().size();
    }
    auto t3 = Clock::now();
    {
      // The same preview built as a JSON tree and dumped, for comparison with the text form.
      const catalogues::LibraryIndex library(clips);
      const json tree = sync::preview_json(ids, [&](const std::string& id) {
        auto entry = catalogues::build_headset_state(id, directory, store, library, is_builtin);
        desired = entry.reconciliation.desired_count;
        return entry;
      });
      checksum += tree.dump().size();
    }
    auto t3b = Clock::now();
    {
      // Where the overview's time goes: the state entries alone, then their JSON trees.
      const catalogues::LibraryIndex library(clips);
      std::vector<catalogues::HeadsetStateEntry> entries;
      for (const auto& [id, live] : directory.live)
        entries.push_back(
            catalogues::build_headset_state(id, directory, store, library, is_builtin));
      auto t4 = Clock::now();
      json out = json::object();
      for (const auto& entry : entries) out[entry.headset_id] = entry.to_json();
      auto t5 = Clock::now();
      checksum += out.size();
      state_ms.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
      tree_ms.push_back(std::chrono::duration<double, std::milli>(t5 - t4).count());
    }
    auto t6 = Clock::now();
    {
      // The overview from the kept entries: heads fresh, bulk as kept.
      const std::string text = catalogues::overview_text(overview_ids, [&](const std::string& id) {
        const catalogues::HeadsetLive& live = directory.live.at(id);
        catalogues::StateEntryText entry;
        entry.headset_id = id;
        entry.label = directory.label(id);
        entry.connected = live.connected;
        entry.battery = live.battery;
        entry.charging = live.charging;
        entry.body = kept.at(id);
        return entry;
      });
      checksum += text.size();
    }
    kept_overview_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - t6).count());
    overview_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    preview_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    status_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    preview_tree_ms.push_back(std::chrono::duration<double, std::milli>(t3b - t3).count());
  }
  std::printf(
      "overview_ms=%.2f preview_ms=%.2f preview_tree_ms=%.2f status_ms=%.2f state_ms=%.2f "
      "tree_ms=%.2f kept_overview_ms=%.2f assets=%zu overview_bytes=%zu\n",
      median(overview_ms), median(preview_ms), median(preview_tree_ms), median(status_ms),
      median(state_ms), median(tree_ms), median(kept_overview_ms), desired, overview_bytes);
  if (checksum == 0) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 5) return prepare(argv[2], argv[3], std::stoi(argv[4]));
    if (mode == "compute")
      return compute(argc > 2 ? std::stoi(argv[2]) : 100, argc > 3 ? std::stoi(argv[3]) : 15);
    std::fprintf(stderr,
                 "usage: %s prepare DATA_DIR STORAGE_DIR HEADSETS | compute [HEADSETS] [ROUNDS]\n",
                 argv[0]);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "planning_bench: %s\n", error.what());
    return 1;
  }
}
