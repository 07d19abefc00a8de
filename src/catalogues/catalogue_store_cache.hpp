// catalogues.json as last loaded, kept between the frequent reads of the headset overview and
// the sync preview.  Every read still reads the document's bytes (it is small); only when they
// differ from the last read's is the store parsed again, so any writer, in this process or
// outside it, is seen by the next read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalogues/cms_catalogues.hpp"

namespace olv::catalogues {

struct StoreSnapshot {
  std::shared_ptr<const CatalogueStore> store;
  // Equal numbers mean equal stores.
  std::uint64_t version = 0;
  // The store with its cleanup intents revalidated, as the sync endpoints see it (the same
  // object and number when revalidation drops nothing).
  std::shared_ptr<const CatalogueStore> revalidated;
  std::uint64_t revalidated_version = 0;
  // Per catalogue id, a number that stays the same across store versions while the catalogue
  // (name and selection) does.
  std::shared_ptr<const std::map<std::string, std::uint64_t>> catalogue_versions;
};

class CatalogueStoreCache {
 public:
  explicit CatalogueStoreCache(std::filesystem::path store_path);
  CatalogueStoreCache(const CatalogueStoreCache&) = delete;
  CatalogueStoreCache& operator=(const CatalogueStoreCache&) = delete;

  // Any thread.  A document that does not load throws core::UnavailableError "Catalogue store is
  // unreadable: {e}", as every endpoint that loads the store answers it; nothing is kept then.
  StoreSnapshot load();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::optional<std::string> bytes_;  // nothing: there was no file
  StoreSnapshot last_;
  std::uint64_t next_version_ = 1;
};

}  // namespace olv::catalogues
