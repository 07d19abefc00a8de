// HTTP adapters of the catalogue and headset-overview service.
#pragma once

#include <memory>

#include "catalogues/catalogue_service.hpp"
#include "core/paths.hpp"
#include "http/http.hpp"

namespace olv::headsets {
class HeadsetManager;
class HeadsetConfigFile;
}  // namespace olv::headsets

namespace olv::catalogues {

// The service over the application's data folder, headset registry and headset configuration.
std::unique_ptr<CatalogueService> make_catalogue_service(const core::Paths& paths,
                                                         content::DocumentLocks& locks,
                                                         headsets::HeadsetManager& headsets,
                                                         const headsets::HeadsetConfigFile& config);

// /catalogues, /catalogues/library-clips, /catalogues/{catalogue_id} (GET, DELETE),
// /catalogues/{catalogue_id}/save, /catalogues/{catalogue_id}/removal-impact,
// /headsets/assignment-summary, /headsets/assignments, /headsets/overview,
// /headsets/{headset_id}/detail and /headsets/{headset_id}/cleanup-intents.
void register_catalogue_routes(http::Router& router, CatalogueService& service);

}  // namespace olv::catalogues
