// Serving headset media: range rules on their own, then the endpoint over a real loopback server
// against clip documents and real files (a sparse one beyond 4 GiB included), with a recording
// ledger standing in for the sync coordinator.
#include "sync/asset_serving.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "content/media.hpp"
#include "http/server.hpp"
#include "library/media_hashing.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"
#include "text/ascii.hpp"

namespace olv::sync {
namespace {

namespace fs = std::filesystem;
using test::http_call;

// Each row gives a Range header, a file size and the outcome: no range (the whole file is served),
// an inclusive span, or RangeNotSatisfiableError. For example "bytes=-4" on 10 bytes is 6 to 9,
// and "bytes=-40" is clamped to 0 to 9.
TEST(ParseRange, TableOfHeaders) {
  struct Case {
    const char* header;
    std::uint64_t size;
    // None: parse_range returns no value; Span: it returns the span below; Unsatisfiable: it
    // throws.
    enum { None, Span, Unsatisfiable } outcome;
    // Inclusive first and last byte, compared only for Span rows.
    ByteSpan span{};
  };
  // The rows cover case and space tolerance ("  BYTES= 3 - 4 " is 3 to 4) and starts at or past
  // the size. Zero-byte files are unsatisfiable. Multiple ranges, other units, reversed spans and
  // signs count as no range. The last row puts a start past 4 GiB in a 5 GiB + 17 byte file.
  const std::vector<Case> cases = {
      {"", 10, Case::None},
      {"bytes=0-", 10, Case::Span, {0, 9}},
      {"bytes=-4", 10, Case::Span, {6, 9}},
      {"bytes=-40", 10, Case::Span, {0, 9}},
      {"bytes=2-100", 10, Case::Span, {2, 9}},
      {"  BYTES= 3 - 4 ", 10, Case::Span, {3, 4}},
      {"bytes=10-", 10, Case::Unsatisfiable},
      {"bytes=-0", 10, Case::Unsatisfiable},
      {"bytes=0-0", 0, Case::Unsatisfiable},
      {"bytes=-5", 0, Case::Unsatisfiable},
      {"bytes=5-3", 10, Case::None},
      {"bytes=0-1,4-5", 10, Case::None},
      {"items=0-5", 10, Case::None},
      {"bytes=abc", 10, Case::None},
      {"bytes=-", 10, Case::None},
      {"bytes=1-x", 10, Case::None},
      {"bytes=+1-2", 10, Case::None},
      // Digit runs beyond 64 bits behave as very large numbers instead of wrapping around.
      {"bytes=99999999999999999999999-", 10, Case::Unsatisfiable},
      {"bytes=18446744073709551616-18446744073709551617", 10, Case::Unsatisfiable},
      {"bytes=0-99999999999999999999999", 10, Case::Span, {0, 9}},
      {"bytes=-99999999999999999999999", 10, Case::Span, {0, 9}},
      {"bytes=4831838211-", (5ull << 30) + 17, Case::Span, {4831838211ull, (5ull << 30) + 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Unsatisfiable rows are checked only for the throw; continue skips the value checks.
    if (c.outcome == Case::Unsatisfiable) {
      EXPECT_THROW(parse_range(c.header, c.size), RangeNotSatisfiableError);
      continue;
    }
    const auto got = parse_range(c.header, c.size);
    if (c.outcome == Case::None) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.span);
    }
  }
}

// A missing If-Range counts as a match. A strong tag or bare hash of the current sha matches
// regardless of hex case and surrounding spaces, while weak tags, other hashes and dates do not.
TEST(IfRange, OnlyTheCurrentStrongTagOrBareHashMatches) {
  const std::string sha(64, 'a');
  EXPECT_TRUE(if_range_matches(std::nullopt, sha));
  EXPECT_TRUE(if_range_matches("\"" + sha + "\"", sha));
  EXPECT_TRUE(if_range_matches(" " + std::string(64, 'A') + " ", sha));
  EXPECT_FALSE(if_range_matches("W/\"" + sha + "\"", sha));
  EXPECT_FALSE(if_range_matches("\"" + std::string(64, 'b') + "\"", sha));
  EXPECT_FALSE(if_range_matches("Tue, 15 Dec 2026 05:00:00 GMT", sha));
}

// Only the last extension counts and case is ignored: a.tar.mov is QuickTime, a.MP4 is MP4, and
// unknown or absent extensions fall back to octet-stream.
TEST(ContentType, ByLastExtension) {
  EXPECT_EQ(content_type_for("a.MP4"), "video/mp4");
  EXPECT_EQ(content_type_for("a.m4v"), "video/mp4");
  EXPECT_EQ(content_type_for("a.tar.mov"), "video/quicktime");
  EXPECT_EQ(content_type_for("a.mkv"), "video/x-matroska");
  EXPECT_EQ(content_type_for("a.webm"), "video/webm");
  EXPECT_EQ(content_type_for("a.avi"), "video/x-msvideo");
  EXPECT_EQ(content_type_for("a.bin"), "application/octet-stream");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

// Records every credit; offers the candidates it is given.
class RecordingLedger : public DeliveryLedger {
 public:
  // Records the key and hash asked for and hands back whatever the test put in candidates.
  std::vector<DeliveryCandidate> jobs_for_asset(const catalogues::AssetKey& key,
                                                std::string_view sha256) override {
    std::lock_guard lock(mutex);
    asked.push_back({catalogues::asset_key_str(key), std::string(sha256)});
    return candidates;
  }
  // Keeps only the job id of each credited request; the key and time are ignored.
  void note_request(const std::string& sync_id, const catalogues::AssetKey&, double) override {
    std::lock_guard lock(mutex);
    requests.push_back(sync_id);
  }
  void record_delivery(const std::string& sync_id, const catalogues::AssetKey& key,
                       std::uint64_t end_offset, std::uint64_t chunk_len, double) override {
    std::lock_guard lock(mutex);
    // who joins job id and asset key, e.g. "job-1 <clip>/EN", so one comparison checks both.
    chunks.push_back({sync_id + " " + catalogues::asset_key_str(key), end_offset, chunk_len});
  }
  struct Chunk {
    std::string who;
    std::uint64_t end, len;
  };
  // The credit of a piece is recorded once the server has handed it to the socket, which may be
  // after the client has read it: wait for the credit that ends at `end`.
  bool wait_until_credited(std::uint64_t end) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Only the latest chunk is checked: the wait succeeds once the credit ending at end is the
        // last one recorded.
        if (!chunks.empty() && chunks.back().end == end) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::mutex mutex;
  std::vector<DeliveryCandidate> candidates;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<std::string> requests;
  std::vector<Chunk> chunks;
};

const char* CLIP_ID = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

class AssetEndpoint : public ::testing::Test {
 protected:
  // Writes the 10-byte file "0123456789" and records its hash in a clip document under lower-case
  // "en". It then runs a real server on a loopback port with two workers, the asset routes wired
  // to this fixture's verifier, ledger and peer table.
  void SetUp() override {
    clips_dir = tmp.path() / "clips";
    fs::create_directories(clips_dir);
    media = tmp.path() / "media" / "Intro Film.MP4";
    fs::create_directories(media.parent_path());
    std::ofstream(media, std::ios::binary) << "0123456789";

    sha = library::hash_file_streaming(media).sha256;
    store({{"en", media.string(), "Intro Film.MP4", 10, sha}});

    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    // Port 0 lets the server choose; url() reads the chosen port back through server->port().
    opts.port = 0;
    opts.worker_threads = 2;
    server = std::make_unique<http::Server>(router, opts);
    AssetServing serving;
    serving.clips_dir = clips_dir;
    serving.loop = &server->loop();
    serving.verifier = &verifier;
    serving.ledger = &ledger;
    // Resolves a headset name to the address the test put in peers; an unknown headset has none.
    serving.peer_address = [this](const std::string& headset) -> std::optional<std::string> {
      if (auto it = peers.find(headset); it != peers.end()) return it->second;
      return std::nullopt;
    };
    // A fixed clock puts every recorded time at 1000.
    serving.clock = [] { return 1000.0; };
    register_sync_asset_routes(router, serving);
    server->listen();
    // run() blocks, so the server works on its own thread until TearDown stops it and joins.
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    server->stop();
    thread.join();
  }

  // Rewrites the fixture's single clip document, so each call replaces the languages stored
  // before.
  void store(std::vector<content::LanguageAsset> languages) {
    content::MediaClip clip;
    clip.clip_id = CLIP_ID;
    clip.display_name = "Intro";
    clip.languages = std::move(languages);
    content::save_media(clips_dir / (std::string(CLIP_ID) + ".ovm"), clip);
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  // Builds /sync/assets/<clip>/<language>/<sha>; the default language is upper-case EN, while
  // SetUp stored "en".
  std::string asset(const std::string& sha_text, const std::string& lang = "EN",
                    const std::string& clip = CLIP_ID) {
    return url("/sync/assets/" + clip + "/" + lang + "/" + sha_text);
  }

  test::TempDir tmp;
  fs::path clips_dir, media;
  std::string sha;  // of the media file's content
  library::FingerprintCache fingerprints;
  MediaVerifier verifier{fingerprints};
  RecordingLedger ledger;
  std::map<std::string, std::string> peers;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// Every row expects the same validators whatever the status: the quoted sha as ETag, byte ranges,
// no-cache, and video/mp4 from the .MP4 name. A Range is ignored (200, whole body) when it is
// backwards, multiple, of another unit or malformed, or when If-Range names something other than
// the current strong tag or hash. If-None-Match with the current tag still gets 200.
TEST_F(AssetEndpoint, RangesAndValidatorsOnATenByteFile) {
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string content_range;
  };
  const std::string tag = "If-Range: \"" + sha + "\"";
  const std::vector<Case> cases = {
      {"whole", {}, 200, "0123456789", ""},
      {"open-ended", {"Range: bytes=0-"}, 206, "0123456789", "bytes 0-9/10"},
      {"suffix", {"Range: bytes=-4"}, 206, "6789", "bytes 6-9/10"},
      {"long suffix", {"Range: bytes=-40"}, 206, "0123456789", "bytes 0-9/10"},
      {"end capped", {"Range: bytes=2-100"}, 206, "23456789", "bytes 2-9/10"},
      {"at the end", {"Range: bytes=10-"}, 416, "", "bytes */10"},
      {"zero suffix", {"Range: bytes=-0"}, 416, "", "bytes */10"},
      {"overflowing start", {"Range: bytes=99999999999999999999-"}, 416, "", "bytes */10"},
      {"backwards", {"Range: bytes=5-3"}, 200, "0123456789", ""},
      {"several", {"Range: bytes=0-1,4-5"}, 200, "0123456789", ""},
      {"other unit", {"Range: items=0-5"}, 200, "0123456789", ""},
      {"garbage", {"Range: bytes=abc"}, 200, "0123456789", ""},
      {"if-range current tag", {"Range: bytes=2-3", tag}, 206, "23", "bytes 2-3/10"},
      {"if-range bare hash", {"Range: bytes=2-3", "If-Range: " + sha}, 206, "23", "bytes 2-3/10"},
      {"if-range other hash",
       {"Range: bytes=2-3", "If-Range: \"" + std::string(64, 'c') + "\""},
       200,
       "0123456789",
       ""},
      {"if-range weak", {"Range: bytes=2-3", "If-Range: W/\"" + sha + "\""}, 200, "0123456789", ""},
      {"if-range date",
       {"Range: bytes=2-3", "If-Range: Tue, 15 Dec 2026 05:00:00 GMT"},
       200,
       "0123456789",
       ""},
      {"no conditional GET", {"If-None-Match: \"" + sha + "\""}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = http_call({"GET", asset(sha), "", c.headers});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("etag"), "\"" + sha + "\"");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("content-type"), "video/mp4");
  }
  // Upper-case hash in the URL names the same version; HEAD answers the same head, no body.
  auto get = http_call({"GET", asset(text::ascii_upper(sha)), "", {"Range: bytes=-4"}});
  auto head = http_call({"HEAD", asset(sha), "", {"Range: bytes=-4"}});
  // The upper-cased hash URL was accepted as the current version and the range served.
  EXPECT_EQ(get.status, 206);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-range"), "bytes 6-9/10");
  // HEAD reports the length of the range it would send: 4 bytes for bytes=-4 on 10 bytes.
  EXPECT_EQ(head.header("content-length"), "4");
  EXPECT_TRUE(head.body.empty());
}

// Each refusal is checked by status and JSON detail. Path-like clip ids and languages arrive
// URL-decoded and are answered only with a "no asset" 404, leaving secret.txt beside the clips
// folder unserved.
TEST_F(AssetEndpoint, RefusalsNeverServeAnotherFile) {
  const fs::path secret = tmp.path() / "secret.txt";
  std::ofstream(secret) << "not for headsets";
  struct Case {
    const char* what;
    std::string url;
    long status;
    std::string detail;
  };
  // The language is upper-cased for lookup and in messages: fr becomes FR, and the traversal text
  // becomes ../../SECRET.TXT. Hash format errors are 409, while blank parts and unknown assets are
  // 404.
  const std::vector<Case> cases = {
      {"blank clip", asset(sha, "EN", "%20"), 404, "clip_id is required"},
      {"blank language", asset(sha, "%20%20"), 404, "language code must be a non-empty string"},
      {"short hash", asset("abc"), 409, "sha256 must be 64 hex characters"},
      {"non-hex hash", asset(std::string(64, 'g')), 409, "sha256 must be 64 hex characters"},
      {"unknown language", asset(sha, "fr"), 404,
       "no asset for clip '" + std::string(CLIP_ID) + "' language 'FR'"},
      {"traversal as clip id", asset(sha, "EN", "..%2F..%2Fsecret.txt"), 404,
       "no asset for clip '../../secret.txt' language 'EN'"},
      {"absolute path as clip id", asset(sha, "EN", "%2Fetc%2Fpasswd"), 404,
       "no asset for clip '/etc/passwd' language 'EN'"},
      {"traversal as language", asset(sha, "..%2F..%2Fsecret.txt"), 404,
       "no asset for clip '" + std::string(CLIP_ID) + "' language '../../SECRET.TXT'"},
      {"older version", asset(std::string(64, 'c')), 409, "requested version is no longer current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = http_call({"GET", c.url});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body).value("detail", ""), c.detail);
  }
}

// The steps share one file: a new recorded version retires the old URL, a file one byte longer
// than recorded is refused, an entry with no hash is refused, and a deleted file gives 404.
TEST_F(AssetEndpoint, TheRecordedVersionAndTheFileOnDiskDecide) {
  // The library records a new version: the old URL stops working.
  std::ofstream(media, std::ios::binary | std::ios::trunc) << "abcdefghij";
  const std::string newer = library::hash_file_streaming(media).sha256;
  store({{"EN", media.string(), "Intro Film.MP4", 10, newer}});
  EXPECT_EQ(http_call({"GET", asset(sha)}).status, 409);
  EXPECT_EQ(http_call({"GET", asset(newer)}).status, 200);

  // The file grows behind the recorded size.
  std::ofstream(media, std::ios::app) << "x";
  auto changed = http_call({"GET", asset(newer)});
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(nlohmann::json::parse(changed.body)["detail"],
            "source file changed on disk since it was analyzed - relink it in the Media Library");

  // No recorded hash: never served.
  store({{"EN", media.string(), "Intro Film.MP4", std::nullopt, std::nullopt}});
  auto unhashed = http_call({"GET", asset(newer)});
  EXPECT_EQ(unhashed.status, 409);
  EXPECT_EQ(nlohmann::json::parse(unhashed.body)["detail"],
            "asset has no recorded SHA-256; analyze/relink it in the Media Library first");

  // The file vanished.
  store({{"EN", media.string(), "Intro Film.MP4", 11, newer}});
  // The entry records size 11, matching the file after the appended byte, so only the file's
  // absence decides this answer.
  fs::remove(media);
  auto gone = http_call({"GET", asset(newer)});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(nlohmann::json::parse(gone.body)["detail"],
            "source file is missing on the Studio machine");
}

TEST_F(AssetEndpoint, EmptyFileHasNoSatisfiableRange) {
  std::ofstream(media, std::ios::trunc).close();
  sha = library::hash_file_streaming(media).sha256;
  store({{"EN", media.string(), "Intro Film.MP4", 0, sha}});
  auto whole = http_call({"GET", asset(sha)});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  auto ranged = http_call({"GET", asset(sha), "", {"Range: bytes=0-"}});
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.header("content-range"), "bytes */0");
}

TEST_F(AssetEndpoint, BytesAreCreditedToTheOneJobFromTheRequestingAddress) {
  const std::string key = std::string(CLIP_ID) + "/EN";
  ledger.candidates = {{"job-1", "quest-1"}, {"job-2", "quest-2"}};
  peers = {{"quest-1", "127.0.0.1"}, {"quest-2", "10.9.9.9"}};

  EXPECT_EQ(http_call({"HEAD", asset(sha)}).status, 200);
  EXPECT_TRUE(ledger.requests.empty()) << "HEAD is never credited";

  auto r = http_call({"GET", asset(sha), "", {"Range: bytes=3-"}});
  ASSERT_EQ(r.status, 206);
  // bytes=3- on ten bytes sends 7 bytes, 3 through 9, so the last credit ends at offset 10.
  ASSERT_TRUE(ledger.wait_until_credited(10));
  {
    std::lock_guard lock(ledger.mutex);
    ASSERT_EQ(ledger.asked.size(), 1u);
    EXPECT_EQ(ledger.asked[0].first, key) << "the key carries the recorded language, upper-cased";
    EXPECT_EQ(ledger.requests, std::vector<std::string>{"job-1"});
    ASSERT_FALSE(ledger.chunks.empty());
    std::uint64_t sent = 0;
    for (const auto& c : ledger.chunks) {
      EXPECT_EQ(c.who, "job-1 " + key);
      sent += c.len;
    }
    // The server may split the bytes into chunks as it writes them, but their lengths must add up
    // to the 7 bytes sent.
    EXPECT_EQ(sent, 7u);
    EXPECT_EQ(ledger.chunks.back().end, 10u) << "offset just past the last byte sent";
  }

  // Two headsets behind one address: nobody is credited, the file is still served.
  peers["quest-2"] = "127.0.0.1";
  ledger.requests.clear();
  EXPECT_EQ(http_call({"GET", asset(sha)}).status, 200);
  EXPECT_TRUE(ledger.requests.empty());
}

// The offset (9 << 29) + 3 is 4831838211, past 4 GiB, in a sparse file of 5 GiB + 17 bytes, so
// offsets and lengths must stay 64-bit through parsing, reading, Content-Range and crediting.
TEST_F(AssetEndpoint, RangesBeyondFourGibibytesAreServedAndCredited) {
  const fs::path big = tmp.path() / "media" / "big.mkv";
  const std::uint64_t size = (5ull << 30) + 17;
  const std::uint64_t at = (9ull << 29) + 3;
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk space used
    ASSERT_EQ(::pwrite(fd, "MARKER", 6, static_cast<off_t>(at)), 6);
    ::close(fd);
  }
  // Hashing five sparse gibibytes is not this test's business: the process has seen the file.
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  // Seeding the fingerprint cache with the file's mtime, its size and the fixture's sha makes the
  // verifier treat the file as already hashed to that value.
  fingerprints.record(big.string(), {st.st_mtim, size, sha});
  store({{"EN", big.string(), "big.mkv", size, sha}});
  ledger.candidates = {{"job-1", "quest-1"}};
  peers = {{"quest-1", "127.0.0.1"}};
  // The inclusive range from at to at+5 covers exactly the six MARKER bytes written by pwrite.
  auto r = http_call({"GET",
                      asset(sha),
                      "",
                      {"Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 5)}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "MARKER");
  EXPECT_EQ(r.header("content-type"), "video/x-matroska");
  EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(at) + "-" +
                                           std::to_string(at + 5) + "/" + std::to_string(size));
  // The credit ends one past the last byte sent, at at+6.
  ASSERT_TRUE(ledger.wait_until_credited(at + 6));
  auto head = http_call({"HEAD", asset(sha)});
  // HEAD without a Range reports the full length of 5 GiB + 17 bytes.
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
}

// A clip document can name any file: only content that hashes to the recorded SHA-256 leaves.
TEST_F(AssetEndpoint, OnlyAFileWhoseContentHashesToTheRecordedVersionIsServed) {
  const fs::path secret = tmp.path() / "secret.txt";
  std::ofstream(secret) << "not for headsets";
  const fs::path fifo = tmp.path() / "media" / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string claimed(64, 'e');
  struct Case {
    const char* what;
    fs::path source;
    std::optional<std::uint64_t> size;
    long status;
    std::string detail;
  };
  const std::string changed =
      "source file changed on disk since it was analyzed - relink it in the Media Library";
  // A document claiming a hash made only of 'e' for an unrelated file gets a 409 "changed" answer,
  // a FIFO or a folder gets a 404 "missing" answer, and no body contains the secret text.
  const std::vector<Case> cases = {
      {"any file of a known size", secret, 16, 409, changed},
      {"any file, no size recorded", secret, std::nullopt, 409, changed},
      {"a FIFO never blocks a worker", fifo, std::nullopt, 404,
       "source file is missing on the Studio machine"},
      {"a folder", tmp.path(), std::nullopt, 404, "source file is missing on the Studio machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store({{"EN", c.source.string(), "x.mp4", c.size, claimed}});
    auto r = http_call({"GET", asset(claimed)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body).value("detail", ""), c.detail);
    EXPECT_EQ(r.body.find("not for headsets"), std::string::npos);
  }

  // Content rewritten in place at the same size is hashed again, not served from the cache.
  store({{"EN", media.string(), "Intro Film.MP4", 10, sha}});
  ASSERT_EQ(http_call({"GET", asset(sha)}).status, 200);
  // The pause separates the rewrite's modification time from the one seen by the first request.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(media, std::ios::binary | std::ios::trunc) << "9876543210";
  // Same 10-byte size, different content: the hash no longer matches, so the answer is 409.
  EXPECT_EQ(http_call({"GET", asset(sha)}).status, 409);
}

// cached_media_verdict answers only from the cache (nullopt before any hash), and
// verify_media_file hashes the file and fills the cache. After that, a different expected hash is
// a Mismatch straight from the cache, and a missing path is NotRegular.
TEST(MediaVerification, VerdictsAndTheCache) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "a.mp4";
  std::ofstream(file, std::ios::binary) << "0123456789";
  library::FingerprintCache cache;
  const std::string right = library::hash_file_streaming(file).sha256;
  EXPECT_EQ(cached_media_verdict(cache, file, right), std::nullopt) << "not hashed yet";
  EXPECT_EQ(verify_media_file(cache, file, right), MediaVerdict::Verified);
  EXPECT_EQ(cached_media_verdict(cache, file, right), MediaVerdict::Verified);
  EXPECT_EQ(cached_media_verdict(cache, file, std::string(64, 'f')), MediaVerdict::Mismatch);
  EXPECT_EQ(verify_media_file(cache, tmp.path() / "none.mp4", right), MediaVerdict::NotRegular);

  // Queued requests for one file are answered from the first hash.
  MediaVerifier verifier(cache);
  std::ofstream(tmp.path() / "b.mp4", std::ios::binary) << "abc";
  std::mutex m;
  std::vector<MediaVerdict> verdicts;
  // Five verify calls for the same file are queued; each callback receives a verdict, and all five
  // must be Verified.
  for (int i = 0; i < 5; ++i)
    verifier.verify(tmp.path() / "b.mp4", library::hash_file_streaming(tmp.path() / "b.mp4").sha256,
                    [&](MediaVerdict v) {
                      std::lock_guard lock(m);
                      verdicts.push_back(v);
                    });
  // The callbacks may run on other threads, so the count is read under the mutex until five have
  // arrived or 30 seconds pass.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return verdicts.size() == 5;
  }));
  for (auto v : verdicts) EXPECT_EQ(v, MediaVerdict::Verified);
}

// IPv6 literals are bracketed in the URL, an IPv4-mapped address is reduced to plain IPv4, and
// with no address some non-empty host is still returned.
TEST(AssetUrl, HostPortAndVersion) {
  EXPECT_EQ(sync_asset_url("10.0.0.2", 8765, CLIP_ID, "EN", "ab"),
            "http://10.0.0.2:8765/sync/assets/" + std::string(CLIP_ID) + "/EN/ab");
  EXPECT_EQ(sync_asset_url("fe80::1", 8765, "c", "EN", "ab"),
            "http://[fe80::1]:8765/sync/assets/c/EN/ab");
  EXPECT_EQ(studio_host_for(std::string("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(studio_host_for(std::string("::ffff:127.0.0.1")), "127.0.0.1");
  EXPECT_FALSE(studio_host_for(std::nullopt).empty());
}

}  // namespace
}  // namespace olv::sync
