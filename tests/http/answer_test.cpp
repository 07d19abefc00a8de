// What goes out for a handler's answer: 304 for a matching If-None-Match, gzip for JSON answers a
// client accepts it for, and the kept answer's own texts shared rather than copied.
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/gunzip.hpp"
#include "http/http.hpp"

namespace olv::http {
namespace {

using test::gunzip;

// A JSON text of about n bytes.
std::string json_text(std::size_t n) {
  // Builds one object holding a "rows" array. Each row embeds the current length as its clip_id,
  // so the rows differ but repeat their shape, which lets gzip shrink the text a lot.
  std::string s = "{\"rows\":[";
  while (s.size() + 40 < n) s += "{\"clip_id\":\"" + std::to_string(s.size()) + "\",\"ok\":true},";
  s += "0]}";
  return s;
}

// Test helper: sets the method and adds each header pair in the order given.
Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// For every case, checks the status, the kept ETag, the Vary header and whether the payload went
// out plain or gzipped.
TEST(PrepareAnswer, ValidatorsAndEncodingByRequest) {
  const std::string etag = "W/\"abc-1\"";
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t size;
    std::string content_type;
    int status;
    bool gzip;
    bool vary;
  };
  const std::string JSON = "application/json";
  // Vary is expected exactly when the answer is JSON and at least the large size, including 304s.
  // The 200-byte answer and the HTML answer go out without Vary and uncompressed. Tag matching
  // compares whole tags and ignores the W/ prefix, so "abc-10" does not match. POST ignores
  // If-None-Match.
  const Case cases[] = {
      {"plain read", "GET", {}, 4000, JSON, 200, false, true},
      {"gzip accepted", "GET", {{"Accept-Encoding", "gzip, deflate, br"}}, 4000, JSON, 200, true, true},
      {"gzip refused by q=0", "GET", {{"Accept-Encoding", "gzip;q=0, br"}}, 4000, JSON, 200, false, true},
      {"any coding", "GET", {{"Accept-Encoding", "*"}}, 4000, JSON, 200, true, true},
      {"identity only", "GET", {{"Accept-Encoding", "identity"}}, 4000, JSON, 200, false, true},
      {"small answer", "GET", {{"Accept-Encoding", "gzip"}}, 200, JSON, 200, false, false},
      {"not JSON", "GET", {{"Accept-Encoding", "gzip"}}, 4000, "text/html", 200, false, false},
      {"JSON with charset", "GET", {{"Accept-Encoding", "gzip"}}, 4000, "application/json; charset=utf-8", 200, true, true},
      {"matching tag", "GET", {{"If-None-Match", etag}}, 4000, JSON, 304, false, true},
      {"strong form of the tag", "GET", {{"If-None-Match", "\"abc-1\""}}, 4000, JSON, 304, false, true},
      {"tag in a list", "GET", {{"If-None-Match", "W/\"zzz\", W/\"abc-1\""}}, 4000, JSON, 304, false, true},
      {"any tag", "HEAD", {{"If-None-Match", "*"}}, 4000, JSON, 304, false, true},
      {"stale tag", "GET", {{"If-None-Match", "W/\"abc-0\""}, {"Accept-Encoding", "gzip"}}, 4000, JSON, 200, true, true},
      {"a tag that only starts alike", "GET", {{"If-None-Match", "W/\"abc-10\""}}, 4000, JSON, 200, false, true},
      {"not for a POST", "POST", {{"If-None-Match", etag}}, 4000, JSON, 200, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is rebuilt at the case's size, and the same text is compared after decompression.
    const std::string body = json_text(c.size);
    Response r = Response::text(body, c.content_type);
    // The ETag is set before prepare_answer, and it must survive unchanged, on 304s as well.
    r.headers.set("ETag", etag);
    prepare_answer(request(c.method, c.headers), r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("ETag").value_or(""), etag);
    EXPECT_EQ(r.headers.has("Vary"), c.vary);
    if (c.vary) EXPECT_EQ(r.headers.get("Vary").value_or(""), "Accept-Encoding");
    // The payload pointer must be set even for a 304, where it points at an empty text.
    ASSERT_TRUE(r.payload);
    if (c.status == 304) {
      EXPECT_TRUE(r.payload->empty());
    } else if (c.gzip) {
      EXPECT_EQ(r.headers.get("Content-Encoding").value_or(""), "gzip");
      // Compression must cut the repetitive JSON below a quarter of its size, and gunzip must give
      // back the exact body.
      EXPECT_LT(r.payload->size(), body.size() / 4);
      EXPECT_EQ(gunzip(*r.payload), body);
    } else {
      EXPECT_FALSE(r.headers.has("Content-Encoding"));
      EXPECT_EQ(*r.payload, body);
    }
  }
}

// One KeptAnswer is served to several requests. The test compares addresses to show that its texts
// are handed out, not copied or recompressed.
TEST(PrepareAnswer, KeptAnswerIsSharedAndCompressedOnce) {
  // Roughly 300000 bytes of JSON, tagged with a weak ETag named "v7".
  auto kept = std::make_shared<const KeptAnswer>(json_text(300000), weak_etag("v7"));
  const auto gzip_read = request("GET", {{"Accept-Encoding", "gzip"}});
  Response first = Response::kept_answer(kept);
  Response second = Response::kept_answer(kept);
  prepare_answer(gzip_read, first);
  prepare_answer(gzip_read, second);
  // Both reads send the one gzip text kept beside the answer.
  EXPECT_EQ(first.payload.get(), second.payload.get());
  EXPECT_EQ(first.payload.get(), &kept->gzip());
  EXPECT_EQ(gunzip(*first.payload), kept->text());
  // Kept answers also carry Cache-Control: no-cache.
  EXPECT_EQ(first.headers.get("Cache-Control").value_or(""), "no-cache");

  Response plain = Response::kept_answer(kept);
  prepare_answer(request("GET", {}), plain);
  // Without Accept-Encoding, the payload is the kept text's own address.
  EXPECT_EQ(plain.payload.get(), &kept->text());  // the kept text itself, not a copy

  Response unchanged = Response::kept_answer(kept);
  // The kept answer's own ETag in If-None-Match turns the read into a 304 with an empty payload.
  prepare_answer(request("GET", {{"If-None-Match", kept->etag()}}), unchanged);
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.payload->empty());
}

// weak_etag_of derives a tag from the content, so equal texts give equal tags. weak_etag builds
// one from a name, and its result starts with W/".
TEST(PrepareAnswer, EntityTagsDifferBetweenTextsAndTagNames) {
  EXPECT_NE(weak_etag_of("{\"a\":1}"), weak_etag_of("{\"a\":2}"));
  EXPECT_EQ(weak_etag_of("{\"a\":1}"), weak_etag_of("{\"a\":1}"));
  EXPECT_NE(weak_etag("s-1"), weak_etag("s-2"));
  // rfind with position 0 only looks for a match at the start, so this checks the prefix.
  EXPECT_EQ(weak_etag("s-1").rfind("W/\"", 0), 0u);
}

}  // namespace
}  // namespace olv::http
