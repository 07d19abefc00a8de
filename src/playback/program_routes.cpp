// The program endpoints: thin adapters over ProgramService.
#include <cstdint>
#include <string>

#include "http/error_status.hpp"
#include "playback/program_service.hpp"

namespace olv::playback {

using http::FieldType;
using http::Request;
using http::Response;
using nlohmann::json;

namespace {

// Each request model lists the one body field its endpoint reads and that field's JSON type.
const http::Model PLAY_REQUEST = {{"clip_number", FieldType::Integer}};
const http::Model LOAD_REQUEST = {{"clip", FieldType::String}};
const http::Model SEEK_REQUEST = {{"time_s", FieldType::Number}};
const http::Model JOIN_REQUEST = {{"headset_id", FieldType::String}};

// Options for handlers that run on the event loop, alongside the coordinated seek. They are built
// once by an immediately invoked lambda.
const http::RouteOptions ON_LOOP = [] {
  http::RouteOptions options;
  options.exec = http::Exec::Loop;
  return options;
}();

std::int64_t clip_number_of(const Request& request) {
  return http::validate_model(request, PLAY_REQUEST)["clip_number"].get<std::int64_t>();
}

// A seek target: a number of seconds, at least 0.
double seek_target_of(const Request& request) {
  const double time_s = http::validate_model(request, SEEK_REQUEST)["time_s"].get<double>();
  // The check is written as a negated comparison so that NaN, which fails every comparison, is
  // rejected along with negative values.
  if (!(time_s >= 0.0)) {
    throw http::RequestValidationError(json::array({json{
        {"loc", json::array({"body", "time_s"})},
        {"msg", "ensure this value is greater than or equal to 0"},
        {"type", "value_error.number.not_ge"},
        {"ctx", json{{"limit_value", 0}}}}}));
  }
  return time_s;
}

// A refusal of the seek family: its reason and the headsets concerned beside the detail.
Response seek_refusal(const SeekRefusal& refusal) {
  // The HTTP status comes from the refusal's kind. The body names the reason code and the headsets
  // concerned, for example the players lacking seek_v2.
  return Response::json(json{{"reason", refusal.reason()},
                             {"headsets", refusal.headsets()},
                             {"detail", refusal.detail()}},
                        http::error_status(refusal.kind()));
}

Response seek_answer(ProgramService& program, double target_s) {
  try {
    return Response::json(program.seek(target_s));
  } catch (const SeekRefusal& refusal) {
    return seek_refusal(refusal);
  }
}

// The answer of an asynchronous endpoint, once the service has its outcome.
ProgramService::Answer answering(http::Responder responder) {
  // An outcome without an error is sent as its JSON body. Otherwise the error is rethrown to
  // recover its type. Seek refusals keep their structured body, other core errors map through
  // error_response, and anything else becomes a plain 500.
  return [responder](ProgramService::Outcome outcome) {
    if (!outcome.error) return responder(Response::json(outcome.body));
    try {
      std::rethrow_exception(outcome.error);
    } catch (const SeekRefusal& refusal) {
      responder(seek_refusal(refusal));
    } catch (const core::Error& error) {
      responder(http::error_response(error));
    } catch (...) {
      responder(Response::error(500, "Internal Server Error"));
    }
  };
}

}  // namespace

void register_program_routes(http::Router& router, ProgramService& program) {
  // play and toggle answer asynchronously. The service calls the responder once a start has passed
  // its worker and loop stages, which includes the buffering wait.
  router.add_async("POST", "/program/play", [&program](Request& request, http::Responder answer) {
    program.play(clip_number_of(request), answering(answer));
  });
  router.add_async("POST", "/program/toggle", [&program](Request& request, http::Responder answer) {
    program.toggle(clip_number_of(request), answering(answer));
  });
  router.add_async("POST", "/program/join", [&program](Request& request, http::Responder answer) {
    const json body = http::validate_model(request, JOIN_REQUEST);
    program.join(body["headset_id"].get<std::string>(), answering(answer));
  }, ON_LOOP);
  // Pause, stop, seek, the waiting room and status are given ON_LOOP. Load and start use the
  // router's default execution.
  router.post("/program/pause", [&program](Request&) { return Response::json(program.pause()); },
              ON_LOOP);
  router.post("/program/stop", [&program](Request&) { return Response::json(program.stop()); },
              ON_LOOP);
  router.post(
      "/program/seek",
      [&program](Request& request) { return seek_answer(program, seek_target_of(request)); },
      ON_LOOP);
  router.post("/program/waiting-room/hold",
              [&program](Request&) { return Response::json(program.hold_waiting_room()); },
              ON_LOOP);
  router.post("/program/waiting-room/resume",
              [&program](Request&) { return Response::json(program.release_waiting_room()); },
              ON_LOOP);
  // The coordinated seek lives on the loop, so the status is read there too.
  router.get("/program/status", [&program](Request&) { return Response::json(program.status()); },
             ON_LOOP);
  router.post("/program/load", [&program](Request& request) {
    const json body = http::validate_model(request, LOAD_REQUEST);
    return Response::json(program.load(body["clip"].get<std::string>()));
  });
  router.post("/program/start", [&program](Request&) { return Response::json(program.start()); });
}

}  // namespace olv::playback
