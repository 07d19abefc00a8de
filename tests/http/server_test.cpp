// The server over real loopback sockets: answers, limits, ranges, cross-origin rules, the loop
// handle and WebSockets.
#include "support/gunzip.hpp"
#include "http/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "core/errors.hpp"
#include "core/save_error.hpp"
#include "http/host_check.hpp"
#include "support/studio_process.hpp"
#include "support/ws_client.hpp"

namespace olv::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::http_call;
using test::HttpCall;
using test::raw_exchange;
using test::websocket_handshake_status;

// Each test gets its own server. SetUp registers every route on the router, starts the server
// listening on an ephemeral loopback port and runs it on a thread of its own; TearDown stops the
// server and then joins that thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the decoded path parameters so callers can see what was routed.
    auto ok = [](Request& r) { return Response::json({{"ok", true}, {"params", r.params}}); };
    router.get("/items/{id}", ok);
    // The POST on the same pattern has a 1024-byte body limit; BodyLimitIsPerRoute relies on 1024
    // bytes passing and 1025 being refused with 413.
    router.post("/items/{id}", ok, {.max_body_bytes = 1024});
    router.post("/model", [](Request& r) {
      auto v = validate_model(r, {{"n", FieldType::Integer}});
      return Response::json({{"n", v["n"]}});
    });
    // Each kind throws a different error type. ErrorKindsBecomeDetailAnswers expects every one of
    // them to come back as a status plus a {"detail": ...} body.
    router.get("/fail/{kind}", [](Request& r) -> Response {
      const auto& kind = r.param("kind");
      if (kind == "400") throw HttpError(400, "bad data");
      if (kind == "404") throw HttpError(404, "no such item");
      if (kind == "409") throw HttpError(409, json{{"reason", "conflict"}});
      // Error kinds that a handler lets through are answered by the server itself.
      if (kind == "missing") throw core::NotFoundError("unknown sync run");
      if (kind == "warned") throw core::ConflictError(json{{"message", "acknowledge"}});
      if (kind == "corrupted") throw core::UnavailableError("Clip 'x' is corrupted: y");
      const auto full = std::error_code(ENOSPC, std::generic_category());
      // Going through core::saving with "the clip" makes the 507 detail end "save the clip";
      // thrown without it, the same ENOSPC error reads "save the change".
      if (kind == "full")
        core::saving("the clip", [&] { throw fs::filesystem_error("write", "/d/c.ovm", full); });
      // A file-system failure that nothing named is still answered with its reason.
      if (kind == "full-unnamed") throw fs::filesystem_error("write", "/d/c.ovm", full);
      if (kind == "io-unnamed")
        throw fs::filesystem_error("write", "/d/c.ovm",
                                   std::error_code(EIO, std::generic_category()));
      // Any other kind, such as "other", ends here and is expected as 500 "Internal Server Error".
      throw std::runtime_error("boom");
    });
    router.get("/file", [this](Request&) {
      FileSource f;
      f.path = file_path.string();
      // This strong tag is what If-Range is compared against. Only the exact "\"v1\"" honours a
      // range; the weak W/"v1" does not.
      f.etag = "\"v1\"";
      f.content_type = "video/mp4";
      return Response::file_stream(f);
    });
    router.get("/file-sized", [this](Request&) {
      FileSource f;
      f.path = file_path.string();
      // The expected size differs from the real 100000-byte file, and FileAnswersHonourRanges
      // expects that mismatch to be answered with 409.
      f.expected_size = 12345;
      return Response::file_stream(f);
    });
    // big_path is empty until a test assigns it; the lambda reads the member when the request
    // arrives, so a test must set it before its first request to /big.
    router.get("/big", [this](Request&) {
      FileSource f;
      f.path = big_path.string();
      return Response::file_stream(f);
    });
    // The handler returns without answering. The detached thread answers 50 ms later, and the flag
    // is set before respond is called, so by the time the client has its answer the flag already
    // reads true.
    router.add_async("POST", "/later", [this](Request&, Responder respond) {
      std::thread([respond, this] {
        std::this_thread::sleep_for(50ms);
        worker_thread_answered = true;
        respond(Response::json({{"later", true}}));
      }).detach();
    });
    // fut.get() blocks this handler until the timer fires, so it only works if the handler runs
    // somewhere other than the loop thread that must run the timer; the answer carries whether the
    // callback saw in_loop_thread() true.
    router.get("/timer", [this](Request&) {
      auto fired = std::make_shared<std::promise<bool>>();
      auto fut = fired->get_future();
      server->loop().call_later(
          20ms, [this, fired] { fired->set_value(server->loop().in_loop_thread()); });
      return Response::json({{"on_loop", fut.get()}});
    });
    // This route streams its body into a file in the test's temporary directory, with a 64 MiB
    // limit. The answer reports the file's size, the in-memory body length (expected to be 0) and
    // the file's path, so the test can check afterwards that the file was removed.
    router.post(
        "/upload",
        [](Request& r) {
          auto size = fs::file_size(r.body_file);
          return Response::json(
              {{"size", size}, {"in_memory", r.body.size()}, {"file", r.body_file}});
        },
        {.max_body_bytes = 64u << 20, .body_to_file = true, .body_file_dir = tmp.path().string()});
    // opened and closed count the connections that reached on_open and on_close; frames larger
    // than 4096 bytes end the connection.
    router.websocket(
        "/ws/echo/{name}",
        WsHandlers{
            .on_open =
                [this](const WsPtr& c) {
                  opened++;
                  c->send_text("hello " + c->request().param("name"));
                },
            .on_message = [](const WsPtr& c, std::string&& text) { c->send_text("echo:" + text); },
            .on_close = [this](const WsPtr&) { closed++; },
            .max_frame_bytes = 4096,
        });
    // Only this path is listed in ws_deflate_routes, which makes it the one route that may agree
    // to permessage-deflate.
    router.websocket("/ws/deflate", WsHandlers{.on_message = [](const WsPtr& c, std::string&& text) {
                       c->send_text("echo:" + text);
                     }});

    router.get("/kept", [this](Request&) { return Response::kept_answer(kept); });
    // Built on the loop: its compression still runs on a worker.
    router.get("/on-loop", [this](Request&) { return Response::text(kept->text(), "application/json"); },
               {.exec = Exec::Loop});

    // The file is written before the server starts, so /file can serve it from the first request.
    file_path = tmp.path() / "clip.mp4";
    std::ofstream(file_path, std::ios::binary) << content;

    ServerOptions opts;
    opts.address = "127.0.0.1";
    // Port 0 lets the system choose a free port; url() and the raw-socket tests ask server->port()
    // for the real one.
    opts.port = 0;
    // SilentClientIsDisconnectedAfterTheReadTimeout expects a close well before 2.5 s, which this
    // 500 ms timeout provides.
    opts.read_timeout = 500ms;
    opts.worker_threads = 2;
    opts.ws_deflate_routes = {"/ws/deflate"};
    // Only loopback names and studio.test pass. An empty or unparsable Host fails
    // parse_host_header, and every refused host is answered with 421.
    opts.host_allowed = [](std::string_view host) {
      const auto h = parse_host_header(host);
      return h && (is_loopback_host(h->name) || h->name == "studio.test");
    };
    // listen() comes before the run thread starts, so the port is bound and known by the time
    // SetUp returns.
    server = std::make_unique<Server>(router, opts);
    server->listen();
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // Stopping first lets run() return, so the join cannot hang.
    server->stop();
    thread.join();
  }
  std::string url(const std::string& p) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + p;
  }

  test::TempDir tmp;
  Router router;
  std::unique_ptr<Server> server;
  std::thread thread;
  fs::path file_path, big_path;
  // 100000 bytes cycling a to z, so any range can be checked against substr of this string.
  std::string content = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  // About 60000 rows of roughly 25 bytes each, around 1.5 MB. The trailing "0]" closes the array
  // after the last comma, and the tag is weak.
  std::shared_ptr<const KeptAnswer> kept = [] {
    std::string s = "[";
    for (int i = 0; i < 60000; ++i) s += "{\"row\":" + std::to_string(i) + ",\"ok\":true},";
    s += "0]";
    return std::make_shared<const KeptAnswer>(std::move(s), weak_etag("kept-1"));
  }();
  // Atomic because the WebSocket handlers update these on server threads while the test thread
  // reads them.
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> worker_thread_answered{false};
};

using test::gunzip;

// A kept answer of megabytes goes out whole in either encoding, from a worker route and from a
// loop route alike; HEAD tells its length; a matching tag answers 304 without a body.
TEST_F(ServerTest, LargeJsonAnswersGoOutWholeCompressedOrNotModified) {
  const std::string& text = kept->text();
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
    bool gzip;
  };
  const Case cases[] = {
      {"GET", "/kept", {}, 200, false},
      {"GET", "/kept", {"Accept-Encoding: gzip"}, 200, true},
      {"GET", "/kept", {"If-None-Match: " + kept->etag()}, 304, false},
      {"GET", "/kept", {"If-None-Match: W/\"other\"", "Accept-Encoding: gzip"}, 200, true},
      {"GET", "/on-loop", {"Accept-Encoding: gzip"}, 200, true},
      {"GET", "/on-loop", {}, 200, false},
  };
  for (const auto& c : cases) {
    // Labels failures with the path and the first header, so the otherwise identical cases can be
    // told apart.
    SCOPED_TRACE(std::string(c.path) + " " + (c.headers.empty() ? "" : c.headers.front()));
    auto r = http_call({c.method, url(c.path), {}, c.headers});
    ASSERT_EQ(r.status, c.status);
    // A matching If-None-Match returns the tag again with an empty body. A non-matching weak tag,
    // as in the fourth case, gets the full answer.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("etag"), kept->etag());
      continue;
    }
    // Every full answer names Accept-Encoding in Vary, compressed or not, and its Content-Length
    // must equal the bytes actually received.
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("content-encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(c.gzip ? gunzip(r.body) : r.body, text);
  }
  // HEAD with gzip accepted reports the compressed length while sending no body.
  auto head = http_call({"HEAD", url("/kept"), {}, {"Accept-Encoding: gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(kept->gzip().size()));
}

TEST_F(ServerTest, ErrorKindsBecomeDetailAnswers) {
  struct Case {
    const char* path;
    long status;
    json detail;
  };
  std::vector<Case> cases = {
      {"/fail/400", 400, "bad data"},
      {"/fail/404", 404, "no such item"},
      {"/fail/409", 409, {{"reason", "conflict"}}},
      {"/fail/missing", 404, "unknown sync run"},
      {"/fail/warned", 409, {{"message", "acknowledge"}}},
      {"/fail/corrupted", 500, "Clip 'x' is corrupted: y"},
      {"/fail/full", 507, "Not enough space on the data disk to save the clip"},
      {"/fail/full-unnamed", 507, "Not enough space on the data disk to save the change"},
      {"/fail/io-unnamed", 500,
       "Could not save the change: the data disk reported an input/output error"},
      {"/fail/other", 500, "Internal Server Error"},
      {"/nowhere", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    // Each answer body must be exactly {"detail": ...}; a string detail and an object detail are
    // both carried through unchanged.
    auto r = http_call({"GET", url(c.path)});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json::parse(r.body), (json{{"detail", c.detail}})) << c.path;
  }
  // /items/{id} exists only for GET and POST, so PUT gets 405 rather than 404.
  auto r = http_call({"PUT", url("/items/1")});
  EXPECT_EQ(r.status, 405);
}

TEST_F(ServerTest, ModelMismatchAnswers422WithDetailList) {
  // A type mismatch in the model becomes 422 with a detail list holding one {loc, msg, type}
  // entry.
  auto r =
      http_call({"POST", url("/model"), R"({"n": "three"})", {"Content-Type: application/json"}});
  ASSERT_EQ(r.status, 422);
  auto detail = json::parse(r.body)["detail"];
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0]["loc"], json::array({"body", "n"}));
  EXPECT_EQ(detail[0]["type"], "type_error.integer");
  EXPECT_TRUE(detail[0].contains("msg"));

  // A body that is not JSON at all is also answered with 422.
  auto bad = http_call({"POST", url("/model"), "{not json", {}});
  EXPECT_EQ(bad.status, 422);
  // The accepted answer is compact JSON with no spaces.
  EXPECT_EQ(http_call({"POST", url("/model"), R"({"n": 3})", {}}).body, R"({"n":3})");
}

TEST_F(ServerTest, BodyLimitIsPerRoute) {
  EXPECT_EQ(http_call({"POST", url("/items/1"), std::string(1024, 'x')}).status, 200);
  // 1024 bytes is exactly the limit and passes; one byte more is refused with 413.
  EXPECT_EQ(http_call({"POST", url("/items/1"), std::string(1025, 'x')}).status, 413);
  // Chunked bodies have no length up front; the limit still holds.
  auto chunked =
      http_call({"POST", url("/items/1"), std::string(5000, 'x'), {"Transfer-Encoding: chunked"}});
  EXPECT_EQ(chunked.status, 413);
  // A refused body must leave the server able to answer the next request.
  EXPECT_EQ(http_call({"GET", url("/items/2")}).status, 200) << "the server goes on serving";
}

TEST_F(ServerTest, StreamsLargeBodiesIntoATemporaryFileAndRemovesIt) {
  // A 3 MiB body; the route's body_to_file setting means none of it is expected to stay in memory.
  std::string body(3u << 20, 'z');
  auto r = http_call({"POST", url("/upload"), body, {}});
  ASSERT_EQ(r.status, 200);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["size"], body.size());
  EXPECT_EQ(j["in_memory"], 0);
  // The pause gives the server time to delete the temporary file after it has answered.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(j["file"].get<std::string>()));
}

TEST_F(ServerTest, SilentClientIsDisconnectedAfterTheReadTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The headers are left unfinished, with no blank line, so the server keeps waiting for more.
  std::string partial = "GET /items/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(fd, partial.data(), partial.size(), 0);
  // A 3 s client timeout is longer than the server's 500 ms read timeout, so recv returns because
  // the server acted, not because the client gave up.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  auto t0 = std::chrono::steady_clock::now();
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  // A return of 0 is an orderly close by the server. A timeout would return -1 and also fail the
  // 2500 ms check below.
  EXPECT_EQ(n, 0) << "the server closes the connection";
  EXPECT_LT(waited, 2500ms);
}

// A downloader that goes away in the middle of a file (a headset whose sync was cancelled) makes
// the next sendfile(2) on its socket fail with EPIPE, which would end the whole process with
// SIGPIPE unless the server has that signal ignored.
TEST_F(ServerTest, ADownloaderThatHangsUpMidFileLeavesTheServerRunning) {
  big_path = tmp.path() / "large.bin";
  {
    std::ofstream out(big_path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << block;
  }
  // Five rounds, so the server has to survive several failed writes, not just one.
  for (int round = 0; round < 5; ++round) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string get = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, get.data(), get.size(), 0);
    char buf[4096];
    // Waiting for the first bytes ensures the server has started sending the file before the
    // client leaves.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    // Half-close first, so the server keeps writing into a connection whose reader is gone.
    ::shutdown(fd, SHUT_RD);
    ::close(fd);
    // The pause gives the server time to attempt its next write on the dead socket.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(http_call({"GET", url("/items/1")}).status, 200) << "the server serves on";
}

TEST_F(ServerTest, BadlyFramedRequestsAreAnsweredThenClosed) {
  // The Host header is valid, so each case can only fail on its framing, never on the host check.
  const std::string post = "POST /items/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"length not a number", post + "Content-Length: abc\r\n\r\n{}", "HTTP/1.1 400"},
      {"negative length", post + "Content-Length: -5\r\n\r\n{}", "HTTP/1.1 400"},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 400"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a NUL in a header", post + std::string("X-A: a\0b\r\nContent-Length: 2\r\n\r\n{}", 33),
       "HTTP/1.1 400"},
      {"unknown version", "GET /items/1 HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 505"},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501"},
  };
  for (const auto& c : cases) {
    // raw_exchange sends the bytes exactly as given, which lets malformed framing reach the server
    // intact.
    const std::string answer = raw_exchange(server->port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << ": " << answer.substr(0, 80);
  }
  // The server serves on.
  EXPECT_EQ(http_call({"GET", url("/items/1")}).status, 200);
}

TEST_F(ServerTest, FileAnswersHonourRanges) {
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
    std::uint64_t first, length;  // expected slice of content
    const char* content_range;
  };
  const auto size = content.size();
  // With size 100000: "-10" gives 99990..99999 and "99000-" gives 1000 bytes. A stale or weak
  // If-Range, several ranges, or a malformed header each fall back to a full 200 answer.
  std::vector<Case> cases = {
      {"whole", {}, 200, 0, size, ""},
      {"first byte", {"Range: bytes=0-0"}, 206, 0, 1, "bytes 0-0/100000"},
      {"suffix", {"Range: bytes=-10"}, 206, size - 10, 10, "bytes 99990-99999/100000"},
      {"open-ended", {"Range: bytes=99000-"}, 206, 99000, 1000, "bytes 99000-99999/100000"},
      {"past the end", {"Range: bytes=100000-"}, 416, 0, 0, "bytes */100000"},
      {"if-range match",
       {"Range: bytes=10-19", "If-Range: \"v1\""},
       206,
       10,
       10,
       "bytes 10-19/100000"},
      {"if-range stale", {"Range: bytes=10-19", "If-Range: \"v0\""}, 200, 0, size, ""},
      {"if-range weak", {"Range: bytes=10-19", "If-Range: W/\"v1\""}, 200, 0, size, ""},
      {"multi-range", {"Range: bytes=0-1,5-6"}, 200, 0, size, ""},
      {"malformed", {"Range: bytes=x-y"}, 200, 0, size, ""},
  };
  for (const auto& c : cases) {
    auto r = http_call({"GET", url("/file"), "", c.headers});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.what;
    if (c.status != 416) {
      EXPECT_EQ(r.body, content.substr(c.first, c.length)) << c.what;
      EXPECT_EQ(r.header("etag"), "\"v1\"") << c.what;
      EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.what;
      EXPECT_EQ(r.header("content-type"), "video/mp4") << c.what;
    }
  }
  auto head = http_call({"HEAD", url("/file")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  EXPECT_TRUE(head.body.empty());

  // Refused because the expected size of 12345 does not match the file's 100000 bytes.
  EXPECT_EQ(http_call({"GET", url("/file-sized")}).status, 409)
      << "a file of another size is refused";
  // Once the file is gone, the same route answers 404.
  fs::remove(file_path);
  EXPECT_EQ(http_call({"GET", url("/file")}).status, 404);
}

TEST_F(ServerTest, RangesBeyondFourGibibytes) {
  big_path = tmp.path() / "big.bin";
  // 5 GiB + 17 bytes, with the marker at 4.5 GiB + 3, so both the offset and the total size are
  // beyond 32 bits.
  const std::uint64_t big = (5ull << 30) + 17;
  const std::uint64_t at = (9ull << 29) + 3;  // 4.5 GiB + 3
  {
    int fd = ::open(big_path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes the file that long without writing data; every byte other than the marker
    // reads back as zero.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);  // sparse: no disk space used
    ASSERT_EQ(::pwrite(fd, "MARKER", 6, static_cast<off_t>(at)), 6);
    ::close(fd);
  }
  auto r = http_call({"GET",
                      url("/big"),
                      "",
                      {"Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 5)}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "MARKER");
  EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(at) + "-" +
                                           std::to_string(at + 5) + "/" + std::to_string(big));
  // "-1" asks for the last byte, which lies in the unwritten part and reads as a single NUL.
  auto tail = http_call({"GET", url("/big"), "", {"Range: bytes=-1"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, std::string(1, '\0'));
  auto head = http_call({"HEAD", url("/big")});
  EXPECT_EQ(head.header("content-length"), std::to_string(big));
}

// Headsets send no Origin and the pages are same-origin: a page of another site gets no
// cross-origin allowance, and whatever it sends is refused, reads, preflights and sockets alike.
TEST_F(ServerTest, RequestsFromPagesOfOtherSitesAreRefusedWithoutAllowance) {
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* what;
    HttpCall call;
    long status;
  };
  // Requests with no Origin and same-origin requests are served; any other origin is refused with
  // 403, including another port on the same host, "null", a request for a path that does not
  // exist, and a preflight.
  std::vector<Case> cases = {
      {"read, no origin (headsets)", {"GET", url("/items/1")}, 200},
      {"write, no origin", {"POST", url("/items/1"), "{}", {}}, 200},
      {"read, same origin", {"GET", url("/items/1"), "", {"Origin: http://127.0.0.1:" + port}}, 200},
      {"write, same origin",
       {"POST", url("/items/1"), "{}", {"Origin: http://127.0.0.1:" + port}},
       200},
      {"read, other site", {"GET", url("/items/1"), "", {"Origin: http://evil.example"}}, 403},
      {"read of a missing path, other site",
       {"GET", url("/nothing"), "", {"Origin: http://evil.example"}},
       403},
      {"write, other site", {"POST", url("/items/1"), "{}", {"Origin: http://evil.example"}}, 403},
      {"write, other port", {"POST", url("/items/1"), "{}", {"Origin: http://127.0.0.1:1"}}, 403},
      {"write, opaque origin", {"POST", url("/items/1"), "{}", {"Origin: null"}}, 403},
      {"preflight, other site",
       {"OPTIONS",
        url("/items/1"),
        "",
        {"Origin: http://evil.example", "Access-Control-Request-Method: POST",
         "Access-Control-Request-Headers: content-type"}},
       403},
  };
  for (auto& c : cases) {
    // The 2 s timeout bounds each call, so a server that never answers fails the case instead of
    // hanging the test.
    c.call.timeout_ms = 2000;
    const auto r = http_call(c.call);
    EXPECT_EQ(r.status, c.status) << c.what;
    // No answer may carry any access-control-allow header, not even the refusals.
    for (const auto& [name, value] : r.headers)
      EXPECT_FALSE(name.starts_with("access-control-allow")) << c.what << ": " << name;
    if (c.status == 403)
      EXPECT_EQ(json::parse(r.body, nullptr, false),
                json({{"detail", "Cross-site request refused"}}))
          << c.what;
  }
  const std::string host = "127.0.0.1:" + port;
  // The WebSocket handshake follows the same origin rule: upgraded (101) without an Origin or with
  // the same origin, refused with 403 for another site.
  EXPECT_EQ(websocket_handshake_status(server->port(), "/ws/echo/x", host), 101) << "no origin (headsets)";
  EXPECT_EQ(websocket_handshake_status(server->port(), "/ws/echo/x", host, "http://" + host), 101);
  EXPECT_EQ(websocket_handshake_status(server->port(), "/ws/echo/x", host, "http://evil.example"), 403);
}

// A page that rebinds its own name to the Studio's address addresses it by that name: every
// request for a host that is not the Studio's own is refused before it is routed.
TEST_F(ServerTest, RequestsForForeignHostsAreMisdirected) {
  const std::string port = std::to_string(server->port());
  struct Host {
    std::string name;
    bool served;
  } hosts[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"studio.test:" + port, true},
      {"evil.example:" + port, false},
      {"192.0.2.7:" + port, false},  // another machine's address
      {"", false},
  };
  struct Call {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long served_status;
  } calls[] = {
      {"read", "GET", "/items/1", "", {}, 200},
      {"write", "POST", "/items/1", "{}", {"Content-Type: application/json"}, 200},
  };
  for (const auto& h : hosts) {
    // The socket handshake goes through the same host check, answering 101 for allowed hosts and
    // 421 for the rest.
    EXPECT_EQ(websocket_handshake_status(server->port(), "/ws/echo/x", h.name), h.served ? 101 : 421)
        << "socket for " << h.name;
    for (const auto& c : calls) {
      SCOPED_TRACE("Host: " + h.name + " " + c.what);
      auto headers = c.headers;
      // "Host;" is how curl is told to send an empty Host.
      headers.push_back(h.name.empty() ? "Host;" : "Host: " + h.name);
      const auto r = http_call({c.method, url(c.path), c.body, headers, 2000});
      // A refused host gets 421 for reads and writes alike, with a detail that begins "Misdirected
      // request".
      EXPECT_EQ(r.status, h.served ? c.served_status : 421);
      if (h.served) continue;
      const auto answer = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << r.body;
      EXPECT_TRUE(answer["detail"].get<std::string>().starts_with("Misdirected request"))
          << r.body;
    }
  }
  // Same-site pages under a foreign name are refused as well: the name decides first.
  EXPECT_EQ(http_call({"GET",
                       url("/items/1"),
                       "",
                       {"Host: evil.example:" + port, "Origin: http://evil.example:" + port}})
                .status,
            421);
  // An HTTP/1.0 request with no Host header at all is also answered with 421.
  const std::string raw = raw_exchange(server->port(), "GET /items/1 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 421")) << raw.substr(0, 80);
}

TEST_F(ServerTest, AsyncAnswersAndTimersRunOnTheLoop) {
  auto r = http_call({"POST", url("/later"), "", {}});
  EXPECT_EQ(r.status, 200);
  // The flag is set before respond is called, so it is already true once the answer arrives.
  EXPECT_TRUE(worker_thread_answered);
  // on_loop is true only if the timer callback ran on the server's loop thread.
  EXPECT_EQ(json::parse(http_call({"GET", url("/timer")}).body)["on_loop"], true);
}

TEST_F(ServerTest, WebSocketEchoFrameLimitAndCloseNotification) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  asio::io_context ioc;
  auto connect = [&](beast::websocket::stream<asio::ip::tcp::socket>& ws, const std::string& path) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
    ws.handshake("127.0.0.1", path);
  };
  {
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    // The %20 in the path is decoded before it reaches the name parameter, which makes the
    // greeting "hello alpha one".
    connect(ws, "/ws/echo/alpha%20one");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello alpha one");
    buf.clear();
    ws.write(asio::buffer(std::string("ping")));
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:ping");
    ws.close(beast::websocket::close_code::normal);
  }
  {
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    connect(ws, "/ws/echo/big");
    beast::flat_buffer buf;
    ws.read(buf);
    buf.clear();
    // 8192 bytes, twice the route's 4096-byte frame limit.
    ws.write(asio::buffer(std::string(8192, 'x')));  // over the 4 KiB frame limit
    beast::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec) << "an oversized frame ends the connection";
  }
  // on_close runs on the server's threads after the client has gone, so the test polls for up to
  // about 1 s until both closes have been counted.
  for (int i = 0; i < 50 && closed < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(closed, 2);

  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
  // A path with no WebSocket route makes the handshake itself fail.
  ws.handshake("127.0.0.1", "/ws/unknown", ec);
  EXPECT_TRUE(ec) << "unknown WebSocket paths are refused";
}

// A route that agrees to permessage-deflate does so only with a peer that offers it, and its
// frames arrive whole either way; other routes never agree.
TEST_F(ServerTest, WebSocketDeflateOnlyWhereTheRouteAgreesAndThePeerOffers) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  struct Case {
    std::string path;
    bool offer;
    bool agreed;
    std::string greeting;  // the route's first frame, if it sends one
  };
  // Agreement needs both conditions: the route is listed and the client offers. /ws/echo/x refuses
  // even when offered, and that route also sends a greeting first.
  const Case cases[] = {
      {"/ws/deflate", true, true, ""},
      {"/ws/deflate", false, false, ""},
      {"/ws/echo/x", true, false, "hello x"},
  };
  // Small frames stay as they are; a large one repeats itself, as a headset's status does.
  const std::string repeated = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\"clip-" + std::to_string(i % 40) + "\",";
    return s;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.offer ? " offered" : " not offered"));
    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    // client_enable decides whether the handshake offers permessage-deflate at all.
    beast::websocket::permessage_deflate offer;
    offer.client_enable = c.offer;
    ws.set_option(offer);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
    beast::websocket::response_type res;
    ws.handshake(res, "127.0.0.1", c.path);
    // Whether deflate was agreed is read from the Sec-WebSocket-Extensions header of the handshake
    // response.
    EXPECT_EQ(std::string(res[beast::http::field::sec_websocket_extensions]).find("permessage-deflate") !=
                  std::string::npos,
              c.agreed);
    if (!c.greeting.empty()) {
      beast::flat_buffer buf;
      ws.read(buf);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), c.greeting);
    }
    // The repeated text is sent twice, so an echo that breaks on a second compressed frame, not
    // only the first, would fail the test.
    for (const std::string& text : {std::string("ok"), repeated, repeated}) {
      ws.write(asio::buffer(text));
      beast::flat_buffer buf;
      ws.read(buf);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + text);
    }
    ws.close(beast::websocket::close_code::normal);
  }
}

}  // namespace
}  // namespace olv::http
