/*
 * Serves the scent operations behind the service's requests: reading and replacing the active
 * cartridge mapping in the program configuration, building the scent catalogue from a JSON file, a
 * CSV file or the configured cartridge, storing named cartridge profiles as ".ovs" files, and
 * sending wake, stop and play cues through the bridge. Errors are sorted into core kinds: a stored
 * file that fails its schema and a datagram that cannot be sent become UnavailableError, bad
 * request data becomes InvalidError, and an unknown profile becomes NotFoundError. Writes take
 * ctx.locks on the file's path. Each cue first calls BridgeState::ensure_running, so a bridge is
 * up before anything is sent.
 */
#include "scent/cartridge.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "content/cartridge_profile.hpp"
#include "content/program_config.hpp"
#include "core/errors.hpp"
#include "core/save_error.hpp"
#include "text/json_input.hpp"

namespace olv::scent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view PROFILE_EXTENSION = ".ovs";
// A file name holds at most 255 bytes, and the atomic replace writes "<name>.ovs.<8>.tmp" first.
constexpr std::size_t MAX_PROFILE_FILE_NAME_BYTES = 255 - 4 - 13;

void log_info(const ScentContext& ctx, const std::string& message) {
  // Logging is optional; without a ctx.log the message is dropped.
  if (ctx.log) ctx.log("info", message);
}

std::string quoted(const std::string& name) {
  return "'" + name + "'";
}

core::NotFoundError profile_not_found(const std::string& name) {
  return core::NotFoundError("Profile " + quoted(name) + " not found");
}

std::string read_text(const fs::path& path) {
  // Binary mode hands the bytes, line endings included, to the parsers unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Letters and digits of every script, as the C library's Unicode tables classify them.
bool is_letter_or_digit(char32_t c) {
  // Created once, on the first call, and kept for the process; if "C.UTF-8" is unavailable it is
  // null and every non-ASCII character is refused below, while ASCII never depends on it.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (!unicode) return false;
  return iswalnum_l(static_cast<wint_t>(c), unicode) != 0;
}

// Splits UTF-8 text into its characters (code point and bytes); malformed bytes are dropped.
template <class F>
void for_each_char(std::string_view text, F&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4;
    // a stray continuation byte or 0xF8 and above gets 0 and is skipped.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // A sequence cut off by the end of the text drops only its lead byte, so the bytes after it
    // are examined again on their own.
    if (length == 0 || i + length > text.size()) {
      ++i;
      continue;
    }
    // Example: "é" is C3 A9; C3 gives length 2, c = C3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      ++i;
      continue;
    }
    visit(c, text.substr(i, length));
    i += length;
  }
}

// The configuration as stored, for a change; a configuration that does not load is the
// service's fault, not the request's.
content::ProgramConfig load_config_or_500(const fs::path& path) {
  try {
    return content::load_program_config(path);
  } catch (const content::CmsSchemaError& e) {
    throw core::UnavailableError(e.what());
  }
}

void ensure_bridge_or_500(ScentContext& ctx) {
  try {
    ctx.bridge_state.ensure_running(ctx.settings);
  } catch (const std::exception& e) {
    throw core::UnavailableError(e.what());
  }
}

// A datagram that cannot be sent fails the request with the socket's own words.
template <class F>
void send_or_500(F&& send) {
  try {
    send();
  } catch (const std::exception& e) {
    throw core::UnavailableError(e.what());
  }
}

}  // namespace

// ---- active cartridge

json program_config_document(const ScentContext& ctx) {
  return content::program_config_to_dict(load_config_or_500(ctx.program_config_path));
}

void replace_active_cartridge(ScentContext& ctx, const json& scent_cartridge) {
  // The lock covers the whole load, change and save, so two replacements in a row cannot lose one
  // another's mapping.
  auto guard = ctx.locks.lock(ctx.program_config_path);
  json document = content::program_config_to_dict(load_config_or_500(ctx.program_config_path));
  document["scent_cartridge"] = scent_cartridge;
  content::ProgramConfig config;
  try {
    // A mapping that fails validation is the request's fault, unlike a stored file that fails to
    // load.
    config = content::program_config_from_dict(document);
  } catch (const content::CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }
  core::saving("the cartridge",
               [&] { content::save_program_config(ctx.program_config_path, config); });
  // The mapping logged is the one parsed and saved, not the raw request value.
  log_info(ctx, "Cartridge config saved: " + json(config.scent_cartridge).dump());
}

std::vector<std::string> parse_scent_catalog_csv(std::string_view text) {
  // Records of comma-separated fields; a quoted field may hold commas, doubled quotes and line
  // breaks. Empty lines are no records.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  bool field_started = false;
  // A blank line yields no record, but a line holding only "," yields two empty fields because the
  // comma marks the field as started.
  const auto end_record = [&] {
    if (field_started || !record.empty()) {
      record.push_back(std::move(field));
      records.push_back(std::move(record));
    }
    record.clear();
    field.clear();
    field_started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote is one literal quote and a single quote closes; text after
      // the closing quote joins the same field, so "ab"c reads as abc.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      field_started = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      field_started = true;
    } else if (c == '\n' || c == '\r') {
      // CRLF counts as one break and a lone CR ends a record too; breaks inside quotes stay in the
      // field.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
    } else {
      field.push_back(c);
      field_started = true;
    }
  }
  // Flushes a last record with no trailing newline; after a final newline it adds nothing.
  end_record();

  if (records.empty()) throw std::runtime_error("no header row");
  const auto& header = records.front();
  // Header names must match exactly, case and spaces included; with a repeated name the first
  // column wins.
  const auto column = [&](std::string_view name) -> std::size_t {
    const auto found = std::find(header.begin(), header.end(), name);
    if (found == header.end()) {
      throw std::runtime_error("no '" + std::string(name) + "' column");
    }
    return static_cast<std::size_t>(found - header.begin());
  };
  const std::size_t name_column = column("Scent Name");
  const std::size_t variant_column = column("Variant");
  // Only spaces and tabs are stripped.
  const auto trimmed = [](std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string();
    const auto last = value.find_last_not_of(" \t");
    return std::string(value.substr(first, last - first + 1));
  };

  std::vector<std::string> entries;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& row = records[r];
    // A short row gives empty values rather than an error. Example: "Rose" with "Damask" becomes
    // "Rose Damask"; with a blank variant, "Rose".
    const std::string name = name_column < row.size() ? trimmed(row[name_column]) : "";
    const std::string variant = variant_column < row.size() ? trimmed(row[variant_column]) : "";
    entries.push_back(variant.empty() ? name : name + " " + variant);
  }
  return entries;
}

json load_scent_catalog(const ScentContext& ctx) {
  const fs::path json_path = ctx.resource_dir / "config" / "scent_catalog.json";
  const fs::path csv_path = ctx.resource_dir / "config" / "scent_catalog.csv";
  std::error_code error;
  // The JSON catalogue wins over the CSV; with the error_code overload a path that cannot be
  // examined counts as absent.
  if (fs::exists(json_path, error)) {
    try {
      return text::parse_json_input(read_text(json_path));
    } catch (const std::exception& e) {
      throw core::UnavailableError("Scent catalogue " + json_path.string() +
                                   " cannot be read: " + e.what());
    }
  }
  if (fs::exists(csv_path, error)) {
    try {
      return json{{"scents", parse_scent_catalog_csv(read_text(csv_path))}};
    } catch (const std::exception& e) {
      throw core::UnavailableError("Scent catalogue " + csv_path.string() +
                                   " cannot be read: " + e.what());
    }
  }
  // With neither file, the catalogue is the configured cartridge's names, one per channel,
  // duplicates included.
  json scents = json::array();
  for (const auto& [channel, name] : load_config_or_500(ctx.program_config_path).scent_cartridge) {
    scents.push_back(name);
  }
  return json{{"scents", scents}};
}

// ---- profiles

std::string profile_file_name(std::string_view name) {
  // Keeps spaces, underscores, hyphens and the letters and digits of any script, then trims spaces
  // at the ends only. Example: " Rosé/Night! " becomes "RoséNight". The byte limit counts UTF-8
  // bytes, so non-ASCII names reach it sooner.
  std::string kept;
  for_each_char(name, [&](char32_t c, std::string_view bytes) {
    if (c == ' ' || c == '_' || c == '-' || is_letter_or_digit(c)) kept.append(bytes);
  });
  const auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  if (kept.size() > MAX_PROFILE_FILE_NAME_BYTES) return "";
  return kept;
}

// Checks a key from a request without changing it: empty names, names made only of dots, and names
// with a separator, colon or control byte are refused, so name plus ".ovs" names one entry
// directly in profiles_dir.
bool is_profile_key(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::vector<std::string> list_profiles(const ScentContext& ctx) {
  // Creating the directory first lets a fresh install list nothing; other directory errors still
  // throw.
  fs::create_directories(ctx.profiles_dir);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ctx.profiles_dir)) {
    // The stems returned are the keys that load_profile and delete_profile accept, sorted
    // bytewise.
    if (entry.path().extension() == PROFILE_EXTENSION && entry.is_regular_file()) {
      names.push_back(entry.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

json load_profile(const ScentContext& ctx, const std::string& name) {
  if (!is_profile_key(name)) throw profile_not_found(name);
  const fs::path path = ctx.profiles_dir / (name + std::string(PROFILE_EXTENSION));
  std::error_code error;
  // Anything that is not a regular file, or cannot be examined, reads as not found.
  if (!fs::is_regular_file(path, error)) throw profile_not_found(name);
  try {
    return content::cartridge_profile_to_dict(content::load_cartridge_profile(path));
  } catch (const content::CmsSchemaError& e) {
    throw core::UnavailableError("Profile " + quoted(name) + " is corrupted: " + e.what());
  }
}

std::string save_profile(ScentContext& ctx, const std::string& name, const json& scent_cartridge) {
  const std::string file_name = profile_file_name(name);
  // The profile keeps the name as given, while the file uses the reduced name; names that reduce
  // alike share one file and the later save replaces it. The returned file name is the key for
  // later loads.
  if (file_name.empty()) throw core::InvalidError("Invalid profile name");
  content::CartridgeProfile profile;
  try {
    profile = content::cartridge_profile_from_dict(
        json{{"schema_version", content::OVS_SUPPORTED_SCHEMA_VERSION},
             {"name", name},
             {"scent_cartridge", scent_cartridge}});
  } catch (const content::CmsSchemaError& e) {
    throw core::InvalidError(e.what());
  }
  const fs::path path = ctx.profiles_dir / (file_name + std::string(PROFILE_EXTENSION));
  core::saving("the cartridge profile", [&] {
    fs::create_directories(ctx.profiles_dir);
    // The lock is keyed by the file's path, so a save and a delete of the same profile run one
    // after the other.
    auto guard = ctx.locks.lock(path);
    content::save_cartridge_profile(path, profile);
  });
  log_info(ctx, "Cartridge profile saved: " + quoted(file_name));
  return file_name;
}

void delete_profile(ScentContext& ctx, const std::string& name) {
  if (!is_profile_key(name)) throw profile_not_found(name);
  const fs::path path = ctx.profiles_dir / (name + std::string(PROFILE_EXTENSION));
  {
    auto guard = ctx.locks.lock(path);
    std::error_code error;
    // A missing file and a failed removal both read as not found.
    if (!fs::is_regular_file(path, error) || !fs::remove(path, error)) {
      throw profile_not_found(name);
    }
  }
  log_info(ctx, "Cartridge profile deleted: " + quoted(name));
}

// ---- manual cues

void cue_wake(ScentContext& ctx) {
  // A bridge that cannot be started and a send that fails both become UnavailableError.
  ensure_bridge_or_500(ctx);
  send_or_500([&] {
    ctx.bridge.open();
    ctx.bridge.wake();
  });
}

void cue_stop(ScentContext& ctx) {
  ensure_bridge_or_500(ctx);
  send_or_500([&] { ctx.bridge.stop(); });
}

std::string cue_scent(ScentContext& ctx, const std::string& cell, int duration_s) {
  // The channel is found and checked before the bridge hears anything, so a refused cue sends
  // nothing at all.
  json config;
  try {
    // The stored JSON is searched as it is; nlohmann::json keeps object keys sorted, so when "03"
    // and "09" hold the same scent, "03" is taken.
    config = content::load_json_document(ctx.program_config_path);
  } catch (const content::CmsSchemaError& e) {
    throw core::UnavailableError(e.what());
  }
  std::optional<std::string> channel;
  const auto cartridge = config.find("scent_cartridge");
  if (cartridge != config.end() && cartridge->is_object()) {
    for (const auto& [key, value] : cartridge->items()) {
      if (value.is_string() && value.get_ref<const std::string&>() == cell) {
        channel = key;
        break;
      }
    }
  }
  if (!channel) throw core::InvalidError("Unknown scent " + quoted(cell));
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The check is on the channel found, not the request: "9" is refused, "09" accepted.
  if (channel->size() != 2 || !digit((*channel)[0]) || !digit((*channel)[1]))
    throw core::UnavailableError("channel must be 2-digit string, e.g. '09'");
  // Both ends are allowed; 10000 is refused before the bridge hears anything.
  if (duration_s < 0 || duration_s > 9999)
    throw core::UnavailableError("duration_s must be 0..9999");

  ensure_bridge_or_500(ctx);
  send_or_500([&] {
    ctx.bridge.open();
    ctx.bridge.wake();
    ctx.bridge.play_channel(*channel, duration_s);
  });
  return *channel;
}

}  // namespace olv::scent
