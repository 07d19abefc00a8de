// The clip documents of the library folder as scan_media_library gives them, kept between reads:
// a read looks at each file's identity (device, inode, size, change times) and reads again only
// the files that changed, so that the reads that come every few hundred milliseconds at a large
// venue (the headset overview, the sync preview) do not parse every document each time.
//
// The folder stays the authority: a file written by any writer, in this process or outside it,
// is seen by the next read.  A file whose change time is too recent to tell two writes apart
// (file times are coarse) has its bytes compared on every read until it has settled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "content/media.hpp"

namespace olv::library {

struct LibraryScan {
  // What scan_media_library would answer now: every loadable document, in ascending path order.
  std::shared_ptr<const std::vector<content::MediaClip>> clips;
  // A new number whenever the clips differ from the previous read's; equal numbers mean equal
  // clips.
  std::uint64_t version = 0;
};

class LibraryScanCache {
 public:
  using WallClock = std::function<double()>;  // epoch seconds

  explicit LibraryScanCache(std::filesystem::path clips_dir, WallClock clock = {});
  LibraryScanCache(const LibraryScanCache&) = delete;
  LibraryScanCache& operator=(const LibraryScanCache&) = delete;

  // Any thread; reads are serialised.
  LibraryScan scan();

  // How long after its last change a file is trusted by its identity alone.
  static constexpr double SETTLE_S = 2.0;

 private:
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Known {
    FileIdentity identity;
    bool settled = false;  // changed long enough before it was read
    bool read = false;     // the bytes were read; bytes_hash is theirs
    std::size_t bytes_hash = 0;
    std::optional<content::MediaClip> clip;  // nothing when the document does not load
  };

  // The file as it is now, read again unless its identity says it is unchanged.  True when what
  // it holds differs from `known` (or there was nothing known).
  bool refresh(const std::filesystem::path& file, const Known* known, Known& out) const;

  std::filesystem::path clips_dir_;
  WallClock clock_;
  std::mutex mutex_;
  std::map<std::string, Known> known_;  // by path, in scan order
  LibraryScan last_;
};

}  // namespace olv::library
