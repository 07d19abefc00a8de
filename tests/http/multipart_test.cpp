// multipart/form-data bodies read from a file: boundaries, part headers, file names and the
// framing faults that must be refused.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/studio_process.hpp"

namespace olv::http {
namespace {

namespace fs = std::filesystem;

// The media type and the parameter name are matched without regard to case. A quoted value is
// unquoted, and other parameters before the boundary are skipped. A missing or empty boundary, or
// a type other than multipart/form-data, gives nullopt.
TEST(MultipartBoundary, FromTheContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> expected;
  } cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data;boundary=\"quoted boundary\"", "quoted boundary"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundaryX",
       "----WebKitFormBoundaryX"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.expected);
  }
}

// Each test writes a body to its own temporary file and scans it from disk.
class MultipartFile : public ::testing::Test {
 protected:
  olv::test::TempDir tmp;
  fs::path body = tmp.path() / "body";

  // The file is truncated on every call, so each scan sees only the bytes given.
  std::vector<MultipartPart> scan(const std::string& bytes, const std::string& boundary = "XyZ") {
    std::ofstream(body, std::ios::binary | std::ios::trunc) << bytes;
    return scan_multipart_file(body, boundary);
  }
  // Parts hold only an offset and a length into the file, so a part's content is read back from
  // there.
  std::string content(const MultipartPart& part) {
    std::ifstream in(body, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(part.offset));
    std::string out(part.length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
  }
};

// The preamble and the epilogue are ignored, and a delimiter line may end in spaces. "--XyZ"
// inside content that does not start a line, and "-- XyZ", are not delimiters. filename* with
// percent-encoded UTF-8 takes precedence over filename. A quoted ";" stays inside the name. A part
// may be empty.
TEST_F(MultipartFile, LocatesEveryPartWithItsNames) {
  const std::string bytes =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"C:\\Users\\x\\Intro.mp4\"\r\n"
      "Content-Type: video/mp4\r\n"
      "\r\n"
      "video --XyZ bytes\r\n\r\n-- XyZ\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"other\"; filename=\"a;b.mp4\"; "
      "filename*=UTF-8''Caf%C3%A9.mp4\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  const auto parts = scan(bytes, "XyZ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "note");
  EXPECT_EQ(parts[0].filename, std::nullopt);
  EXPECT_EQ(content(parts[0]), "hello");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "C:\\Users\\x\\Intro.mp4");
  EXPECT_EQ(parts[1].content_type, "video/mp4");
  // The CRLF in front of the next delimiter belongs to the delimiter, so it is not part of the
  // content.
  EXPECT_EQ(content(parts[1]), "video --XyZ bytes\r\n\r\n-- XyZ");
  EXPECT_EQ(parts[2].filename, "Caf\u00e9.mp4");
  EXPECT_EQ(content(parts[2]), "");
}

TEST_F(MultipartFile, FindsADelimiterSplitAcrossReads) {
  // The reader works in 1 MiB pieces; put the closing delimiter across the first boundary.
  const std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\n";
  for (std::size_t split : {1u, 3u, 5u}) {
    SCOPED_TRACE(split);
    // head plus payload ends split bytes short of 1 MiB, so the first piece ends inside
    // "\r\n--b--": after "\r" for split 1, after "\r\n-" for split 3, after "\r\n--b" for split 5.
    const std::size_t payload = (1u << 20) - head.size() - split;
    std::string bytes = head + std::string(payload, 'v') + "\r\n--b--\r\n";
    const auto parts = scan(bytes, "b");
    ASSERT_EQ(parts.size(), 1u);
    // The part starts right after the blank line ending the headers, and the CRLF before the
    // delimiter is not counted in its length.
    EXPECT_EQ(parts[0].offset, head.size());
    EXPECT_EQ(parts[0].length, payload);
  }
}

// Every case must throw MultipartError: missing or unterminated delimiters, truncated parts or
// headers, a delimiter followed by other characters, 40000 bytes of headers that never end, and
// 100 parts, which is over the limit.
TEST_F(MultipartFile, RefusesBrokenFraming) {
  const std::string part =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no delimiter", "just some bytes"},
      {"cut off before the closing delimiter", part + "partial video da"},
      {"cut off inside the headers", "--b\r\nContent-Disposition: form-da"},
      {"delimiter line not ended", "--bxyz\r\n\r\n\r\n--b--"},
      {"headers never end", "--b\r\n" + std::string(40000, 'h') + "\r\n--b--\r\n"},
      {"too many parts",
       [] {
         // Builds 100 minimal parts, each with no headers and the content "x", followed by a
         // proper closing delimiter.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "--b\r\n\r\nx\r\n";
         return s + "--b--\r\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(scan(c.bytes, "b"), MultipartError);
  }
  // A file that does not exist must throw a std::runtime_error.
  EXPECT_THROW(scan_multipart_file(tmp.path() / "missing", "b"), std::runtime_error);
}

}  // namespace
}  // namespace olv::http
