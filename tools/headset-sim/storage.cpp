/*
 * Scans one headset's storage folder into JSON reports. inventory lists every finished file under
 * each clip folder with its size and SHA-256 digest, storage gives the file system's capacity, and
 * clips_ready names the clip folders that hold anything. Hashing streams each file through
 * OpenSSL, and digest_of caches every digest by path and reuses it while the file's size and
 * modification time stay the same, so repeated inventories only rehash changed files. Directory
 * errors go into error codes, so an unreadable folder yields empty lists instead of exceptions.
 */
#include "storage.hpp"

#include <openssl/evp.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace olv::sim {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Returns the digest as lowercase hex and throws when the file cannot be opened.
std::string sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1u << 20);
  // The last, short read sets the stream's fail state, but gcount still holds its byte count, so
  // those bytes are hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  char two[3];
  // Each byte becomes two hex digits, e.g. 0x0a gives "0a"; SHA-256 yields 32 bytes, so the result
  // has 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// A failure to create the folder is ignored; later scans then simply find nothing.
StorageFolder::StorageFolder(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
}

std::string StorageFolder::digest_of(const fs::path& file, std::uintmax_t size,
                                     fs::file_time_type mtime) {
  auto& entry = digests_[file.string()];
  // operator[] has just inserted an entry with an empty digest if the path is new, so the first
  // lookup of a path always hashes.
  if (std::get<2>(entry).empty() || std::get<0>(entry) != size || std::get<1>(entry) != mtime)
    entry = {size, mtime, sha256_file(file)};
  return std::get<2>(entry);
}

json StorageFolder::inventory() {
  json assets = json::array();
  std::optional<fs::file_time_type> newest;
  std::error_code ec;
  std::vector<fs::directory_entry> clips;
  for (const auto& e : fs::directory_iterator(root_, ec))
    if (e.is_directory()) clips.push_back(e);
  // Sorting fixes the order, so an unchanged folder gives identical JSON on every scan.
  std::sort(clips.begin(), clips.end());
  for (const auto& clip : clips) {
    std::vector<fs::directory_entry> files;
    for (const auto& f : fs::directory_iterator(clip.path(), ec))
      // A download still in progress (".part") is not media the headset holds.
      if (f.is_regular_file() && f.path().extension() != ".part") files.push_back(f);
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      try {
        auto size = f.file_size();
        auto mtime = f.last_write_time();
        if (!newest || mtime > *newest) newest = mtime;
        // The language is the file's stem, e.g. "EN.mp4" gives "EN".
        assets.push_back({{"clip_id", clip.path().filename().string()},
                          {"language", f.path().stem().string()},
                          {"filename", f.path().filename().string()},
                          {"size_bytes", size},
                          {"sha256", digest_of(f.path(), size, mtime)},
                          {"state", "installed"}});
      } catch (const std::exception&) {
        // A file that vanished or cannot be read is simply not reported.
      }
    }
  }
  // Stays null when no file was listed.
  json updated_at = nullptr;
  if (newest) {
    // The player's own stamp: the newest file time, in UTC.
    auto sys = std::chrono::file_clock::to_sys(*newest);
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    updated_at = text;
  }
  return {{"assets", assets}, {"updated_at", updated_at}};
}

json StorageFolder::storage() const {
  struct statvfs st {};
  if (::statvfs(root_.c_str(), &st) != 0)
    return {{"total_bytes", nullptr}, {"free_bytes", nullptr}};
  // f_bavail counts the blocks open to unprivileged users; multiplying by the fragment size gives
  // bytes.
  std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return {{"total_bytes", total}, {"free_bytes", std::min(free, total)}};
}

json StorageFolder::clips_ready() {
  json ids = json::array();
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_, ec))
    if (e.is_directory() && !fs::is_empty(e.path(), ec))
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (auto& n : names) ids.push_back(n);
  return ids;
}

}  // namespace olv::sim
