// The two steps of load_json_document (common.hpp), for readers that keep the bytes of what they
// read and parse again only when the bytes change.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace olv::content {

// The document's bytes; MalformedDataError "could not read …" as load_json_document.
std::string read_document_bytes(const std::filesystem::path& path);
// The object the bytes hold, failing with the messages of load_json_document, naming `path`.
nlohmann::json parse_json_document(std::string_view bytes, const std::filesystem::path& path);

}  // namespace olv::content
