// Error kinds as the HTTP edge answers them: one status per kind, {"detail": detail} as the body.
#include "http/error_status.hpp"

#include <gtest/gtest.h>

namespace olv::http {
namespace {

TEST(ErrorStatus, EachKindAnswersItsStatusWithItsDetail) {
  struct Case {
    const char* name;
    core::Error error;
    int status;
    json detail;
  };
  const json structured = {{"message", "No headset is ready to sync"},
                           {"blocked", {{"sim-01", json::array({"no_inventory"})}}}};
  const json model_errors = json::array({{{"loc", {"body", "headset_ids", 1}},
                                          {"msg", "str type expected"},
                                          {"type", "type_error.str"}}});
  const Case cases[] = {
      {"invalid", core::InvalidError("Invalid profile name"), 400, "Invalid profile name"},
      {"not found", core::NotFoundError("unknown sync run"), 404, "unknown sync run"},
      {"conflict", core::ConflictError("Program is not held in the Waiting Room"), 409,
       "Program is not held in the Waiting Room"},
      {"unprocessable", core::UnprocessableError(model_errors), 422, model_errors},
      {"unavailable", core::UnavailableError("Catalogue store is unreadable: x"), 500,
       "Catalogue store is unreadable: x"},
      {"structured", core::InvalidError(structured), 400, structured},
      {"kind by value", core::Error(core::ErrorKind::Conflict, "busy"), 409, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_status(c.error.kind()), c.status);
    const Response response = error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(response.body), (json{{"detail", c.detail}}));
  }
}

// A log line shows what(): the message itself, or the structured detail as compact JSON.
TEST(ErrorStatus, WhatIsTheMessageOrTheCompactDetail) {
  EXPECT_STREQ(core::ConflictError("clip_number 3 is taken").what(), "clip_number 3 is taken");
  EXPECT_STREQ(
      core::ConflictError(json{{"message", "warned"}, {"warnings", json::object()}}).what(),
      R"({"message":"warned","warnings":{}})");
}

}  // namespace
}  // namespace olv::http
