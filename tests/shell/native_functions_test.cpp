// The native page functions with a fake dialog: filters and suggested names, the import read
// limit, saves that never destroy the file they replace, fingerprints only of regular files and
// only once per unchanged file, and preview tokens from the service's registry.
#include "shell/native_functions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "support/temp_folder.hpp"

namespace olv::shell {
namespace {

namespace fs = std::filesystem;
using olv::test::read_bytes;
using olv::test::TempFolder;
using olv::test::write_bytes;

// Answers each dialog with the next prepared path (nothing: cancelled) and records what it was
// asked to show.
class FakeDialogs final : public WindowServices {
 public:
  // One record per dialog request: whether it was a save dialog, the suggested name (empty for
  // open dialogs) and the filters passed.
  struct Shown {
    bool save;
    std::string suggested_name;
    FileFilters filters;
  };
  // Consumed front first; a std::nullopt entry, or an empty queue, makes the dialog return no
  // path, which the functions treat as cancelled.
  std::deque<std::optional<fs::path>> answers;
  std::vector<Shown> shown;
  int fullscreen_toggles = 0;

  // The title is ignored; only the filters are recorded.
  std::optional<fs::path> open_file(std::string_view, const FileFilters& filters) override {
    shown.push_back({false, "", filters});
    return next();
  }
  std::optional<fs::path> save_file(std::string_view, std::string_view suggested,
                                    const FileFilters& filters) override {
    shown.push_back({true, std::string(suggested), filters});
    return next();
  }
  void toggle_fullscreen() override { ++fullscreen_toggles; }

 private:
  // Returns nullopt once answers run out, so a test that queued too few answers sees cancellations
  // rather than a crash.
  std::optional<fs::path> next() {
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Reduces filters to their labels so expectations compare only the text shown to the user.
std::vector<std::string> labels(const FileFilters& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) out.push_back(f.label);
  return out;
}

class NativeFunctionsTest : public ::testing::Test {
 protected:
  TempFolder folder;
  FakeDialogs dialogs;
  library::FingerprintCache cache;
  library::PreviewTokenRegistry tokens;
  // The fullscreen callback goes back into the fake, so fullscreen_toggles counts calls made
  // through call("toggle_fullscreen").
  NativeFunctions functions{dialogs, [this] { dialogs.toggle_fullscreen(); },
                            NativeRegistries{cache, tokens}};

  // Queues one dialog answer and then calls the named function; when the function shows one
  // dialog, it takes exactly this answer.
  json pick(std::optional<fs::path> answer, std::string_view function, json args = json::array()) {
    dialogs.answers.push_back(std::move(answer));
    return functions.call(function, args);
  }
};

TEST_F(NativeFunctionsTest, FiltersFollowTheKindAndTheSuggestedExtension) {
  const auto clip =
      std::vector<std::string>{"Olvanta clip export (*.ovclip;*.json)", "All files (*.*)"};
  const auto catalogue =
      std::vector<std::string>{"Olvanta catalogue export (*.ocat;*.json)", "All files (*.*)"};
  EXPECT_EQ(labels(import_filters("clip")), clip);
  // "playlist" gets the same clip filters as "clip".
  EXPECT_EQ(labels(import_filters("playlist")), clip);
  EXPECT_EQ(labels(import_filters("catalogue")), catalogue);
  EXPECT_EQ(labels(video_filters()),
            (std::vector<std::string>{"Video files (*.mp4;*.mov;*.avi;*.mkv;*.webm)",
                                      "All files (*.*)"}));

  struct Case {
    json suggested;
    std::string name;
    std::string first_filter;
  };
  // save_dialog_name keeps only the final path component, splitting on either slash, and falls
  // back to export.json when that component is empty or "..", or when the suggestion is not a
  // string (null, 7). save_filters then puts the filter for the name's extension first, matched
  // regardless of case as the .OCAT case shows, and All files for any other extension.
  const std::vector<Case> cases = {
      {"..\\..\\x.ovclip", "x.ovclip", "Olvanta clip export (*.ovclip)"},
      {"/tmp/a/Evening_1234.OCAT", "Evening_1234.OCAT", "Olvanta catalogue export (*.ocat)"},
      {"notes.txt", "notes.txt", "All files (*.*)"},
      {"", "export.json", "All files (*.*)"},
      {"folder/", "export.json", "All files (*.*)"},
      {"..", "export.json", "All files (*.*)"},
      {nullptr, "export.json", "All files (*.*)"},
      {7, "export.json", "All files (*.*)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_dialog_name(c.suggested), c.name) << c.suggested;
    EXPECT_EQ(save_filters(c.name).front().label, c.first_filter) << c.suggested;
  }

  // A kind the window does not know shows the clip filters.
  pick(std::nullopt, "pick_import_file", {"playlist"});
  // An empty argument list gives no kind, which also gets the clip filters.
  pick(std::nullopt, "pick_import_file", json::array());
  pick(std::nullopt, "pick_import_file", {"catalogue"});
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(labels(dialogs.shown[0].filters), clip);
  EXPECT_EQ(labels(dialogs.shown[1].filters), clip);
  EXPECT_EQ(labels(dialogs.shown[2].filters), catalogue);
}

TEST_F(NativeFunctionsTest, ImportReadsWholeTextFilesUpToTheLimit) {
  const fs::path exact = folder / "exact.ovclip";
  // The limit is inclusive: a file of exactly MAX_IMPORT_FILE_BYTES is read whole, while the next
  // file, one byte longer, is refused.
  write_bytes(exact, std::string(MAX_IMPORT_FILE_BYTES, 'a'));
  const fs::path over = folder / "over.ovclip";
  write_bytes(over, std::string(MAX_IMPORT_FILE_BYTES + 1, 'a'));
  const fs::path latin1 = folder / "latin1.json";
  // The lone high byte is not valid UTF-8, so the import is refused with a message naming UTF-8
  // instead of the text being read in another encoding.
  write_bytes(latin1, "{\"name\": \"caf\xe9\"}");
  const fs::path fifo = folder / "pipe.ovclip";
  // Created read/write for the owner only; it checks that a file that is not regular is rejected.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const json read = pick(exact, "pick_import_file");
  EXPECT_EQ(read["content"].get_ref<const std::string&>().size(), MAX_IMPORT_FILE_BYTES);
  EXPECT_EQ(read["filename"], "exact.ovclip");

  const json refused = pick(over, "pick_import_file");
  EXPECT_EQ(refused["content"], nullptr);
  // The count in the message is MAX_IMPORT_FILE_BYTES + 1, so this text also fixes the limit at
  // 33554432 bytes.
  EXPECT_EQ(refused["error"], "file is 33554433 bytes - too large for a Olvanta metadata export");

  EXPECT_EQ(pick(latin1, "pick_import_file")["content"], nullptr);
  // Each pick queues a fresh answer, so the same file is offered once for each of the two checks.
  EXPECT_TRUE(pick(latin1, "pick_import_file")["error"].get<std::string>().find("UTF-8") !=
              std::string::npos);
  // A FIFO is refused at once instead of waiting for a writer.
  EXPECT_NE(pick(fifo, "pick_import_file")["error"], nullptr);
  // A missing file gives an error member, whereas a cancelled dialog on the next line returns
  // plain null.
  EXPECT_NE(pick(folder / "absent.ovclip", "pick_import_file")["error"], nullptr);
  EXPECT_EQ(pick(std::nullopt, "pick_import_file"), nullptr);
}

TEST_F(NativeFunctionsTest, SaveWritesVerbatimAndAFailedWriteKeepsTheOldFile) {
  const fs::path target = folder / "Evening.ocat";
  // The arguments are the suggested name and the text to write; the answer holds the chosen path
  // and its file name.
  const json saved = pick(target, "save_export_file", {"Evening.ocat", "{\"a\": 1}\n"});
  EXPECT_EQ(saved, (json{{"path", target.string()}, {"filename", "Evening.ocat"}}));
  EXPECT_EQ(read_bytes(target), "{\"a\": 1}\n");
  // The suggested name from the arguments reaches the save dialog unchanged.
  EXPECT_EQ(dialogs.shown.back().suggested_name, "Evening.ocat");
  EXPECT_TRUE(dialogs.shown.back().save);

  // Replacing goes through a temporary file beside the chosen one.
  EXPECT_EQ(pick(target, "save_export_file", {"Evening.ocat", "new"})["filename"], "Evening.ocat");
  EXPECT_EQ(read_bytes(target), "new");

  // A name so long that no temporary name fits beside it: the write fails, the old file stays.
  const fs::path long_name = folder / (std::string(250, 'n') + ".ocat");
  write_bytes(long_name, "precious");
  const json failed = pick(long_name, "save_export_file", {"x.ocat", "replacement"});
  // The failure still reports the chosen path, with an error member, instead of returning null.
  EXPECT_EQ(failed["path"], long_name.string());
  EXPECT_TRUE(failed.contains("error"));
  EXPECT_EQ(read_bytes(long_name), "precious");
  // No .tmp file may be left behind after the failed replacement.
  for (const auto& entry : fs::directory_iterator(folder.path()))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

  // Content that is not text shows no dialog.
  const auto dialogs_before = dialogs.shown.size();
  // Called directly rather than through pick, so no answer is queued; the next check proves that
  // no dialog was shown.
  EXPECT_EQ(functions.call("save_export_file", {"x.ocat", 42}),
            (json{{"error", "export content must be text"}}));
  EXPECT_EQ(dialogs.shown.size(), dialogs_before);
  // A cancelled save returns null.
  EXPECT_EQ(pick(std::nullopt, "save_export_file", {"x.ocat", "text"}), nullptr);
}

TEST_F(NativeFunctionsTest, MediaIsFingerprintedWhereItLiesOnlyWhenRegularAndOncePerUnchangedFile) {
  const fs::path media = folder / "EN.MP4";
  // Three bytes, so size_bytes is 3 and sha256 is the digest of this content.
  write_bytes(media, "abc");
  const json first = pick(media, "pick_language_media_file");
  EXPECT_EQ(first,
            (json{{"path", media.string()},
                  {"filename", "EN.MP4"},
                  {"size_bytes", 3},
                  {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
  // Same size and modification time: the cached fingerprint answers, the file is not read again.
  struct stat st {};
  // Keeps the original access and modification times so they can be put back after the rewrite.
  ASSERT_EQ(::stat(media.c_str(), &st), 0);
  // Same length as before, so the size stays 3.
  write_bytes(media, "xyz");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // With the times restored, size and modification time match the cached entry, and the old hash
  // comes back although the bytes changed.
  ASSERT_EQ(::utimensat(AT_FDCWD, media.c_str(), times, 0), 0);
  EXPECT_EQ(pick(media, "pick_language_media_file")["sha256"], first["sha256"]);

  const fs::path fifo = folder / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a character device and a missing path: none is a regular file, so each gives an error
  // string with null size and hash.
  for (const fs::path& bad : {fifo, fs::path("/dev/zero"), folder / "absent.mp4"}) {
    const json result = pick(bad, "pick_language_media_file");
    EXPECT_EQ(result["size_bytes"], nullptr) << bad;
    EXPECT_EQ(result["sha256"], nullptr) << bad;
    EXPECT_TRUE(result["error"].is_string()) << bad;
  }
  EXPECT_EQ(pick(std::nullopt, "pick_language_media_file"), nullptr);
}

TEST_F(NativeFunctionsTest, ReferencePicksRegisterInTheServiceRegistry) {
  const fs::path video = folder / "Preview.MP4";
  write_bytes(video, "video");
  // The upper-case .MP4 name still gets a token, and resolving that token returns the picked path.
  const json picked = pick(video, "pick_reference_video_file");
  ASSERT_TRUE(picked["preview_token"].is_string());
  EXPECT_EQ(tokens.resolve_token(picked["preview_token"].get<std::string>()), video);
  // The registry declines other kinds of file; the pick still counts.
  const fs::path avi = folder / "clip.avi";
  write_bytes(avi, "video");
  // An .avi file gets a null preview_token, but the path is still returned rather than an error.
  EXPECT_EQ(pick(avi, "pick_reference_video_file"),
            (json{{"path", avi.string()}, {"preview_token", nullptr}}));
  EXPECT_EQ(pick(std::nullopt, "pick_reference_video_file"), nullptr);
}

TEST_F(NativeFunctionsTest, CallsFromThePageAreParsedAndUnknownOnesRejected) {
  // toggle_fullscreen answers {"ok": true} and reaches the callback given at construction.
  EXPECT_EQ(functions.call("toggle_fullscreen", json::array()), (json{{"ok", true}}));
  EXPECT_EQ(dialogs.fullscreen_toggles, 1);
  // An unknown function name and args that are not an array both throw NativeCallError.
  EXPECT_THROW(functions.call("read_any_file", json::array()), NativeCallError);
  EXPECT_THROW(functions.call("pick_import_file", json::object()), NativeCallError);

  // make_native_call takes a JSON text request with function and args members and answers JSON
  // text; the dialogs are passed with each call.
  const NativeCall call = make_native_call(NativeRegistries{cache, tokens});
  EXPECT_EQ(call(R"({"function": "toggle_fullscreen", "args": []})", dialogs), R"({"ok":true})");
  EXPECT_EQ(dialogs.fullscreen_toggles, 2);
  // Empty text, a non-object, a non-string function, a missing function and malformed JSON all
  // throw.
  for (const std::string bad : {"", "[]", R"({"function": 3})", R"({"args": []})", "{nope"})
    EXPECT_THROW(call(bad, dialogs), NativeCallError) << bad;
}

}  // namespace
}  // namespace olv::shell
