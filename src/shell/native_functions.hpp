// The native functions the pages call inside the desktop window: fullscreen, the media and
// reference-video pickers, and reading and writing export files through the native dialogs.
// Each runs on a background thread of the window; the dialogs are behind FileDialogs, so the
// functions are tested with a fake one.  Results are JSON values; null means the operator
// cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "library/media_hashing.hpp"
#include "library/reference_preview_registry.hpp"
#include "portable/cms_portable.hpp"
#include "shell/window.hpp"

namespace olv::shell {

using json = nlohmann::json;

// The largest file pick_import_file reads: the largest export an import takes.
inline constexpr std::uint64_t MAX_IMPORT_FILE_BYTES = portable::MAX_IMPORT_FILE_BYTES;

// The names the pages call, in a fixed order.
const std::vector<std::string>& native_function_names();

// The dialogs' type lists.
const FileFilters& video_filters();
// "catalogue" or anything else (clip).
const FileFilters& import_filters(std::string_view kind);
// By the lower-cased extension of the suggested name.
FileFilters save_filters(std::string_view suggested_name);
// The last path component of a suggested name (slash and backslash both separate); "export.json"
// when that is empty or the value is no text.
std::string save_dialog_name(const json& suggested);

// An unknown function or arguments of the wrong shape: the page's call is rejected.
class NativeCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's own registries: the same objects the HTTP routes use.
struct NativeRegistries {
  library::FingerprintCache& fingerprints;
  library::PreviewTokenRegistry& preview_tokens;
};

class NativeFunctions {
 public:
  NativeFunctions(FileDialogs& dialogs, std::function<void()> toggle_fullscreen,
                  NativeRegistries registries);

  // Dispatches by name with positional arguments (an array; missing ones take their defaults).
  json call(std::string_view function, const json& arguments);

  json toggle_fullscreen();
  json pick_reference_video_file();
  json pick_language_media_file();
  json pick_import_file(const json& kind);
  json save_export_file(const json& suggested_filename, const json& content);

 private:
  FileDialogs& dialogs_;
  std::function<void()> toggle_fullscreen_;
  NativeRegistries registries_;
};

// The window's native call over the service's registries: parses the arguments, runs the
// function with the window's own dialogs and answers JSON text.
NativeCall make_native_call(NativeRegistries registries);

}  // namespace olv::shell
