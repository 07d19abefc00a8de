/*
 * Binds the scent HTTP paths to the cartridge, profile and cue functions. Each handler that takes
 * a body validates it against a field model, then hands the fields to the matching function with
 * the shared context and wraps the result as JSON. Refusals thrown by those functions pass through
 * these handlers untouched. The only check made here is the range of a cue's duration, which is
 * reported in the same shape as the model's own field errors.
 */
#include "scent/scent_routes.hpp"

#include <cstdint>

namespace olv::scent {

namespace {

using http::Field;
using http::FieldType;
using http::json;
using http::Request;
using http::Response;

// Each model lists the body fields and their types that http::validate_model must accept before a
// handler reads them with at().
const http::Model CARTRIDGE_MODEL = {{"scent_cartridge", FieldType::Object}};
const http::Model PROFILE_MODEL = {{"name", FieldType::String},
                                   {"scent_cartridge", FieldType::Object}};
const http::Model CUE_MODEL = {{"cell", FieldType::String}, {"duration_s", FieldType::Integer}};

// These bounds match the four-digit duration field of a scent command; ScentBridge::play_channel
// checks the same range again.
constexpr std::int64_t MIN_DURATION_S = 0;
constexpr std::int64_t MAX_DURATION_S = 9999;

// duration_s within its bounds, refused like any other field of the model otherwise.
int checked_duration(const json& value) {
  const json loc = json::array({"body", "duration_s"});
  // An unsigned JSON number may not fit int64, so it is compared as uint64. For example,
  // 18446744073709551615 is refused as too large instead of being read as a negative value.
  const bool too_large = value.is_number_unsigned() ? value.get<std::uint64_t>() >
                                                          static_cast<std::uint64_t>(MAX_DURATION_S)
                                                    : value.get<std::int64_t>() > MAX_DURATION_S;
  if (too_large) {
    throw http::RequestValidationError(json::array(
        {{{"loc", loc},
          {"msg", "ensure this value is less than or equal to " + std::to_string(MAX_DURATION_S)},
          {"type", "value_error.number.not_le"},
          {"ctx", {{"limit_value", MAX_DURATION_S}}}}}));
  }
  // Only a signed number can be below zero, so unsigned values skip this check.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < MIN_DURATION_S) {
    throw http::RequestValidationError(
        json::array({{{"loc", loc},
                      {"msg", "ensure this value is greater than or equal to " +
                                  std::to_string(MIN_DURATION_S)},
                      {"type", "value_error.number.not_ge"},
                      {"ctx", {{"limit_value", MIN_DURATION_S}}}}}));
  }
  // Both checks have passed, so the value lies in 0..9999 and fits an int.
  return static_cast<int>(value.get<std::int64_t>());
}

Response ok() {
  return Response::json({{"ok", true}});
}

}  // namespace

void register_scent_routes(http::Router& router, ScentContext& ctx) {
  router.get("/config", [&ctx](Request&) { return Response::json(program_config_document(ctx)); });

  router.post("/config/cartridge", [&ctx](Request& request) {
    const json body = http::validate_model(request, CARTRIDGE_MODEL);
    replace_active_cartridge(ctx, body.at("scent_cartridge"));
    return ok();
  });

  router.get("/config/catalog",
             [&ctx](Request&) { return Response::json(load_scent_catalog(ctx)); });

  router.get("/config/profiles", [&ctx](Request&) {
    return Response::json({{"profiles", list_profiles(ctx)}});
  });

  router.post("/config/profiles", [&ctx](Request& request) {
    const json body = http::validate_model(request, PROFILE_MODEL);
    const std::string file_name =
        save_profile(ctx, body.at("name").get<std::string>(), body.at("scent_cartridge"));
    // Answers with the file name that save_profile derived, which can differ from the name sent;
    // for example, " Lobby " comes back as "Lobby".
    return Response::json({{"ok", true}, {"name", file_name}});
  });

  router.get("/config/profiles/{name}", [&ctx](Request& request) {
    return Response::json(load_profile(ctx, request.param("name")));
  });

  router.del("/config/profiles/{name}", [&ctx](Request& request) {
    delete_profile(ctx, request.param("name"));
    return ok();
  });

  router.post("/cue/wake", [&ctx](Request&) {
    cue_wake(ctx);
    return ok();
  });

  router.post("/cue/stop", [&ctx](Request&) {
    cue_stop(ctx);
    return ok();
  });

  router.post("/cue/scent", [&ctx](Request& request) {
    const json body = http::validate_model(request, CUE_MODEL);
    // The duration is checked before cue_scent runs, so an out-of-range value is refused before
    // the bridge is started or any datagram is sent.
    const int duration_s = checked_duration(body.at("duration_s"));
    const std::string cell = body.at("cell").get<std::string>();
    const std::string channel = cue_scent(ctx, cell, duration_s);
    return Response::json({{"ok", true}, {"scent", cell}, {"channel", channel}});
  });
}

}  // namespace olv::scent
