/*
 * Answers the pages' native calls. make_native_call parses the request text and builds a
 * NativeFunctions over the window's dialogs and fullscreen switch. call then dispatches by name to
 * one method per function. Every picker returns null when its dialog yields no path, and otherwise
 * an object carrying the path. Read, hash and write failures come back as an "error" field, while
 * malformed requests and unknown names throw NativeCallError. Import reading refuses anything but
 * regular files and reads at most MAX_IMPORT_FILE_BYTES plus one byte.
 */
#include "shell/native_functions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "content/common.hpp"
#include "core/logging.hpp"
#include "platform/unique_fd.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace olv::shell {

namespace fs = std::filesystem;

namespace {

const core::Logger LOG{"olvanta.desktop"};

const FileFilter ALL_FILES{"All files (*.*)", {"*.*"}};

std::string filename_of(const fs::path& path) {
  return path.filename().string();
}

// The argument at `index`, or null when the page left it out.
json argument(const json& arguments, std::size_t index) {
  // Out-of-range or non-array arguments give null, and an explicit null in the array counts the
  // same, so call applies each function's default to both.
  return arguments.is_array() && index < arguments.size() ? arguments[index] : json(nullptr);
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
  // Wrapping the errno value as a filesystem_error lets the callers' std::exception handlers turn
  // it into an error field like any other failure.
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens a picked file for reading only when it is a regular file: a FIFO or a device would block
// or never end.  Returns the open descriptor and the file's size.
std::pair<platform::UniqueFd, std::uint64_t> open_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps open from blocking on a FIFO with no writer before the type check; it is
  // cleared again below once the file is known to be regular, so the later reads block normally.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_errno("could not open file", path, errno);
  // Held in the UniqueFd from here on, before any of the checks below can throw.
  platform::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("could not inspect file", path, errno);
  // EINVAL is given explicitly because fstat succeeded and errno carries nothing here.
  if (!S_ISREG(st.st_mode)) throw_errno("not a regular file", path, EINVAL);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw_errno("could not inspect file", path, errno);
  // The size is only what fstat saw; pick_import_file still bounds its reads, since the file may
  // change afterwards.
  return {std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

std::string too_large(std::uint64_t size) {
  return "file is " + std::to_string(size) + " bytes - too large for a Olvanta metadata export";
}

}  // namespace

const std::vector<std::string>& native_function_names() {
  static const std::vector<std::string> names = {"toggle_fullscreen", "pick_reference_video_file",
                                                 "pick_language_media_file", "pick_import_file",
                                                 "save_export_file"};
  return names;
}

const FileFilters& video_filters() {
  static const FileFilters filters = {{"Video files (*.mp4;*.mov;*.avi;*.mkv;*.webm)",
                                       {"*.mp4", "*.mov", "*.avi", "*.mkv", "*.webm"}},
                                      ALL_FILES};
  return filters;
}

const FileFilters& import_filters(std::string_view kind) {
  static const FileFilters clip = {
      {"Olvanta clip export (*.ovclip;*.json)", {"*.ovclip", "*.json"}}, ALL_FILES};
  static const FileFilters catalogue = {
      {"Olvanta catalogue export (*.ocat;*.json)", {"*.ocat", "*.json"}}, ALL_FILES};
  // Any kind other than exactly "catalogue", including another letter case, gets the clip filters.
  return kind == "catalogue" ? catalogue : clip;
}

FileFilters save_filters(std::string_view suggested_name) {
  // Lower-cased so "Report.OVCLIP" still gets the clip filter; "export.json" or a name without an
  // extension gets only the all-files entry.
  const std::string extension =
      text::ascii_lower(fs::path(std::string(suggested_name)).extension().string());
  if (extension == ".ovclip") return {{"Olvanta clip export (*.ovclip)", {"*.ovclip"}}, ALL_FILES};
  if (extension == ".ocat") return {{"Olvanta catalogue export (*.ocat)", {"*.ocat"}}, ALL_FILES};
  return {ALL_FILES};
}

std::string save_dialog_name(const json& suggested) {
  constexpr std::string_view FALLBACK = "export.json";
  if (!suggested.is_string()) return std::string(FALLBACK);
  const std::string& text = suggested.get_ref<const std::string&>();
  // Example: "../dir\\clip.ovclip" is cut at the backslash to "clip.ovclip", while "folder/"
  // leaves an empty last part and falls back to "export.json".
  const auto cut = text.find_last_of("/\\");
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos)
    return std::string(FALLBACK);
  return last;
}

NativeFunctions::NativeFunctions(FileDialogs& dialogs, std::function<void()> toggle_fullscreen,
                                 NativeRegistries registries)
    : dialogs_(dialogs),
      toggle_fullscreen_(std::move(toggle_fullscreen)),
      registries_(registries) {}

json NativeFunctions::call(std::string_view function, const json& arguments) {
  // make_native_call supplies an empty array when "args" is absent; null is also accepted, because
  // argument() treats it like an empty list.
  if (!arguments.is_array() && !arguments.is_null())
    throw NativeCallError("arguments must be a list");
  if (function == "toggle_fullscreen") return toggle_fullscreen();
  if (function == "pick_reference_video_file") return pick_reference_video_file();
  if (function == "pick_language_media_file") return pick_language_media_file();
  if (function == "pick_import_file") {
    const json kind = argument(arguments, 0);
    // Only a null or absent kind becomes "clip" here; a non-string kind such as 5 is passed on,
    // and pick_import_file maps it to "clip" itself.
    return pick_import_file(kind.is_null() ? json("clip") : kind);
  }
  if (function == "save_export_file") {
    const json content = argument(arguments, 1);
    // Arguments are (suggested name, content). Absent content becomes an empty string, so an empty
    // file is written, while non-text content is refused by save_export_file.
    return save_export_file(argument(arguments, 0), content.is_null() ? json("") : content);
  }
  throw NativeCallError("unknown native function: " + std::string(function));
}

json NativeFunctions::toggle_fullscreen() {
  // An empty callback is skipped, and the answer is {"ok": true} either way, not the resulting
  // fullscreen state.
  if (toggle_fullscreen_) toggle_fullscreen_();
  return {{"ok", true}};
}

json NativeFunctions::pick_reference_video_file() {
  const auto path = dialogs_.open_file("Choose a reference video", video_filters());
  if (!path) return nullptr;
  // When no token is given, preview_token is null but the path is still returned.
  const auto token = registries_.preview_tokens.register_path(*path);
  return {{"path", path->string()}, {"preview_token", token ? json(*token) : json(nullptr)}};
}

json NativeFunctions::pick_language_media_file() {
  const auto path = dialogs_.open_file("Choose a headset media file", video_filters());
  if (!path) return nullptr;
  // Only the path the dialog returned is fingerprinted, where it lies; nothing is copied.
  try {
    // Hashing runs on the calling thread for as long as the file takes. Any exception still
    // answers with the path, null size and hash, and the message.
    const auto fingerprint = library::compute_asset_fingerprint(registries_.fingerprints, *path);
    return {{"path", path->string()},
            {"filename", filename_of(*path)},
            {"size_bytes", fingerprint.size_bytes},
            {"sha256", fingerprint.sha256}};
  } catch (const std::exception& e) {
    LOG.warning("Could not fingerprint " + path->string() + ": " + e.what());
    return {{"path", path->string()},
            {"filename", filename_of(*path)},
            {"size_bytes", nullptr},
            {"sha256", nullptr},
            {"error", e.what()}};
  }
}

json NativeFunctions::pick_import_file(const json& kind) {
  const std::string kind_text = kind.is_string() ? kind.get<std::string>() : "clip";
  const auto path = dialogs_.open_file("Choose an export file", import_filters(kind_text));
  if (!path) return nullptr;
  const auto failed = [&](const std::string& error) {
    return json{{"path", path->string()},
                {"filename", filename_of(*path)},
                {"content", nullptr},
                {"error", error}};
  };
  try {
    auto [file, size] = open_regular_file(*path);
    // A file already over the limit by its stat size is refused before the buffer below is
    // allocated.
    if (size > MAX_IMPORT_FILE_BYTES) return failed(too_large(size));
    // Never more than the limit plus one byte, even when the file grows meanwhile.
    std::string content;
    // One byte beyond the limit: filling that byte proves the file is too large without reading
    // any further.
    content.resize(MAX_IMPORT_FILE_BYTES + 1);
    std::size_t filled = 0;
    for (;;) {
      const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
      // A read interrupted by a signal is retried, not treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("could not read file", *path, errno);
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
      if (filled == content.size()) break;
    }
    // Example: a file that grew from exactly the limit L after fstat fills L+1 bytes and is
    // reported as L+1 bytes, not its true size.
    if (filled > MAX_IMPORT_FILE_BYTES) return failed(too_large(filled));
    content.resize(filled);
    // Checked here because the reply's dump would otherwise replace the bad bytes silently; the
    // page gets the offset of the first invalid byte instead of altered text.
    if (const auto bad = text::find_invalid_utf8(content))
      return failed("the file is not UTF-8 text (invalid byte at offset " + std::to_string(*bad) +
                    ")");
    return {{"path", path->string()},
            {"filename", filename_of(*path)},
            {"content", std::move(content)}};
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

json NativeFunctions::save_export_file(const json& suggested_filename, const json& content) {
  // Checked before the dialog opens, so non-text content never asks the operator for a path.
  if (!content.is_string()) return {{"error", "export content must be text"}};
  const std::string name = save_dialog_name(suggested_filename);
  // The filters follow the sanitised name's extension, not the page's raw suggestion.
  const auto path = dialogs_.save_file("Save export", name, save_filters(name));
  if (!path) return nullptr;
  try {
    // A temporary file beside the chosen one, renamed into place: a failed write never destroys
    // the file the operator chose to replace.
    content::atomic_write_text(*path, content.get_ref<const std::string&>());
  } catch (const std::exception& e) {
    LOG.warning("Could not save " + path->string() + ": " + e.what());
    // The path goes back with the error so the page can name the file it failed to write.
    return {{"path", path->string()}, {"error", e.what()}};
  }
  LOG.info("Export saved: " + path->string());
  return {{"path", path->string()}, {"filename", filename_of(*path)}};
}

NativeCall make_native_call(NativeRegistries registries) {
  // NativeRegistries holds references, so the registries it names must outlive every call of the
  // returned function.
  return [registries](const std::string& request_json, WindowServices& window) -> std::string {
    // With exceptions off, bad JSON yields a discarded value, which fails is_object and is
    // reported as a malformed call.
    const json request = json::parse(request_json, nullptr, false);
    if (!request.is_object() || !request.contains("function") || !request["function"].is_string())
      throw NativeCallError("malformed native call");
    // A fresh NativeFunctions per request, bound to this call's window for both its dialogs and
    // fullscreen.
    NativeFunctions functions(
        window, [&window] { window.toggle_fullscreen(); }, registries);
    // The default applies only when "args" is absent; a present non-array, non-null value reaches
    // call and is rejected there.
    const json arguments = request.value("args", json::array());
    // The replace handler turns invalid UTF-8 left in any string, such as a path, into replacement
    // characters instead of throwing.
    return functions.call(request["function"].get<std::string>(), arguments)
        .dump(-1, ' ', false, json::error_handler_t::replace);
  };
}

}  // namespace olv::shell
