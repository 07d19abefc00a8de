/*
 * Registers the HTTP routes of the headset configuration: reading the whole document, renaming a
 * headset, saving, loading and deleting profiles, and receiving and serving the log files headsets
 * upload. Every call into HeadsetConfigFile runs inside reading_documents, so a
 * content::CmsSchemaError from a stored document answers 500. A rename or a profile load writes
 * the document first and only then calls push_to_headset, which tells a connected headset and
 * updates the HeadsetManager's live record.
 */
#include "headsets/headset_config_routes.hpp"

#include "content/common.hpp"
#include "core/day_folders.hpp"
#include "headsets/headset_config_file.hpp"
#include "headsets/headset_logs.hpp"
#include "headsets/headset_manager.hpp"
#include "text/json_input.hpp"

namespace olv::headsets {

namespace {

using ojson = nlohmann::ordered_json;
using http::Request;
using http::Response;

// Headsets upload whole log files in one JSON body.  The bound keeps one request from taking
// the machine's memory; real headset logs are a few megabytes.
constexpr std::size_t LOG_UPLOAD_MAX_BYTES = 64u << 20;

// hostname is the headset id; label and language may be left out, and their fallbacks "" and "EN"
// are the same ones the handler passes to text_or.
const http::Model RENAME_MODEL = {
    {"hostname", http::FieldType::String},
    {"label", http::FieldType::String, false, false, ""},
    {"language", http::FieldType::String, false, false, "EN"},
};
// Only checks that assignments is an object; the handler takes the assignments themselves from a
// second parse of the raw body.
const http::Model PROFILE_MODEL = {
    {"name", http::FieldType::String},
    {"assignments", http::FieldType::Object},
};
const http::Model LOG_UPLOAD_MODEL = {
    {"device_id", http::FieldType::String},
    {"log_content", http::FieldType::String},
    {"source_filename", http::FieldType::String, false, false, ""},
};

http::RouteOptions upload_options() {
  http::RouteOptions options;
  options.max_body_bytes = LOG_UPLOAD_MAX_BYTES;
  return options;
}

const core::Logger config_log("olvanta.headset_config");

// An optional field sent as null takes its default, as when it is left out.
std::string text_or(const http::json& body, const char* key, const char* fallback) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? std::string(fallback) : it->get<std::string>();
}

// Dumped here so the ordered_json keeps its keys in file order; indent -1 gives compact text, and
// the replace handler substitutes invalid UTF-8 rather than throwing.
Response ordered_json_response(const ojson& body) {
  return Response::text(body.dump(-1, ' ', false, ojson::error_handler_t::replace),
                        "application/json");
}

// A stored document that cannot be read answers 500 with its message.
template <class F>
auto reading_documents(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const content::CmsSchemaError& e) {
    throw http::HttpError(500, e.what());
  }
}

// Tells a connected headset its new name and language, and updates its live record.  A failed
// send ends the sending quietly; the saved document is already written.
void push_to_headset(HeadsetManager& headsets, const std::string& headset_id,
                     const SavedHeadset& saved) {
  // The config frame goes only after set_language was sent; send_command is false both for a
  // headset that is not connected and for a failed send. The live record is updated either way,
  // and set_label_and_language does nothing for a headset that has no record.
  if (headsets.is_connected(headset_id) &&
      headsets.send_command(headset_id,
                            Command{{"command", "set_language"}, {"language", saved.language}})) {
    headsets.send_command(
        headset_id,
        Command{{"command", "config"}, {"language", saved.language}, {"name", saved.label}});
  }
  headsets.set_label_and_language(headset_id, saved.label, saved.language);
}

Response profile_not_found(const std::string& name) {
  return Response::error(404, "Profile '" + name + "' not found");
}

}  // namespace

// config and headsets are captured by reference in the handlers and must outlive the router;
// logs_dir and session_id are copied into the handlers that use them.
void register_headset_config_routes(http::Router& r, const HeadsetConfigRoutesDeps& deps) {
  HeadsetConfigFile& config = deps.config;
  HeadsetManager& headsets = deps.headsets;
  const std::filesystem::path logs_dir = deps.logs_dir;
  const std::string session_id = deps.session_id;

  r.get("/headset-config", [&config](Request&) {
    return reading_documents([&] { return ordered_json_response(config.document()); });
  });

  // Sends only queue frames, so the rename runs on a worker beside its file access.
  r.post("/headset-config/headset", [&config, &headsets](Request& req) {
    http::json body = http::validate_model(req, RENAME_MODEL);
    const std::string hostname = body["hostname"];
    // The document is written before anything is sent, so a headset that is offline gets the new
    // name from its next registration.
    SavedHeadset saved = reading_documents([&] {
      return config.set_headset(hostname, text_or(body, "label", ""),
                                text_or(body, "language", "EN"));
    });
    push_to_headset(headsets, hostname, saved);
    config_log.info("Headset config updated: " + hostname + " → " + saved.language);
    return Response::json({{"ok", true}});
  });

  r.post("/headset-config/profiles", [&config](Request& req) {
    // validate_model checks that assignments is an object; the stored copy comes from parsing the
    // raw body again at the next step.
    http::json body = http::validate_model(req, PROFILE_MODEL);
    // The profile is stored exactly as sent, in the page's order.
    ojson assignments = text::parse_json_input<ojson>(req.body)["assignments"];
    const std::string name = body["name"];
    reading_documents([&] { config.save_profile(name, assignments); });
    return Response::json({{"ok", true}, {"name", name}});
  });

  r.post("/headset-config/profiles/{name}/load", [&config, &headsets](Request& req) {
    const std::string name = req.param("name");
    // apply_profile saves the document once; nullopt covers both a missing and an empty profile,
    // and both answer 404 with nothing sent to any headset.
    auto applied = reading_documents([&] { return config.apply_profile(name); });
    if (!applied) return profile_not_found(name);
    for (const auto& [headset_id, saved] : *applied) push_to_headset(headsets, headset_id, saved);
    config_log.info("Headset profile loaded: '" + name + "'");
    return Response::json({{"ok", true}, {"name", name}, {"applied", applied->size()}});
  });

  r.del("/headset-config/profiles/{name}", [&config](Request& req) {
    const std::string name = req.param("name");
    if (!reading_documents([&] { return config.delete_profile(name); }))
      return profile_not_found(name);
    return Response::json({{"ok", true}});
  });

  r.post(
      "/api/headset/log-upload",
      [logs_dir, session_id, &config, &headsets](Request& req) {
        http::json body = http::validate_model(req, LOG_UPLOAD_MODEL);
        UploadedLog upload;
        upload.device_id = body["device_id"];
        upload.log_content = body["log_content"];
        upload.source_filename = text_or(body, "source_filename", "");
        // The file is named after the saved label, else the device id; a headset without a saved
        // entry still gets its log written.
        auto saved = reading_documents([&] { return config.saved_headset(upload.device_id); });
        upload.friendly_name = saved && !saved->label.empty() ? saved->label : upload.device_id;
        upload.clock_offset_ms = headsets.clock_offset(upload.device_id);
        // One time point feeds the day folder, the file name's fallback stem and the header
        // timestamp, so they agree.
        const auto now = std::chrono::system_clock::now();
        const auto day_dir = core::day_folder(logs_dir, now);
        const std::string file_name = write_uploaded_log(day_dir, upload, session_id, now);
        config_log.info("Headset log uploaded: '" + upload.friendly_name + "' (" +
                        short_device_id(upload.device_id) + ") — " +
                        std::to_string(upload.log_content.size()) + " bytes → " + file_name);
        return Response::json({{"ok", true}});
      },
      upload_options());

  r.get("/api/headset/log/{device_id}", [logs_dir](Request& req) {
    // Only today's day folder is searched: a log uploaded before midnight is not found after it.
    const auto day_dir = core::day_folder(logs_dir, std::chrono::system_clock::now());
    auto newest = newest_uploaded_log(day_dir, req.param("device_id"));
    if (!newest) return Response::error(404, "No log uploaded for this device today");
    http::FileSource file;
    file.path = newest->string();
    file.content_type = "text/plain; charset=utf-8";
    file.accept_ranges = false;
    return Response::file_stream(std::move(file));
  });
}

}  // namespace olv::headsets
