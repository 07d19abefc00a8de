// The sync endpoints and the version-bound asset URLs, as thin adapters over the sync service.
#include "sync/sync_routes.hpp"

#include "core/clock.hpp"
#include "headsets/headset_manager.hpp"
#include "sync/asset_serving.hpp"

namespace olv::sync {

void register_sync_routes(http::Router& r, SyncService& service) {
  SyncService* s = &service;
  static const http::Model IDS_MODEL = {{"headset_ids", http::FieldType::Array}};
  static const http::Model START_MODEL = {
      {"headset_ids", http::FieldType::Array},
      {"acknowledge_warnings", http::FieldType::Boolean, false, false, false}};

  AssetServing serving;
  serving.clips_dir = service.deps().paths.clips_dir();
  serving.loop = &service.deps().loop;
  serving.verifier = &service.media_verifier();
  serving.ledger = &service.coordinator();
  serving.peer_address = [&headsets = service.deps().headsets](const std::string& headset_id) {
    return headsets.peer_address(headset_id);
  };
  serving.clock = core::wall_seconds;
  register_sync_asset_routes(r, std::move(serving));

  r.post("/sync/preview", [s](http::Request& req) {
    const json body = http::validate_model(req, IDS_MODEL);
    return http::Response::text(
        s->preview(requested_headsets(body["headset_ids"]), core::wall_seconds()),
        "application/json");
  });
  r.post("/sync/readiness", [s](http::Request& req) {
    const json body = http::validate_model(req, IDS_MODEL);
    return http::Response::json(
        s->readiness(requested_headsets(body["headset_ids"]), core::wall_seconds()));
  });
  r.post("/sync/start", [s](http::Request& req) {
    const json body = http::validate_model(req, START_MODEL);
    return http::Response::json(s->start(requested_headsets(body["headset_ids"]),
                                         body["acknowledge_warnings"].get<bool>(),
                                         core::wall_seconds()));
  });
  // Before /sync/runs/{run_id}, which would otherwise take the path.
  r.get("/sync/runs/active",
        [s](http::Request&) { return http::Response::json(s->active_run(core::wall_seconds())); });
  r.post("/sync/runs/{run_id}/cancel", [s](http::Request& req) {
    return http::Response::json(s->cancel(req.param("run_id"), core::wall_seconds()));
  });
  r.get("/sync/runs/{run_id}", [s](http::Request& req) {
    return http::Response::json(s->run_status(req.param("run_id"), core::wall_seconds()));
  });
}

}  // namespace olv::sync
