/*
 * Reads catalogues.json on every call under one mutex, parsing it again only when its bytes differ
 * from the last successful read, and otherwise returning the previous snapshot unchanged. Each
 * parse draws numbers from one counter for the store, for every catalogue and, when revalidation
 * drops something, for the revalidated store. A catalogue equal to its previous snapshot's keeps
 * its old number. A failed read or parse throws before any state changes.
 */
#include "catalogues/catalogue_store_cache.hpp"

#include "catalogues/reconciliation.hpp"
#include "content/document_bytes.hpp"
#include "core/errors.hpp"

namespace olv::catalogues {

namespace fs = std::filesystem;

CatalogueStoreCache::CatalogueStoreCache(fs::path store_path) : path_(std::move(store_path)) {}

StoreSnapshot CatalogueStoreCache::load() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> bytes;
  std::shared_ptr<CatalogueStore> store;
  try {
    // As load_catalogue_store: a missing file is an empty store.
    std::error_code ec;
    if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found)
      bytes = content::read_document_bytes(path_);
    // Two reads that both found no file (two empty optionals) also count as unchanged.
    if (loaded_ && bytes == bytes_) return last_;
    store = std::make_shared<CatalogueStore>(
        bytes ? store_from_dict(content::parse_json_document(*bytes, path_.string()))
              : CatalogueStore{});
  } catch (const std::exception& e) {
    throw core::UnavailableError(std::string("Catalogue store is unreadable: ") + e.what());
  }

  auto versions = std::make_shared<std::map<std::string, std::uint64_t>>();
  for (const auto& [id, catalogue] : store->catalogues) {
    std::uint64_t version = 0;
    // Numbers start at 1, so 0 here means a catalogue id new to the store or one whose name or
    // selection changed; either takes a fresh number.
    if (loaded_) {
      auto before = last_.store->catalogues.find(id);
      if (before != last_.store->catalogues.end() && before->second == catalogue)
        version = last_.catalogue_versions->at(id);
    }
    (*versions)[id] = version ? version : next_version_++;
  }

  StoreSnapshot next;
  next.version = next_version_++;
  // Revalidation runs on a copy so that store stays exactly as parsed.
  auto revalidated = std::make_shared<CatalogueStore>(*store);
  // Revalidation reads the assignments only; the library is not consulted.
  if (revalidate_cleanup_intents(*revalidated, LibraryIndex(std::vector<content::MediaClip>{}))
          .empty()) {
    next.revalidated = store;
    next.revalidated_version = next.version;
  } else {
    next.revalidated = std::move(revalidated);
    next.revalidated_version = next_version_++;
  }
  next.store = std::move(store);
  next.catalogue_versions = std::move(versions);
  last_ = std::move(next);
  bytes_ = std::move(bytes);
  loaded_ = true;
  return last_;
}

}  // namespace olv::catalogues
