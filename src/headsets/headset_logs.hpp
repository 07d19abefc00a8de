// Log files uploaded by the headsets: one text file per upload in today's day folder, named
// headset_<name>_<short id>_<stem>.log, its first line a header that ties it to this session and
// to the headset's clock offset.  Every part of the name is reduced to letters, digits, "-" and
// "_", so no device id or reported file name can lead outside the day folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olv::headsets {

// Longest name part and stem, in bytes, so that a file name stays within the file system's limit
// of 255 bytes whatever a headset reports.
inline constexpr std::size_t LOG_NAME_PART_MAX_BYTES = 80;
inline constexpr std::size_t LOG_STEM_MAX_BYTES = 120;

// Every character that is neither a letter nor a digit (of any script), "-" nor "_" becomes "_".
// Invalid UTF-8 bytes count as other characters.
std::string sanitize_log_name_part(std::string_view text);

// The first 8 characters of the device id, sanitised.
std::string short_device_id(std::string_view device_id);

// The stem of the reported file name: without folders ("/" and "\\" both separate) and without
// its last extension, sanitised; "recv_HHMMSS_micros" (local time of now) when nothing is left.
std::string uploaded_log_stem(std::string_view source_filename,
                              std::chrono::system_clock::time_point now);

// headset_<name>_<short id>_<stem>.log, name being the friendly name sanitised.
std::string uploaded_log_file_name(std::string_view friendly_name, std::string_view device_id,
                                   std::string_view source_filename,
                                   std::chrono::system_clock::time_point now);

// The clock offset as written in the header: shortest decimal form with at least one fractional
// digit (1234.0, -12.5), or "unknown".
std::string clock_offset_text(std::optional<double> offset_ms);

// "# Uploaded {timestamp} | session_id=… | device=… | friendly_name=… | source_filename=… |
// server_clock_offset_ms=…" and a line feed; the timestamp is local ISO 8601 with microseconds.
std::string uploaded_log_header(std::chrono::system_clock::time_point now,
                                std::string_view session_id, std::string_view device_id,
                                std::string_view friendly_name, std::string_view source_filename,
                                std::optional<double> offset_ms);

struct UploadedLog {
  std::string device_id;
  std::string friendly_name;    // the saved label, else the device id
  std::string log_content;      // written as sent
  std::string source_filename;  // as reported, may be empty
  std::optional<double> clock_offset_ms;
};

// Writes header and content into day_dir, replacing a file of the same name.  Returns the file's
// name.  Throws std::filesystem::filesystem_error when it cannot be written.
std::string write_uploaded_log(const std::filesystem::path& day_dir, const UploadedLog& upload,
                               std::string_view session_id,
                               std::chrono::system_clock::time_point now);

// The newest (by modification time) regular file in day_dir named headset_*_<short id>_*.log.
std::optional<std::filesystem::path> newest_uploaded_log(const std::filesystem::path& day_dir,
                                                         std::string_view device_id);

}  // namespace olv::headsets
