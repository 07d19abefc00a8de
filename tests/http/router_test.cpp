// Routing and request models, without sockets.
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "http/range.hpp"

namespace olv::http {
namespace {

// Each route gets the same handler because only match() is inspected here and no handler is ever
// invoked; the five patterns cover a literal, a single-segment parameter, a parameter followed by
// a literal, three parameters in a row, and a parameter typed path.
TEST(Router, MatchesPatternsAndDecodesParameters) {
  Router r;
  auto ok = [](Request&) { return Response::empty(); };
  r.get("/clips", ok);
  r.get("/clips/{clip_id}", ok);
  r.post("/clips/{clip_id}/save", ok);
  r.get("/sync/assets/{clip_id}/{language}/{sha256}", ok);
  // The cases show the path type taking the rest of the URL, slashes included, for example
  // "js/app.js", while "/static/" with nothing after it matches no route.
  r.get("/static/{path:path}", ok);

  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no match
    std::map<std::string, std::string, std::less<>> params;
    // What match() should report through its out-flag when nothing matches: true when the path
    // fits a route registered under a different method, as GET /clips/x/save (POST only) and
    // DELETE /clips (GET only) do; false for paths that no pattern fits, such as "/clips/" or
    // "/nothing".
    bool other_method = false;
  };
  // HEAD /clips resolves to the GET route. Parameters are percent-decoded after the path is split
  // into segments, so "%20" becomes a space and "..%2F..%2Fetc" stays one clip_id. The empty
  // segment in "/clips/" and the extra one in "/clips/x/y" fit no pattern.
  std::vector<Case> cases = {
      {"GET", "/clips", "/clips", {}},
      {"HEAD", "/clips", "/clips", {}},
      {"GET", "/clips/abc", "/clips/{clip_id}", {{"clip_id", "abc"}}},
      {"GET", "/clips/a%20b", "/clips/{clip_id}", {{"clip_id", "a b"}}},
      // An encoded slash stays inside its segment; it never adds a path level.
      {"GET", "/clips/..%2F..%2Fetc", "/clips/{clip_id}", {{"clip_id", "../../etc"}}},
      {"POST", "/clips/x/save", "/clips/{clip_id}/save", {{"clip_id", "x"}}},
      {"GET", "/clips/x/save", nullptr, {}, true},
      {"GET", "/clips/", nullptr, {}},
      {"GET", "/clips/x/y", nullptr, {}},
      {"GET", "/sync/assets/c/EN/ff", "/sync/assets/{clip_id}/{language}/{sha256}",
       {{"clip_id", "c"}, {"language", "EN"}, {"sha256", "ff"}}},
      {"GET", "/static/js/app.js", "/static/{path:path}", {{"path", "js/app.js"}}},
      {"GET", "/static/", nullptr, {}},
      {"DELETE", "/clips", nullptr, {}, true},
      {"GET", "/nothing", nullptr, {}},
  };
  for (const auto& c : cases) {
    bool known = false;
    // known starts false, so a call that never touches the flag counts as false.
    auto m = r.match(c.method, c.path, &known);
    if (!c.pattern) {
      EXPECT_FALSE(m.has_value()) << c.method << " " << c.path;
      EXPECT_EQ(known, c.other_method) << c.method << " " << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(m->route->pattern, c.pattern);
    // The whole map is compared, so a missing parameter fails the check and so does an extra one.
    EXPECT_EQ(m->params, c.params) << c.path;
  }
}

TEST(RequestModel, ReportsEveryMismatchWithLocationMessageAndType) {
  // The cases show that clip_number and name must be present, that volume and loop may be left
  // out, and that a missing volume reads back as 1.0.
  Model model = {{"clip_number", FieldType::Integer},
                 {"name", FieldType::String},
                 {"volume", FieldType::Number, false, true, 1.0},
                 {"loop", FieldType::Boolean, false}};
  struct Case {
    const char* body;
    std::vector<std::pair<std::string, std::string>> errors;  // field, type
  };
  // Typing is strict: the string "3", true and 3.0 are each rejected as integers, and null gives
  // its own none.not_allowed type. A body with several bad fields reports all of them, not only
  // the first.
  std::vector<Case> cases = {
      {R"({"clip_number": 3, "name": "Intro"})", {}},
      {R"({"name": "Intro"})", {{"clip_number", "value_error.missing"}}},
      {R"({"clip_number": "3", "name": 5})",
       {{"clip_number", "type_error.integer"}, {"name", "type_error.str"}}},
      {R"({"clip_number": true, "name": "x"})", {{"clip_number", "type_error.integer"}}},
      {R"({"clip_number": 3.0, "name": "x"})", {{"clip_number", "type_error.integer"}}},
      {R"({"clip_number": null, "name": "x"})", {{"clip_number", "type_error.none.not_allowed"}}},
      {R"({"clip_number": 1, "name": "x", "volume": "loud", "loop": 1})",
       {{"volume", "type_error.float"}, {"loop", "type_error.bool"}}},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    if (c.errors.empty()) {
      auto v = validate_model(req, model);
      // Neither accepted body sends volume, so this checks that the model fills in its default.
      EXPECT_EQ(v["volume"], 1.0);
      continue;
    }
    // Rejection arrives as a thrown RequestValidationError. ADD_FAILURE runs only when
    // validate_model returns normally.
    try {
      validate_model(req, model);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const RequestValidationError& e) {
      // The errors are compared by position, so they must come out in the model's field order:
      // clip_number before name, volume before loop.
      ASSERT_EQ(e.errors().size(), c.errors.size()) << c.body;
      for (std::size_t i = 0; i < c.errors.size(); ++i) {
        const auto& err = e.errors()[i];
        // loc is the two-element array ["body", field], naming where the bad value sits in the
        // request.
        EXPECT_EQ(err["loc"], json::array({"body", c.errors[i].first})) << c.body;
        EXPECT_EQ(err["type"], c.errors[i].second) << c.body;
        EXPECT_TRUE(err["msg"].is_string());
      }
    }
  }
}

TEST(RequestModel, MalformedJsonAndNonObjectBodies) {
  // The bodies are truncated JSON, an empty body, an array, a bare string, and single-quoted keys.
  // Each must produce exactly one error located at "body", whether the text fails to parse or
  // parses to something other than an object.
  for (const char* body : {"{\"a\": ", "", "[1, 2]", "\"text\"", "{'a': 1}"}) {
    Request req;
    req.body = body;
    try {
      // A single Any field means no field can mismatch, so any error must come from the shape of
      // the body itself.
      validate_model(req, {{"a", FieldType::Any}});
      ADD_FAILURE() << "accepted " << body;
    } catch (const RequestValidationError& e) {
      ASSERT_EQ(e.errors().size(), 1u);
      EXPECT_EQ(e.errors()[0]["loc"][0], "body");
    }
  }
}

TEST(Range, ParsesAndResolvesAgainstTheSize) {
  constexpr std::uint64_t SIZE = 1000;
  // 6 GiB is past 32 bits. 4831838208 is 9 << 29, or 4.5 GiB, so offsets and lengths must stay
  // 64-bit all the way through resolve_range.
  constexpr std::uint64_t BIG = 6ull << 30;
  struct Case {
    const char* header;
    std::uint64_t size;
    int kind;  // 0 whole, 1 range, 2 unsatisfiable
    std::uint64_t first = 0, last = 0;
  };
  // Worked cases with size 1000: "-10" gives 990..999, "-5000" clamps to 0..999, and "900-5000"
  // clamps its end to 999. "1000-" starts at the size and is unsatisfiable, as is any range of a
  // zero-size resource. Reversed ranges, bad syntax, several ranges, another unit and an
  // overflowing number all fall back to the whole resource.
  std::vector<Case> cases = {
      {"bytes=0-0", SIZE, 1, 0, 0},
      {"bytes=0-499", SIZE, 1, 0, 499},
      {"bytes=500-", SIZE, 1, 500, 999},
      {"bytes=-10", SIZE, 1, 990, 999},
      {"bytes=-5000", SIZE, 1, 0, 999},
      {"bytes=900-5000", SIZE, 1, 900, 999},
      {"BYTES=1-2", SIZE, 1, 1, 2},
      {"bytes=1000-", SIZE, 2},
      {"bytes=1000-1001", SIZE, 2},
      {"bytes=-0", SIZE, 2},
      {"bytes=0-", 0, 2},
      {"bytes=5-4", SIZE, 0},
      {"bytes=abc", SIZE, 0},
      {"bytes=1-2,5-6", SIZE, 0},
      {"items=0-1", SIZE, 0},
      {"bytes=", SIZE, 0},
      {"bytes=18446744073709551616-", SIZE, 0},  // 2^64 overflows
      {"bytes=4831838208-4831838215", BIG, 1, 4831838208ull, 4831838215ull},
      {"bytes=-1", BIG, 1, BIG - 1, BIG - 1},
  };
  for (const auto& c : cases) {
    auto out = resolve_range(c.header, c.size);
    // kind is compared with the variant's alternative index, so the variant must keep its order:
    // whole, then ByteRange, then unsatisfiable.
    EXPECT_EQ(static_cast<int>(out.index()), c.kind) << c.header;
    if (auto* r = std::get_if<ByteRange>(&out)) {
      EXPECT_EQ(r->first, c.first) << c.header;
      EXPECT_EQ(r->last, c.last) << c.header;
    }
  }
  // A space after the comma still counts as several ranges.
  EXPECT_TRUE(is_multi_range("bytes=1-2, 5-6"));
  EXPECT_FALSE(is_multi_range("bytes=1-2"));
}

}  // namespace
}  // namespace olv::http
