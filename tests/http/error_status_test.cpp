// Error kinds as the HTTP edge answers them: one status per kind, {"detail": detail} as the body.
#include "http/error_status.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "core/save_error.hpp"

namespace olv::http {
namespace {

// For each kind, error_status must give the number, and error_response must give that status, a
// JSON content type and the body {"detail": ...}.
TEST(ErrorStatus, EachKindAnswersItsStatusWithItsDetail) {
  struct Case {
    const char* name;
    core::Error error;
    int status;
    json detail;
  };
  // A structured detail object is passed through whole as the value of "detail".
  const json structured = {{"message", "No headset is ready to sync"},
                           {"blocked", {{"sim-01", json::array({"no_inventory"})}}}};
  // 422 carries a list of validation errors rather than a string, and it too appears as "detail"
  // unchanged.
  const json model_errors = json::array({{{"loc", {"body", "headset_ids", 1}},
                                          {"msg", "str type expected"},
                                          {"type", "type_error.str"}}});
  // Unavailable answers 500 and NoSpace answers 507. Building core::Error from a kind gives the
  // same status as the named subclass.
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
      {"no space", core::Error(core::ErrorKind::NoSpace, "Not enough space on the data disk to save the clip"),
       507, "Not enough space on the data disk to save the clip"},
  };
  // The status is checked twice: from the kind alone, and through the full response built from the
  // error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_status(c.error.kind()), c.status);
    const Response response = error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    // The body is parsed before comparing, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(response.body), (json{{"detail", c.detail}}));
  }
}

// A failed write says what could not be saved and why; lack of space is 507, the rest 500.
TEST(ErrorStatus, AFailedWriteSaysWhatAndWhy) {
  // Each errno carried by a filesystem_error must become a detail naming "the clip" plus a reason.
  struct Case {
    int error;
    int status;
    const char* detail;
  };
  // ENOSPC and EDQUOT both mean no space (507). The other cases give 500, and ENAMETOOLONG, having
  // no reason of its own, shows the system's text for the error.
  const Case cases[] = {
      {ENOSPC, 507, "Not enough space on the data disk to save the clip"},
      {EDQUOT, 507, "Not enough space on the data disk to save the clip"},
      {EROFS, 500, "Could not save the clip: the data disk is read-only"},
      {EACCES, 500, "Could not save the clip: the data folder may not be written to"},
      {EPERM, 500, "Could not save the clip: the data folder may not be written to"},
      {EIO, 500, "Could not save the clip: the data disk reported an input/output error"},
      {ENAMETOOLONG, 500, "Could not save the clip: File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      // A successful call must pass through saving without throwing. The next call, which throws,
      // must be the one that reaches the catch.
      core::saving("the clip", []() -> int { return 0; });
      // The errno is wrapped in a filesystem_error with std::generic_category(), which is the form
      // saving must unpack.
      core::saving("the clip", [&] {
        throw std::filesystem::filesystem_error("could not write temporary file", "/data/x.tmp",
                                                std::error_code(c.error, std::generic_category()));
      });
      // Reached only if saving let the failure go without throwing.
      ADD_FAILURE() << "the failure was swallowed";
    } catch (const core::Error& e) {
      // The expected kind follows from the status: 507 cases must be NoSpace, all others
      // Unavailable.
      EXPECT_EQ(e.kind(), c.status == 507 ? core::ErrorKind::NoSpace : core::ErrorKind::Unavailable);
      const Response response = error_response(e);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(json::parse(response.body), (json{{"detail", c.detail}}));
    }
  }
  // The outermost write names it; other errors pass through as they are.
  EXPECT_THROW(core::saving("the cartridge", [] { throw core::InvalidError("bad map"); }),
               core::InvalidError);
  // Nested saving calls: the inner "the clip" names the failure, and the outer "the catalogues"
  // must keep that name rather than replace it.
  try {
    core::saving("the catalogues", [] {
      core::saving("the clip", [] { throw std::system_error(ENOSPC, std::generic_category()); });
    });
  } catch (const core::SaveError& e) {
    EXPECT_STREQ(e.what(), "Not enough space on the data disk to save the clip");
    EXPECT_EQ(error_response(e).status, 507);
  }
}

// A log line shows what(): the message itself, or the structured detail as compact JSON.
TEST(ErrorStatus, WhatIsTheMessageOrTheCompactDetail) {
  // With a plain message, what() returns that message unchanged.
  EXPECT_STREQ(core::ConflictError("clip_number 3 is taken").what(), "clip_number 3 is taken");
  // With a structured detail, what() is the detail dumped as compact JSON, with no spaces.
  EXPECT_STREQ(
      core::ConflictError(json{{"message", "warned"}, {"warnings", json::object()}}).what(),
      R"({"message":"warned","warnings":{}})");
}

}  // namespace
}  // namespace olv::http
