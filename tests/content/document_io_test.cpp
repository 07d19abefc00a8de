/*
 * Checks the two lowest-level document operations. load_json_document must turn every read, decode
 * or parse failure into a MalformedDataError whose message starts with the path as passed, and it
 * must accept UTF-8 objects with either line end. atomic_write_text must create missing folders,
 * replace the file whole, report failures as filesystem_error and leave no temporary file. The
 * last two tests stop a write with a size limit or with SIGKILL in forked children, so neither the
 * limit nor the kills touch the test process, and then check that the previous text survives.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content/common.hpp"
#include "schema_test_support.hpp"

namespace olv::content {
namespace {

namespace fs = std::filesystem;
using test::count_temporary_files;
using test::outcome_of;
using test::read_bytes;
using test::TempFolder;
using test::write_bytes;

// --- load_json_document ------------------------------------------------------------------------

enum class LoadFailure { cannot_read, not_json, not_object };

// One load failure: a trace label, the file's bytes, and which of the three message forms is
// expected.
struct LoadCase {
  const char* name;
  std::optional<std::string> bytes;  // nullopt: no file at all
  LoadFailure failure;
};

// Invalid UTF-8 anywhere, even after a complete object, counts as a read failure, so the whole
// file is decoded before parsing. A byte-order mark is valid UTF-8, so it reaches the parser,
// which refuses it. Read and parse messages must carry a reason after their prefix, while the
// top-level check has one exact message.
TEST(LoadJsonDocument, EveryFailureIsMalformedDataWithThePathFirst) {
  const std::vector<LoadCase> cases = {
      {"missing file", std::nullopt, LoadFailure::cannot_read},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema_version\": 1}", LoadFailure::not_json},
      {"invalid byte in a string", "{\"name\": \"caf\xE9\"}", LoadFailure::cannot_read},
      {"overlong encoding", "{\"name\": \"\xC0\xAF\"}", LoadFailure::cannot_read},
      {"encoded surrogate", "{\"name\": \"\xED\xA0\x80\"}", LoadFailure::cannot_read},
      {"invalid byte after the object", "{}\xFF", LoadFailure::cannot_read},
      {"truncated", "{\"schema_version\": 1, \"name\": \"x", LoadFailure::not_json},
      {"empty file", "", LoadFailure::not_json},
      {"trailing garbage", "{} {}", LoadFailure::not_json},
      {"NaN literal", "{\"x\": NaN}", LoadFailure::not_json},
      {"top-level array", "[{\"schema_version\": 1}]", LoadFailure::not_object},
      {"top-level number", "1", LoadFailure::not_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so the missing-file case really finds no file.
    TempFolder folder;
    const fs::path path = folder / "doc.ovc";
    if (c.bytes) write_bytes(path, *c.bytes);

    const auto outcome = outcome_of([&] { load_json_document(path); });
    ASSERT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(*outcome.kind, std::type_index(typeid(MalformedDataError)));
    // Messages are compared against path.string(), the spelling the test passed in.
    const std::string shown = path.string();
    switch (c.failure) {
      case LoadFailure::cannot_read: {
        const std::string prefix = "could not read " + shown + ": ";
        EXPECT_TRUE(outcome.message.starts_with(prefix)) << outcome.message;
        EXPECT_GT(outcome.message.size(), prefix.size()) << "reason missing";
        break;
      }
      case LoadFailure::not_json: {
        const std::string prefix = shown + " is not valid JSON: ";
        EXPECT_TRUE(outcome.message.starts_with(prefix)) << outcome.message;
        EXPECT_GT(outcome.message.size(), prefix.size()) << "reason missing";
        break;
      }
      case LoadFailure::not_object:
        EXPECT_EQ(outcome.message, shown + " must contain a JSON object at the top level");
        break;
    }
  }
}

TEST(LoadJsonDocument, ShowsThePathAsTheCallerPassedIt) {
  TempFolder folder;
  fs::create_directory(folder / "config");
  write_bytes(folder / "config" / "doc.ovc", "[]");
  // The '.' component must survive into the message, so the path is not normalised before it is
  // shown.
  const fs::path spelled = folder.path() / "config" / "." / "doc.ovc";
  EXPECT_EQ(outcome_of([&] { load_json_document(spelled); }).message,
            spelled.string() + " must contain a JSON object at the top level");
  EXPECT_TRUE(outcome_of([&] {
                // A folder cannot be read as a document, which gives the read-failure prefix with
                // the folder's path.
                load_json_document(folder.path());
              }).message.starts_with("could not read " + folder.path().string() + ": "));
}

TEST(LoadJsonDocument, ReadsUtf8ObjectsWithEitherLineEnd) {
  TempFolder folder;
  const fs::path path = folder / "doc.ovs";
  // CRLF line ends and a two-byte UTF-8 character must both load, and the character must keep its
  // bytes.
  write_bytes(path, "{\r\n  \"name\": \"Caf\xC3\xA9\",\r\n  \"schema_version\": 1\r\n}\r\n");
  EXPECT_EQ(load_json_document(path), json({{"name", "Caf\xC3\xA9"}, {"schema_version", 1}}));
}

// --- atomic_write_text -------------------------------------------------------------------------

TEST(AtomicWriteText, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const fs::path target = folder.path() / "config" / "cartridge_profiles" / "Forest.ovs";
  atomic_write_text(target, std::string(5000, 'x') + "\n");  // creates both missing folders
  atomic_write_text(target, "short\n");                      // shorter content: nothing left over
  EXPECT_EQ(read_bytes(target), "short\n");
  EXPECT_EQ(count_temporary_files(target.parent_path()), 0);
}

TEST(AtomicWriteText, TwoSavesOfOneRecordAreByteIdentical) {
  TempFolder folder;
  const json data = json::parse(R"({"b": [1.0, 1e-05], "a": {"name": "Caf\u00e9"}})");
  atomic_write_text(folder / "one.ovc", dumps_canonical(data));
  const std::string first = read_bytes(folder / "one.ovc");
  atomic_write_text(folder / "one.ovc", dumps_canonical(load_json_document(folder / "one.ovc")));
  EXPECT_EQ(read_bytes(folder / "one.ovc"), first);
}

// Once renamed, the new text is what every reader sees: a folder flush that fails afterwards must
// not turn the write into a failure that the caller would repeat.
TEST(AtomicWriteText, AFailingFolderFlushAfterTheRenameIsNotAFailedWrite) {
  TempFolder folder;
  const fs::path target = folder / "clip.ovm";
  // FolderFlush is passed as the third argument. This one throws an I/O filesystem_error on every
  // call, including the one made after the rename.
  const FolderFlush failing = [](const fs::path& f) {
    throw fs::filesystem_error("could not flush folder", f,
                               std::make_error_code(std::errc::io_error));
  };
  EXPECT_NO_THROW(atomic_write_text(target, "{\"a\": 1}\n", failing));
  EXPECT_EQ(read_bytes(target), "{\"a\": 1}\n");
  EXPECT_EQ(count_temporary_files(folder.path()), 0);
}

TEST(AtomicWriteText, FailuresAreFileSystemErrorsAndLeaveNoTemporaryFile) {
  TempFolder folder;
  // The target is a folder with content: the rename at the end fails.
  fs::create_directories(folder / "busy" / "inside");
  // The first catch turns a document error into a test failure, and reaching the end of the try
  // means nothing was thrown. Only filesystem_error passes.
  try {
    atomic_write_text(folder / "busy", "{}\n");
    ADD_FAILURE() << "no error";
  } catch (const CmsSchemaError&) {
    ADD_FAILURE() << "a file-system failure must not become a document error";
  } catch (const fs::filesystem_error&) {
  }
  // The folder keeps its content, and the temporary written before the failed rename is removed.
  EXPECT_TRUE(fs::is_directory(folder / "busy" / "inside"));
  EXPECT_EQ(count_temporary_files(folder.path()), 0);

  // A parent that is a regular file: the folders cannot be created.
  write_bytes(folder / "plain", "x");
  // The write must throw filesystem_error, and the regular file keeps its single byte.
  EXPECT_THROW(atomic_write_text(folder / "plain" / "doc.ovc", "{}\n"), fs::filesystem_error);
  EXPECT_EQ(read_bytes(folder / "plain"), "x");
}

// Runs `body` in a forked child and returns its wait status.
template <class Body>
int run_in_child(Body body) {
  // In the child, _exit hands body's return value to the parent as the exit code and skips atexit
  // handlers and static destructors.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ::_exit(body());
  // waitpid blocks until this one child ends, and the raw status is returned for the caller to
  // decode.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(AtomicWriteText, AWriteThatRunsOutOfSpaceKeepsThePreviousDocument) {
  TempFolder folder;
  const fs::path target = folder / "program_config.ovc";
  const std::string old_text = dumps_canonical(json{{"schema_version", 1}, {"transport", "old"}});
  atomic_write_text(target, old_text);

  // A file-size limit makes write() fail part-way, as a full disk would.
  const int status = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, going past the limit makes write() fail with EFBIG instead of killing
    // the child. The limit is 64 KiB and the write is 256 KiB, so it fails about a quarter of the
    // way in.
    const rlimit limit{64 * 1024, 64 * 1024};
    // Code 10 is kept apart from success, so a limit that could not be set is not taken as a pass.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    try {
      // Only filesystem_error gives 0. Any other exception gives 11, and no exception gives 12.
      atomic_write_text(target, std::string(256 * 1024, 'n'));
    } catch (const fs::filesystem_error&) {
      return 0;
    } catch (...) {
      return 11;
    }
    return 12;
  });
  // The child must exit normally rather than die from a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: wrong error kind, 12: no error";
  const std::string after = read_bytes(target);
  // The text written before the limit must still be the whole file.
  EXPECT_TRUE(after == old_text) << "previous document replaced by " << after.size() << " bytes";
  EXPECT_EQ(count_temporary_files(folder.path()), 0);
}

// A document of about 200 KiB whose every line depends on `mark`, so any mix of two versions
// or any truncation is visible.
std::string large_document(char mark) {
  json items = json::array();
  // Each item is the mark, a dash, the index, a dash and 50 marks, about 57 characters. With a
  // four-space indent, quotes, comma and newline, a line is about 65 bytes, so 3200 items come to
  // roughly 207000 bytes, above the 204800 the test asserts.
  for (int i = 0; items.size() < 3200; ++i) {
    items.push_back(std::string(1, mark) + "-" + std::to_string(i) + "-" + std::string(50, mark));
  }
  return dumps_canonical(
      json{{"schema_version", 1}, {"mark", std::string(1, mark)}, {"items", items}});
}

// A forked child that rewrites `target` in a tight loop, alternating two contents and writing one
// byte to a pipe after each completed replace. Killed and reaped however the test ends; only
// ever the pid it forked.
class ForkedWriter {
 public:
  ForkedWriter(const fs::path& target, const std::string& first, const std::string& second) {
    int progress[2];
    // The pipe is made before the fork so both processes share it. O_CLOEXEC keeps it out of any
    // program either process might exec.
    if (::pipe2(progress, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(progress[0]);
      // Never block on a full pipe: the parent reads only the first byte.
      ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
      // Even rounds write second, so the first replace always changes the file from first to
      // second. The parent's first byte therefore marks a real swap.
      for (unsigned i = 0;; ++i) {
        // Any exception ends the child with code 3. The test then sees a normal exit instead of
        // SIGKILL and reports that the writer failed by itself.
        try {
          atomic_write_text(target, i % 2 == 0 ? second : first);
        } catch (...) {
          ::_exit(3);
        }
        // The byte is sent only after atomic_write_text returns. Once the pipe is full, the
        // nonblocking write fails and is ignored.
        [[maybe_unused]] const auto ignored = ::write(progress[1], "w", 1);
      }
    }
    ::close(progress[1]);
    // The parent keeps only the read end.
    progress_fd_ = progress[0];
  }
  ForkedWriter(const ForkedWriter&) = delete;
  ForkedWriter& operator=(const ForkedWriter&) = delete;
  // After kill_and_reap, pid_ is -1, and kill(-1, ...) would signal every process the caller may
  // signal. The guard keeps the destructor to the one child it forked.
  ~ForkedWriter() {
    if (pid_ > 0) kill_and_reap();
    ::close(progress_fd_);
  }

  bool wait_for_first_replace() const {
    pollfd entry{progress_fd_, POLLIN, 0};
    // Waits up to 30 seconds for the first progress byte. It returns false on a timeout or a poll
    // error.
    return ::poll(&entry, 1, 30000) == 1 && (entry.revents & POLLIN) != 0;
  }

  // SIGKILL cannot be caught or ignored, so the child stops wherever it is in the write.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried only when a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor does not signal a pid that may since have been
    // reused.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int progress_fd_ = -1;
};

TEST(AtomicWriteText, AWriterKilledAtAnyMomentNeverLeavesATornDocument) {
  TempFolder folder;
  const fs::path target = folder / "program_config.ovc";
  const std::string first = large_document('a');
  const std::string second = large_document('b');
  ASSERT_GE(first.size(), 200u * 1024);
  atomic_write_text(target, first);

  // A fresh random seed each run, so repeated runs stop the writer at different points; the delay
  // is 0 to 20 ms.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  // 40 rounds, each with a new writer starting from whatever content the last round left.
  for (int round = 0; round < 40; ++round) {
    ForkedWriter writer(target, first, second);
    // The kill lands at a random point of the write cycle, but only once the writer is in it.
    ASSERT_TRUE(writer.wait_for_first_replace()) << "the writer made no progress";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const int status = writer.kill_and_reap();
    // Any other end, such as code 3 from a failing write, fails the test instead of counting as a
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed by itself";

    const std::string bytes = read_bytes(target);
    // A kill part-way through must leave one complete version, never a mix or a prefix, and the
    // file must still parse.
    ASSERT_TRUE(bytes == first || bytes == second)
        << "round " << round << ": torn document of " << bytes.size() << " bytes";
    EXPECT_NO_THROW(load_json_document(target));
  }
}

}  // namespace
}  // namespace olv::content
