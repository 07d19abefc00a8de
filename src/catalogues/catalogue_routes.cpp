// Each handler runs on the worker pool and only translates between the request and the service.
#include "catalogues/catalogue_routes.hpp"

#include <chrono>

namespace olv::catalogues {

namespace {

using http::FieldType;
using http::Request;
using http::Response;

// Only name is required; clips may be left out and then reaches the service as an empty object.
const http::Model CREATE_MODEL = {
    {"name", FieldType::String},
    {"clips", FieldType::Object, false, false, json::object()},
};
// Name and clips may each be left out or sent as null, and the service then leaves that part of
// the catalogue as it was; cleanup falls back to keep.
const http::Model SAVE_MODEL = {
    {"name", FieldType::String, false, true, nullptr},
    {"clips", FieldType::Object, false, true, nullptr},
    {"cleanup", FieldType::String, false, false, "keep"},
};
// The service reads headset_ids only for unassign and clips only for edit, where an absent or null
// clips previews an empty selection.
const http::Model IMPACT_MODEL = {
    {"operation", FieldType::String},
    {"headset_ids", FieldType::Array, false, false, json::array()},
    {"clips", FieldType::Object, false, true, nullptr},
};
const http::Model SUMMARY_MODEL = {
    {"headset_ids", FieldType::Array},
};
// An empty headset_ids array passes the model but is refused by the service; add and remove
// default to empty lists.
const http::Model ASSIGNMENTS_MODEL = {
    {"headset_ids", FieldType::Array},
    {"add", FieldType::Array, false, false, json::array()},
    {"remove", FieldType::Array, false, false, json::array()},
    {"cleanup", FieldType::String, false, false, "keep"},
};

// The model checks arrays; their items must be strings as well.
json validated(const Request& request, const http::Model& model,
               std::initializer_list<const char*> string_arrays) {
  // Item types are checked only after the model accepts the body, and every bad item is gathered
  // before one error is thrown: headset_ids ["a", 3, 4] yields two errors, at body.headset_ids.1
  // and body.headset_ids.2.
  json body = http::validate_model(request, model);
  json errors = json::array();
  for (const char* field : string_arrays) {
    const json& items = body[field];
    if (!items.is_array()) continue;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_string())
        errors.push_back({{"loc", {"body", field, i}},
                          {"msg", "str type expected"},
                          {"type", "type_error.str"}});
    }
  }
  if (!errors.empty()) throw http::RequestValidationError(std::move(errors));
  return body;
}

}  // namespace

void register_catalogue_routes(http::Router& r, CatalogueService& service) {
  // Handlers keep a bare pointer, so the service must outlive the router.
  CatalogueService* s = &service;

  r.get("/catalogues", [s](Request&) { return Response::json(s->list_catalogues()); });
  // Registered before /catalogues/{catalogue_id}, which would otherwise take the path.
  r.get("/catalogues/library-clips",
        [s](Request&) { return Response::json(s->list_library_clips()); });
  r.post("/catalogues", [s](Request& req) {
    // Creation answers 201 with the new catalogue's detail.
    return Response::json(s->create_catalogue(validated(req, CREATE_MODEL, {})), 201);
  });
  r.get("/catalogues/{catalogue_id}",
        [s](Request& req) { return Response::json(s->catalogue(req.param("catalogue_id"))); });
  r.post("/catalogues/{catalogue_id}/save", [s](Request& req) {
    return Response::json(
        s->save_catalogue(req.param("catalogue_id"), validated(req, SAVE_MODEL, {})));
  });
  r.post("/catalogues/{catalogue_id}/removal-impact", [s](Request& req) {
    return Response::json(s->removal_impact(req.param("catalogue_id"),
                                            validated(req, IMPACT_MODEL, {"headset_ids"})));
  });
  r.del("/catalogues/{catalogue_id}", [s](Request& req) {
    // Cleanup comes from the query string here, not the body; any value other than keep or remove
    // is refused by the service.
    return Response::json(s->delete_catalogue(req.param("catalogue_id"),
                                              req.query_param("cleanup").value_or("keep")));
  });

  r.post("/headsets/assignment-summary", [s](Request& req) {
    // The string check above means the conversion to a vector of strings cannot meet a non-string
    // item.
    json body = validated(req, SUMMARY_MODEL, {"headset_ids"});
    return Response::json(
        s->assignment_summary(body["headset_ids"].get<std::vector<std::string>>()));
  });
  r.post("/headsets/assignments", [s](Request& req) {
    return Response::json(
        s->update_assignments(validated(req, ASSIGNMENTS_MODEL, {"headset_ids", "add", "remove"})));
  });
  // ?view=summary: one row per headset without asset rows; the detail endpoint has the rest.
  r.get("/headsets/overview", [s](Request& req) {
    // Any other view value, or none, gives the full rows.
    const bool summary = req.query_param("view") == "summary";
    auto read = s->overview_answer(
        summary, [&req](const std::string& etag) { return http::if_none_match(req, etag); });
    // A null answer means the client's If-None-Match already holds the current tag, so a 304 is
    // sent with that tag and no body is built.
    if (!read.answer) return Response::not_modified(read.etag);
    return Response::kept_answer(std::move(read.answer));
  });
  r.get("/headsets/{headset_id}/detail",
        [s](Request& req) { return Response::json(s->headset_detail(req.param("headset_id"))); });
  r.del("/headsets/{headset_id}/cleanup-intents", [s](Request& req) {
    return Response::json(s->clear_cleanup_intents(req.param("headset_id")));
  });
}

}  // namespace olv::catalogues
