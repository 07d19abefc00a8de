#include "headsets/headset_routes.hpp"

#include "headsets/headset_manager.hpp"

namespace olv::headsets {

namespace {

const http::Model COMMAND_MODEL = {
    {"command", http::FieldType::String},
    {"filename", http::FieldType::String, false, false, ""},
    {"timecode", http::FieldType::Number, false, false, 0.0},
    {"projection", http::FieldType::String, false, false, "180sbs"},
    {"volume", http::FieldType::Number, false, false, 1.0},
    {"headset_id", http::FieldType::String, false, false, "all"},
};

}  // namespace

void register_headset_routes(http::Router& r, HeadsetManager& headsets) {
  r.websocket("/ws/headset/{headset_id}", headsets.handlers());

  // At a large venue the answer is tens of megabytes, nearly all of it inventories: written as
  // text, each inventory's text kept until the headset reports another.
  // ?view=summary: each inventory replaced by its asset count, what the pages' rows show.
  r.get("/headsets/status", [&headsets](http::Request& req) {
    const bool summary = req.query_param("view") == "summary";
    if (const std::string etag = headsets.status_etag(summary); http::if_none_match(req, etag))
      return http::Response::not_modified(etag);
    return http::Response::kept_answer(headsets.status_answer(summary));
  });

  // Sends belong on the loop; they only queue frames, so the handler never waits.
  r.post("/headset/command",
         [&headsets](http::Request& req) {
           json body = http::validate_model(req, COMMAND_MODEL);
           Command command{{"command", body["command"]},
                           {"filename", body["filename"]},
                           {"timecode", body["timecode"]},
                           {"projection", body["projection"]},
                           {"volume", body["volume"]}};
           const std::string target = body["headset_id"].get<std::string>();
           if (target == "all")
             return http::Response::json(
                 {{"ok", true}, {"results", results_json(headsets.broadcast(command))}});
           return http::Response::json({{"ok", headsets.send_command(target, command)}});
         },
         {.exec = http::Exec::Loop});
}

void request_headset_logs(HeadsetManager& headsets) {
  headsets.broadcast(Command{{"command", "send_log"},
                             {"filename", nullptr},
                             {"timecode", nullptr},
                             {"projection", "180sbs"},
                             {"volume", nullptr}});
}

}  // namespace olv::headsets
