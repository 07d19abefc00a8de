// The sync endpoints and the version-bound asset URLs, as thin adapters over the sync service.
#include "sync/sync_routes.hpp"

#include "core/clock.hpp"
#include "headsets/headset_manager.hpp"
#include "sync/asset_serving.hpp"

namespace olv::sync {

namespace {

const char* const ASSET_ROW_LISTS[] = {"to_add",      "to_update",          "current",
                                       "unavailable", "no_longer_required", "pending_removal",
                                       "builtin"};

bool summary_asked(const http::Request& req) { return req.query_param("view") == "summary"; }

// A job's progress without its per-asset delivery list.
void slim_progress(json& progress) {
  if (!progress.is_object()) return;
  if (auto d = progress.find("delivery"); d != progress.end() && d->is_object()) d->erase("assets");
}

// A readiness entry as a page's row shows it: the reconciliation's figures without its asset
// rows, and the plan as counts.
void slim_readiness_entry(json& entry) {
  if (auto r = entry.find("reconciliation"); r != entry.end() && r->is_object())
    for (const char* list : ASSET_ROW_LISTS) r->erase(list);
  if (auto p = entry.find("plan"); p != entry.end() && p->is_object()) {
    std::size_t adds = 0, updates = 0;
    for (const auto& a : p->value("assets", json::array()))
      (a.value("action", "") == "update" ? updates : adds) += 1;
    *p = {{"adds", adds},
          {"updates", updates},
          {"removals", p->value("remove", json::array()).size()},
          {"skipped", p->value("skipped", json::array()).size()},
          {"bytes_to_transfer", p->value("bytes_to_transfer", json(0))},
          {"bytes_to_free", p->value("bytes_to_free", json(0))}};
  }
  if (auto s = entry.find("sync"); s != entry.end()) slim_progress(*s);
}

// Built afresh on every read: the tag is a digest of the text, which a page holding the same
// answer gets back as 304.
http::Response with_body_etag(http::Response r) {
  const std::string etag = http::weak_etag_of(r.body);
  r.headers.set("ETag", etag);
  r.headers.set("Cache-Control", "no-cache");
  return r;
}

}  // namespace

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
  // ?view=summary: each headset's figures and plan counts without asset rows.
  r.post("/sync/readiness", [s](http::Request& req) {
    const json body = http::validate_model(req, IDS_MODEL);
    json answer = s->readiness(requested_headsets(body["headset_ids"]), core::wall_seconds());
    if (summary_asked(req) && answer.contains("headsets") && answer["headsets"].is_array())
      for (auto& entry : answer["headsets"]) slim_readiness_entry(entry);
    return with_body_etag(http::Response::json(answer));
  });
  r.post("/sync/start", [s](http::Request& req) {
    const json body = http::validate_model(req, START_MODEL);
    return http::Response::json(s->start(requested_headsets(body["headset_ids"]),
                                         body["acknowledge_warnings"].get<bool>(),
                                         core::wall_seconds()));
  });
  // Before /sync/runs/{run_id}, which would otherwise take the path.
  r.get("/sync/runs/active", [s](http::Request&) {
    return with_body_etag(http::Response::json(s->active_run(core::wall_seconds())));
  });
  r.post("/sync/runs/{run_id}/cancel", [s](http::Request& req) {
    return http::Response::json(s->cancel(req.param("run_id"), core::wall_seconds()));
  });
  // ?view=summary: each job's progress without its per-asset delivery list.
  r.get("/sync/runs/{run_id}", [s](http::Request& req) {
    json answer = s->run_status(req.param("run_id"), core::wall_seconds());
    if (summary_asked(req) && answer.contains("headsets") && answer["headsets"].is_object())
      for (auto& [id, progress] : answer["headsets"].items()) slim_progress(progress);
    return with_body_etag(http::Response::json(answer));
  });
}

}  // namespace olv::sync
