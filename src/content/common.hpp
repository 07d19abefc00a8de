// Shared layer of every stored document: error kinds, the schema-version rule, canonical JSON,
// atomic replace, the strict reader, the small field validators and per-document locks.
//
// Nothing here touches the disk until one of the load/save functions is called.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors.hpp"

namespace olv::content {

using json = nlohmann::json;

// Each canonical document kind supports exactly one version.
inline constexpr int OVM_SUPPORTED_SCHEMA_VERSION = 1;

// --- error kinds -------------------------------------------------------------------------------
// One human-readable message each (what(), also the detail); each carries the core::ErrorKind
// that decides how the HTTP edge answers it.  A request whose values are refused is Invalid unless
// its class says otherwise; a stored document that does not load is the caller's to rethrow as
// Unavailable, since the same error means a bad request on the way in.

class CmsSchemaError : public core::Error {
 public:
  explicit CmsSchemaError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::Invalid, message) {}

 protected:
  CmsSchemaError(core::ErrorKind kind, const std::string& message) : core::Error(kind, message) {}
};

// Structure, type or value does not match the schema; unreadable or non-JSON file.
class MalformedDataError : public CmsSchemaError {
 public:
  using CmsSchemaError::CmsSchemaError;
};

// Kept apart from MalformedDataError so a caller can tell another format version from a broken
// document.
class UnsupportedSchemaVersionError : public CmsSchemaError {
 public:
  using CmsSchemaError::CmsSchemaError;
};

class DuplicateLanguageError : public MalformedDataError {
 public:
  using MalformedDataError::MalformedDataError;
};

class ClipIdImmutableError : public CmsSchemaError {
 public:
  explicit ClipIdImmutableError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::Conflict, message) {}
};

class DuplicateClipNumberError : public CmsSchemaError {
 public:
  explicit DuplicateClipNumberError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::Conflict, message) {}
};

class ClipNumberNotFoundError : public CmsSchemaError {
 public:
  explicit ClipNumberNotFoundError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::NotFound, message) {}
};

class PortableFormatError : public MalformedDataError {
 public:
  using MalformedDataError::MalformedDataError;
};

class ClipIdConflictError : public CmsSchemaError {
 public:
  explicit ClipIdConflictError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::Conflict, message) {}
};

class CatalogueIdConflictError : public CmsSchemaError {
 public:
  explicit CatalogueIdConflictError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::Conflict, message) {}
};

// Root of the catalogue store's own error kinds.
class CatalogueError : public CmsSchemaError {
 public:
  using CmsSchemaError::CmsSchemaError;
};

// --- messages and validators -------------------------------------------------------------------

// The literal form of a received value inside a message: text in single quotes (double quotes
// when it contains a single quote and no double quote), numbers as the canonical writer writes
// them, everything else as compact JSON.
std::string literal(const json& value);

// True when nothing but white space (Unicode white space, as any script may be entered) remains
// after trimming both ends.
bool is_blank(std::string_view text);

// Checks, in order: data is an object; schema_version present and not null; an integer (never a
// boolean, text or 1.0); equal to `supported`. Returns the version. Every document parser calls
// this before any other check.
int require_schema_version(const json& data, int supported);

// The member must be a string that is not blank; returned as stored, untrimmed.
std::string require_non_empty_str(const json& data, std::string_view field);

// The member must be an object mapping strings to strings; any key is accepted.
std::map<std::string, std::string> require_str_dict(const json& data, std::string_view field);

// Fails with "{context} has unknown field(s): a, b" naming every key outside `allowed`.
void reject_unknown_keys(const json& data, std::span<const std::string_view> allowed,
                         std::string_view context);
void reject_unknown_keys(const json& data, std::initializer_list<std::string_view> allowed,
                         std::string_view context);

// --- canonical text and files ------------------------------------------------------------------

// A new random version-4 UUID, lower-case 8-4-4-4-12, from the secure random source: the one
// generator behind clip, catalogue, seek, session and sync ids.
std::string random_uuid4();

// Canonical document text: keys in code-point order at every level, two-space indent, non-ASCII
// as is, floats in shortest round-trip form (12.0, 0.0001, 1e-05, 1e+16), one final line feed.
// Throws MalformedDataError for non-finite floats and strings that are not valid UTF-8.
std::string dumps_canonical(const json& data);

// Replaces the file so that it holds, at every moment, either the complete old or the complete
// new text: exclusive temporary file in the same folder, fsync, rename, fsync of the folder.
// Failures propagate as std::filesystem::filesystem_error (not a CmsSchemaError) and leave no
// temporary file behind.  Once the rename has happened the new text is what readers see, so a
// failing flush of the folder is logged as a warning, not reported as a failed write (a caller
// would retry a write that took place).
void atomic_write_text(const std::filesystem::path& path, std::string_view text);

// The same, with the folder flush given (tests make it fail).
using FolderFlush = void (*)(const std::filesystem::path& folder);
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       FolderFlush flush_folder);

// The longest file name (in bytes) the Studio stores under a name that came from outside: file
// systems allow 255, and the temporary name of an atomic write adds 13.
inline constexpr std::size_t MAX_STORED_NAME_BYTES = 240;

// Reads and parses a document; always MalformedDataError on failure ("could not read …",
// "… is not valid JSON: …", "… must contain a JSON object at the top level").
json load_json_document(const std::filesystem::path& path);

// --- serialising load-change-save sequences ----------------------------------------------------

// One mutex per document path (absolute, lexically normalised), so that two requests changing the
// same document never overwrite each other's change. Owned by the application object and passed
// by reference. Entries live as long as the registry; documents are few enough for that.
class DocumentLocks {
 public:
  DocumentLocks() = default;
  DocumentLocks(const DocumentLocks&) = delete;
  DocumentLocks& operator=(const DocumentLocks&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> lock(const std::filesystem::path& path);

 private:
  std::mutex registry_mutex_;
  std::map<std::filesystem::path, std::unique_ptr<std::mutex>> mutexes_;
};

// Runs fn() while holding the lock of `path` and returns its result.
template <class F>
auto with_document(DocumentLocks& locks, const std::filesystem::path& path, F&& fn)
    -> std::invoke_result_t<F&&> {
  auto guard = locks.lock(path);
  return std::invoke(std::forward<F>(fn));
}

}  // namespace olv::content
