// Reference videos over HTTP on the real binary and a temporary data folder: the streamed upload
// and its refusals, an upload cut off mid-body, previews with ranges and validators, the preview
// errors, and the demo clip seeded on first start.
#include <arpa/inet.h>
#include "build_dirs.hpp"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "content/media.hpp"
#include "content/program_config.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The demo test loads clips/DEMO_ID.ovm and expects this id in the seed marker, so the seeded demo
// clip must carry exactly this id; start() also writes it into the marker to block seeding.
const std::string DEMO_ID = "dc9e7791-5334-4af9-932b-099876938c79";
// In the range test this id is saved with a reference. The error test never saves it, so there it
// stands for a clip that does not exist.
const std::string CLIP_ID = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
// The same boundary goes into every multipart() body and every Content-Type header; if the two
// disagree, the server cannot split the body.
const std::string BOUNDARY = "----olvanta-test-7d2a";

// Missing parent folders are created first, and truncation makes a second call replace the whole
// content. The range test relies on this to swap Forest.mov for a 1200-byte file.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Names come back sorted so tests can compare against a literal vector. The error_code overload
// means a missing folder yields an empty list instead of throwing, so an uploads folder that was
// never created counts as empty.
std::vector<std::string> names_in(const fs::path& folder, std::string_view except = {}) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != except) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A filename of nullopt drops the filename attribute, which turns the part into a plain form
// field. For example, multipart("file", "a.mp4", "x") gives the opening boundary line, the
// disposition, Content-Type, a blank line, "x", then CRLF and the closing "--" boundary "--".
std::string multipart(const std::string& field, const std::optional<std::string>& filename,
                      const std::string& content) {
  std::string disposition = "Content-Disposition: form-data; name=\"" + field + "\"";
  if (filename) disposition += "; filename=\"" + *filename + "\"";
  return "--" + BOUNDARY + "\r\n" + disposition + "\r\nContent-Type: video/mp4\r\n\r\n" + content +
         "\r\n--" + BOUNDARY + "--\r\n";
}

// Binary content that holds line ends and dashes, as video data does.
std::string video_bytes(std::size_t size, char seed) {
  // The string keeps its requested size throughout, because the later replace swaps six bytes for
  // six bytes.
  std::string bytes(size, '\0');
  // Each byte is (i*31+seed) & 0xFF, so seed 1 starts 1, 32, 63 and seed 2 starts 2, 33, 64.
  // Different seeds therefore give uploads that compare unequal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  // At offsets 0, 4096, 8192 and so on, six bytes become CR LF "--" CR LF: a line end followed by
  // dashes that a careless parser might take for a boundary. The i+8 < size guard keeps each write
  // inside the string, so a 1000-byte buffer gets only the one at offset 0.
  for (std::size_t i = 0; i + 8 < size; i += 4096) bytes.replace(i, 6, "\r\n--\r\n");
  return bytes;
}

// The server is not launched in SetUp. Each test calls start() itself, so it can first place
// configuration, videos or clip files in the fresh TempDir.
class ReferenceVideoTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<StudioProcess> studio;

  // The tests read the stored configuration, uploads and clips from this folder under the TempDir
  // that is passed to StudioProcess.
  fs::path data() const { return tmp.path() / "programdata" / "Olvanta"; }
  fs::path references() const { return data() / "reference_clips"; }
  // What reference_clips/ holds apart from the installed demo video.
  std::vector<std::string> uploaded() const {
    return names_in(references(), "Olvanta_Intro_Reference.mp4");
  }
  std::string url(const std::string& path) const { return studio->url(path); }

  // The previous StudioProcess is released before the next one is created, so two servers never
  // share the folder. On a restart the new server sees everything the last run left behind.
  void start(bool with_demo = false) {
    studio.reset();
    // The demo clip is seeded on a fresh data folder unless the marker says it was seeded before.
    if (!with_demo)
      write_file(data() / "config" / "demo_seed.json", "{\"clip_id\": \"" + DEMO_ID + "\"}");
    studio = std::make_unique<StudioProcess>(tmp.path());
  }
  // Every upload carries the multipart header with the shared boundary and passes 20000 as the
  // call's last field; the refusal calls below leave that field out.
  HttpResult upload(const std::string& body) {
    return http_call({"POST",
                      url("/api/upload-reference-video"),
                      body,
                      {"Content-Type: multipart/form-data; boundary=" + BOUNDARY},
                      20000});
  }
  // The clip file is written straight into clips/ while the server runs. A nullopt reference
  // leaves reference_media unset, which the error test uses for its "No reference_media" case.
  void save_clip(const std::string& id, const std::optional<std::string>& reference) {
    content::MediaClip clip;
    clip.clip_id = id;
    clip.display_name = "Forest";
    clip.clip_number = 4;
    if (reference) clip.reference_media = content::ReferenceMedia{*reference};
    content::save_media(data() / "clips" / (id + ".ovm"), clip);
  }
  // Polls every 20 ms until uploads/ has no entries and returns false at the deadline, so
  // EXPECT_TRUE reports cleanup that never finished.
  bool staging_empties(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!names_in(data() / "uploads").empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Polls the log every 50 ms rather than checking once, so a line written after start() returns
  // is still found.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (studio->server_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The stored configuration starts out pointing reference_clips_path elsewhere and holds a
// cartridge. The test then checks that an upload moves the path to reference_clips/ and leaves the
// cartridge as it was.
TEST_F(ReferenceVideoTest, UploadStoresTheFileAndPointsTheConfigurationAtIt) {
  auto config = content::default_program_config(data());
  config.reference_clips_path = (tmp.path() / "elsewhere").string();
  config.scent_cartridge = {{"01", "Forest"}};
  content::save_program_config(data() / "config" / "program_config.ovc", config);
  start();

  const std::string first = video_bytes(300 * 1024, 1);
  // A Windows-style client path is cut down to its last part, and the reply names only Intro.mp4.
  auto result = upload(multipart("file", "C:\\Users\\x\\Intro.mp4", first));
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(json::parse(result.body), json({{"ok", true}, {"filename", "Intro.mp4"}}));
  EXPECT_EQ(read_file(references() / "Intro.mp4"), first);
  auto stored = content::load_program_config(data() / "config" / "program_config.ovc");
  EXPECT_EQ(stored.reference_clips_path, references().string());
  EXPECT_EQ(stored.scent_cartridge, config.scent_cartridge);
  // 300 * 1024 = 307200: the log counts the file content, not the larger multipart body around it.
  EXPECT_NE(studio->server_log().find("Reference video uploaded: 'Intro.mp4' (307200 bytes)"),
            std::string::npos);

  // The same name again replaces the file.
  const std::string second = video_bytes(1000, 2);
  // A POSIX-style path also comes down to Intro.mp4, so this upload overwrites the first rather
  // than adding a file.
  result = upload(multipart("file", "/home/op/Intro.mp4", second));
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(read_file(references() / "Intro.mp4"), second);

  // A 400 refusal is compared body for body. A 422 is checked only for an array "detail". The
  // "framing cut short" body keeps its first 120 characters: a 25-character boundary line, a
  // 65-character disposition, CRLF, the 23-character Content-Type, two CRLFs and the "x". The
  // closing boundary is what goes missing.
  struct Refusal {
    const char* name;
    HttpCall call;
    long status;
    std::string detail;  // the whole body for 422 is checked by type only
  } refusals[] = {
      {"dots only",
       {"POST",
        url("/api/upload-reference-video"),
        multipart("file", "..", "x"),
        {"Content-Type: multipart/form-data; boundary=" + BOUNDARY}},
       400,
       R"({"detail":"Invalid filename"})"},
      {"a name longer than a file system allows",
       {"POST",
        url("/api/upload-reference-video"),
        multipart("file", std::string(300, 'v') + ".mp4", "x"),
        {"Content-Type: multipart/form-data; boundary=" + BOUNDARY}},
       400,
       R"({"detail":"Invalid filename"})"},
      {"a folder path only",
       {"POST",
        url("/api/upload-reference-video"),
        multipart("file", "C:\\videos\\", "x"),
        {"Content-Type: multipart/form-data; boundary=" + BOUNDARY}},
       400,
       R"({"detail":"Invalid filename"})"},
      {"a field that is not a file",
       {"POST",
        url("/api/upload-reference-video"),
        multipart("file", std::nullopt, "x"),
        {"Content-Type: multipart/form-data; boundary=" + BOUNDARY}},
       422,
       ""},
      {"another field name",
       {"POST",
        url("/api/upload-reference-video"),
        multipart("video", "Other.mp4", "x"),
        {"Content-Type: multipart/form-data; boundary=" + BOUNDARY}},
       422,
       ""},
      {"not multipart",
       {"POST", url("/api/upload-reference-video"), "{}", {"Content-Type: application/json"}},
       422,
       ""},
      {"framing cut short",
       {"POST",
        url("/api/upload-reference-video"),
        multipart("file", "Other.mp4", "x").substr(0, 120),
        {"Content-Type: multipart/form-data; boundary=" + BOUNDARY}},
       400,
       R"({"detail":"There was an error parsing the body"})"},
  };
  // SCOPED_TRACE labels each failure with the case name, so one loop can report all seven refusals
  // separately.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    result = http_call(r.call);
    EXPECT_EQ(result.status, r.status) << result.body;
    if (!r.detail.empty()) {
      EXPECT_EQ(result.body, r.detail);
    }
    // A 422 must still be JSON whose detail is an array, the shape a validation error takes,
    // whatever the input was.
    if (r.status == 422) {
      EXPECT_TRUE(json::parse(result.body)["detail"].is_array());
    }
  }
  // Exactly one file remains: none of the refusals stored anything, and the second upload replaced
  // the first.
  EXPECT_EQ(uploaded(), std::vector<std::string>{"Intro.mp4"});
  // The HTTP layer removes each raw body once its answer is on the way.
  EXPECT_TRUE(staging_empties());
}

// The upload lies on the disk once: the staged body becomes the stored file, and an upload the
// disk cannot hold is refused before a byte of it is read.
TEST_F(ReferenceVideoTest, AnUploadIsStoredOnceAndOneTooLargeForTheDiskIsRefusedAtOnce) {
  start();
  // 3 << 20 is 3,145,728 bytes of content, well past the 4096-byte spacing of the dash lines.
  const std::string video = video_bytes(3 << 20, 4);
  auto result = upload(multipart("file", "Once.mp4", video));
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(read_file(references() / "Once.mp4"), video);
  EXPECT_TRUE(staging_empties());

  // The header declares four times the free space on the data folder's file system, and no body
  // follows the blank line. A 507 therefore has to come from the headers alone.
  const auto free_bytes = fs::space(data()).available;
  const std::string answer = raw_exchange(
      studio->port(),
      "POST /api/upload-reference-video HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=" +
          BOUNDARY + "\r\nContent-Length: " + std::to_string(free_bytes * 4) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 507")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Not enough disk space for this upload: "), std::string::npos) << answer;
  // The refused upload added nothing next to Once.mp4, and the staging folder is empty again
  // afterwards.
  EXPECT_EQ(uploaded(), std::vector<std::string>{"Once.mp4"});
  EXPECT_TRUE(staging_empties());
}

TEST_F(ReferenceVideoTest, AnUploadCutOffMidBodyLeavesNoFileBehind) {
  start();
  // 4 << 20 is 4 MiB of content, and the header below promises the full multipart size.
  const std::string body = multipart("file", "Cut.mp4", video_bytes(4 << 20, 3));
  // A raw socket lets the test send half the promised body and then close, which leaves the
  // request incomplete.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(studio->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head =
      "POST /api/upload-reference-video HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      BOUNDARY + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string sent = head + body.substr(0, body.size() / 2);
  // MSG_NOSIGNAL stops a reset from the server from raising SIGPIPE in the test process. A short
  // send fails the assertion.
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  // The partial body has reached the staging folder before the connection drops.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for a staged file to appear. If the close came first, the test would never
  // cover the removal of a partly written upload.
  while (names_in(data() / "uploads").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(names_in(data() / "uploads").empty());
  ::close(fd);

  // Once the connection is gone, the partial staged file must disappear and no reference file may
  // be left.
  EXPECT_TRUE(staging_empties());
  EXPECT_EQ(uploaded(), std::vector<std::string>{});
  // The service still takes the next upload.
  EXPECT_EQ(upload(multipart("file", "Whole.mp4", "abc")).status, 200);
  EXPECT_EQ(uploaded(), std::vector<std::string>{"Whole.mp4"});
}

TEST_F(ReferenceVideoTest, PreviewServesRangesWithValidators) {
  const std::string bytes = video_bytes(1000, 4);
  // The video is placed before the server starts, and the clip names it by bare file name only.
  write_file(references() / "Forest.mov", bytes);
  start();
  save_clip(CLIP_ID, "Forest.mov");
  const std::string preview = url("/preview-video/" + CLIP_ID);

  auto whole = http_get(preview);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, bytes);
  // The reply is labelled video/mp4 even though the file ends in .mov.
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-length"), "1000");
  // This validator is kept for the If-Range cases and for the check after the file changes.
  const std::string etag = whole.header("etag");
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string content_range;
    std::size_t first, length;  // expected slice of the file
  } cases[] = {
      {{"Range: bytes=0-"}, 206, "bytes 0-999/1000", 0, 1000},
      {{"Range: bytes=0-0"}, 206, "bytes 0-0/1000", 0, 1},
      {{"Range: bytes=100-5000"}, 206, "bytes 100-999/1000", 100, 900},
      {{"Range: bytes=250-499"}, 206, "bytes 250-499/1000", 250, 250},
      {{"Range: bytes=-500"}, 206, "bytes 500-999/1000", 500, 500},
      {{"Range: bytes=999-"}, 206, "bytes 999-999/1000", 999, 1},
      {{"Range: bytes=1000-"}, 416, "bytes */1000", 0, 0},
      {{"Range: bytes=abc"}, 200, "", 0, 1000},
      {{"Range: bytes=10-20", "If-Range: " + etag}, 206, "bytes 10-20/1000", 10, 11},
      {{"Range: bytes=10-20", "If-Range: \"stale\""}, 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    // The trace joins the Range header and any If-Range header so each case reads distinctly in a
    // failure.
    SCOPED_TRACE(c.headers[0] + (c.headers.size() > 1 ? " " + c.headers[1] : ""));
    auto r = http_call({"GET", preview, "", c.headers});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    // A 416 carries no slice, so only its status and Content-Range are checked.
    if (c.status == 416) continue;
    EXPECT_EQ(r.body, bytes.substr(c.first, c.length));
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
  }
  // HEAD reports the full length but sends an empty body.
  auto head = http_call({"HEAD", preview, "", {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());

  // A changed file gets a new validator, so a resumed read starts over.
  std::this_thread::sleep_for(20ms);
  write_file(references() / "Forest.mov", video_bytes(1200, 5));
  // The old ETag no longer matches the rewritten file, so the range is ignored and all 1200 new
  // bytes come back with 200.
  auto changed = http_call({"GET", preview, "", {"Range: bytes=10-20", "If-Range: " + etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body.size(), 1200u);
}

TEST_F(ReferenceVideoTest, PreviewErrorsNameWhatIsMissing) {
  start();
  // Each id is fixed so the expected detail text can name it exactly.
  const std::string none = "11111111-1111-4111-8111-111111111111";
  const std::string gone = "22222222-2222-4222-8222-222222222222";
  const std::string secret = "44444444-4444-4444-8444-444444444444";
  const std::string corrupt = "55555555-5555-4555-8555-555555555555";
  save_clip(none, std::nullopt);
  save_clip(gone, "Gone.mp4");
  write_file(tmp.path() / "secret.txt", "password");
  // secret.txt exists, yet the expected answer is a 404 naming its absolute path. A reference
  // outside reference_clips is therefore not served.
  save_clip(secret, (tmp.path() / "secret.txt").string());
  // A clip file that is not valid JSON must yield a 500 whose detail names the clip as corrupted.
  write_file(data() / "clips" / (corrupt + ".ovm"), "{not json");

  struct Case {
    std::string path;
    long status;
    std::string detail_prefix;
  } cases[] = {
      {"/preview-video/" + CLIP_ID, 404, "Clip '" + CLIP_ID + "' not found"},
      {"/preview-video/" + none, 404, "No reference_media defined for this clip"},
      {"/preview-video/" + gone, 404, "Video file not found: Gone.mp4"},
      {"/preview-video/" + secret, 404,
       "Video file not found: " + (tmp.path() / "secret.txt").string()},
      {"/preview-video/" + corrupt, 500, "Clip '" + corrupt + "' is corrupted: "},
      {"/preview-video/..%5C..%5Cconfig%5Cprogram_config", 404,
       "Clip '..\\..\\config\\program_config' not found"},
      // ".." spelled so that the client sends it as it stands instead of resolving it away.
      {"/preview-video/%2e%2e", 404, ""},  // refused by the router or as an unknown clip
      {"/preview-local-file/not-a-token", 404, "Unknown or expired preview token"},
      {"/preview-local-file/..%2F..%2Fetc%2Fpasswd", 404, "Unknown or expired preview token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http_get(url(c.path));
    EXPECT_EQ(r.status, c.status) << r.body;
    // json::parse throws on a body that is not JSON, so every case must answer in JSON. A missing
    // "detail" becomes an empty string, which only the case with an empty prefix accepts.
    const auto detail = json::parse(r.body).value("detail", std::string());
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
  }
}

TEST_F(ReferenceVideoTest, DemoClipIsSeededOnceOnAFreshDataFolder) {
  start(/*with_demo=*/true);
  // Seeding is reported in the log, and the clip file is read only after that line shows up.
  ASSERT_TRUE(wait_for_log("Demo seed status: seeded")) << studio->server_log();
  const fs::path clip_file = data() / "clips" / (DEMO_ID + ".ovm");
  auto demo = content::load_media(clip_file);
  EXPECT_EQ(demo.clip_number, 1);
  EXPECT_NE(
      studio->server_log().find("Demo seed: seeded canonical Intro demo as clip #1 (" + DEMO_ID +
                                ".ovm); playable media is built into the Player, nothing copied"),
      std::string::npos);
  const json marker = json::parse(read_file(data() / "config" / "demo_seed.json"));
  EXPECT_EQ(marker["clip_id"], DEMO_ID);
  EXPECT_EQ(marker["clip_number"], 1);
  EXPECT_EQ(marker["studio_version"], "1.0.0-rc.5");
  // The demo takes number 1, so the counter's next number is 2.
  EXPECT_EQ(
      json::parse(read_file(data() / "config" / "clip_number_counter.json"))["next_clip_number"],
      2);

  // The installed reference video previews through the bare name.
  const std::string shipped =
      read_file(fs::path(OLVANTA_SOURCE_DIR) / "demo" / "Olvanta_Intro_Reference.mp4");
  auto preview = http_get(url("/preview-video/" + DEMO_ID));
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, shipped);

  // Present on the next start; after the operator deletes it, it does not come back.
  start(/*with_demo=*/true);
  ASSERT_TRUE(wait_for_log("Demo seed status: present")) << studio->server_log();
  EXPECT_EQ(http_call({"DELETE", url("/clips/" + DEMO_ID), "", {}}).status, 200);
  // After the clip is deleted, the marker alone stops a third start from seeding it again, and the
  // clip file stays gone.
  start(/*with_demo=*/true);
  ASSERT_TRUE(wait_for_log("Demo seed status: already_seeded")) << studio->server_log();
  EXPECT_FALSE(fs::exists(clip_file));
}

}  // namespace
}  // namespace olv::test
