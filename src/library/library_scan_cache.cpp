#include "library/library_scan_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "content/document_bytes.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "library/cms_library.hpp"

namespace olv::library {

namespace fs = std::filesystem;

namespace {

const core::Logger LOG{"olvanta.library"};

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

LibraryScanCache::LibraryScanCache(fs::path clips_dir, WallClock clock)
    : clips_dir_(std::move(clips_dir)), clock_(clock ? std::move(clock) : core::wall_seconds) {
  last_.clips = std::make_shared<const std::vector<content::MediaClip>>();
}

bool LibraryScanCache::refresh(const fs::path& file, const Known* known, Known& out) const {
  struct stat st {};
  const bool stated = ::stat(file.c_str(), &st) == 0;
  if (stated) {
    out.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                    nanoseconds(st.st_ctim)};
    if (known && known->settled && known->identity == out.identity) {
      out = *known;
      return false;
    }
  }
  const double now = clock_();
  std::string bytes;
  std::optional<content::MalformedDataError> read_error;
  try {
    bytes = content::read_document_bytes(file);
    out.read = true;
    out.bytes_hash = std::hash<std::string_view>{}(bytes);
  } catch (const content::MalformedDataError& error) {
    read_error = error;
  }
  // Settled: the last change lies well before this read, so any later write shows in the times.
  const double last_change_s =
      static_cast<double>(std::max(out.identity.mtime_ns, out.identity.ctime_ns)) / 1e9;
  out.settled = stated && out.read && now - last_change_s > SETTLE_S;
  // Touched but the same bytes: what was made of them still holds.
  if (out.read && known && known->read && known->bytes_hash == out.bytes_hash) {
    out.clip = known->clip;
    return false;
  }
  try {
    if (read_error) throw *read_error;
    out.clip = content::media_from_dict(content::parse_json_document(bytes, file.string()));
    return true;
  } catch (const content::CmsSchemaError& error) {
    out.clip.reset();
    LOG.warning("Skipping unreadable clip '" + file.filename().string() + "': " + error.what());
    // Skipped before and skipped now: the library is the same.
    return known == nullptr || known->clip.has_value();
  }
}

LibraryScan LibraryScanCache::scan() {
  std::lock_guard lock(mutex_);
  std::map<std::string, Known> now_known;
  bool changed = false;
  for (const auto& file : clip_document_files(clips_dir_)) {
    auto it = known_.find(file.native());
    Known& entry = now_known[file.native()];
    if (refresh(file, it == known_.end() ? nullptr : &it->second, entry)) changed = true;
  }
  // Every file not known before counts as a change, so with equal counts a change in size means
  // that a file went away.
  if (now_known.size() != known_.size()) changed = true;
  known_ = std::move(now_known);
  if (changed || last_.version == 0) {
    auto clips = std::make_shared<std::vector<content::MediaClip>>();
    for (const auto& [file, entry] : known_)
      if (entry.clip) clips->push_back(*entry.clip);
    last_.clips = std::move(clips);
    ++last_.version;
  }
  return last_;
}

}  // namespace olv::library
