// Serving headset media to the headsets: the version-bound asset URL, resolution of a request to
// exactly one library asset of exactly one version, the Range/If-Range rules, content types, and
// the crediting of served bytes to the headset's running sync job.
//
// The path values of a request are identity only: the file served is always the one the clip
// document records for that clip and language, never a path built from the request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogues/cms_catalogues.hpp"
#include "content/common.hpp"
#include "http/http.hpp"
#include "sync/media_verifier.hpp"

namespace olv::sync {

// Largest piece read from a media file and sent at once.
inline constexpr std::uint64_t CHUNK_SIZE = 4194304;

// No clip, no language or no source file for a request (answered 404).
class AssetNotFoundError : public content::CmsSchemaError {
 public:
  explicit AssetNotFoundError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::NotFound, message) {}
};

// The request names a version that is not (or cannot be) served (answered 409).
class AssetVersionMismatchError : public content::CmsSchemaError {
 public:
  explicit AssetVersionMismatchError(const std::string& message)
      : CmsSchemaError(core::ErrorKind::Conflict, message) {}
};

// A well-formed byte range that lies outside the file (answered 416).
class RangeNotSatisfiableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An inclusive byte range.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// One "bytes=" range against a file size.  nullopt means "no usable range, serve the whole
// file": absent, other units, several ranges, malformed, an end below the start.  Throws
// RangeNotSatisfiableError for a zero suffix, any range of an empty file, or a start at or past
// the end.  Digit runs too long for 64 bits saturate, so they behave as "very large".
std::optional<ByteSpan> parse_range(std::string_view header, std::uint64_t size);

// Whether a Range may be honoured: an absent If-Range matches; a weak validator never does; the
// quoted entity tag and the bare SHA-256 both match, in any letter case.
bool if_range_matches(std::optional<std::string_view> if_range, std::string_view sha256);

// The content type by the file name's extension ("video/mp4" for .mp4 and .m4v, ...).
std::string content_type_for(std::string_view filename);

// The single library asset a request resolves to.
struct ResolvedAsset {
  catalogues::AssetKey key;  // trimmed clip id, the asset's own language trimmed and upper-cased
  std::string sha256;        // recorded, lower-case
  content::LanguageAsset asset;
};

// Resolves (clip id, language, sha256) from a request against one library index.  Throws
// AssetNotFoundError or AssetVersionMismatchError with the message the endpoint answers.
ResolvedAsset resolve_asset_for_serving(const catalogues::LibraryIndex& library,
                                        std::string_view clip_id, std::string_view language,
                                        std::string_view sha256);

// A job that may be fetching an asset, as the coordinator names it.
struct DeliveryCandidate {
  std::string sync_id;
  std::string headset_id;
};

// What serving needs of the sync coordinator.  Every call is atomic with respect to the
// coordinator's other operations; they are made from worker threads and the event loop.
class DeliveryLedger {
 public:
  virtual ~DeliveryLedger() = default;
  // In-flight latest jobs whose plan holds this asset with this SHA-256 (any letter case).
  virtual std::vector<DeliveryCandidate> jobs_for_asset(const catalogues::AssetKey& key,
                                                        std::string_view sha256) = 0;
  // One GET request for a plan asset.
  virtual void note_request(const std::string& sync_id, const catalogues::AssetKey& key,
                            double now) = 0;
  // One streamed chunk ending at `end_offset` of the file.
  virtual void record_delivery(const std::string& sync_id, const catalogues::AssetKey& key,
                               std::uint64_t end_offset, std::uint64_t chunk_len, double now) = 0;
};

using PeerAddressOf = std::function<std::optional<std::string>(const std::string& headset_id)>;

// The one in-flight job that a request from `remote_address` belongs to: the candidates whose
// headset's live connection comes from the same address, used only when exactly one remains.
std::optional<std::string> associate_delivery_job(DeliveryLedger& ledger,
                                                  const catalogues::AssetKey& key,
                                                  std::string_view sha256,
                                                  std::string_view remote_address,
                                                  const PeerAddressOf& peer_address);

struct AssetServing {
  std::filesystem::path clips_dir;
  http::Loop* loop = nullptr;         // its workers read the library; required
  MediaVerifier* verifier = nullptr;  // required: nothing is served unverified
  DeliveryLedger* ledger = nullptr;   // none: nothing is credited
  PeerAddressOf peer_address;
  std::function<double()> clock;  // wall clock, epoch seconds
};

// What an asset request asks for, copied out of the request so that the answer can be built on
// another thread.
struct AssetRequest {
  std::string method;
  std::string clip_id, language, sha256;  // path values, decoded
  std::optional<std::string> range, if_range;
  std::string remote_address;
};
AssetRequest asset_request_of(const http::Request& request);

// A resolved asset whose source is a regular file of the recorded size (not yet verified).
struct LocatedAsset {
  ResolvedAsset resolved;
  std::filesystem::path source;
  std::uint64_t size = 0;
};

// Throws AssetNotFoundError or AssetVersionMismatchError with the message the endpoint answers.
LocatedAsset locate_sync_asset(const AssetServing& serving, const AssetRequest& request);

// Throws the refusal that matches a verdict other than Verified.
void require_verified(MediaVerdict verdict);

// The answer for a located and verified asset: the file or the requested range of it, or 416
// without a body for a range outside the file.  Credits the running sync job, if any.
http::Response answer_sync_asset(const AssetServing& serving, const AssetRequest& request,
                                 const LocatedAsset& asset);

// GET and HEAD on /sync/assets/{clip_id}/{language}/{sha256}: located on a worker, verified by
// the verifier, answered from wherever the verdict arrives.
void register_sync_asset_routes(http::Router& router, AssetServing serving);

// ---- asset URLs

// The Studio address that a headset connected from `peer` can reach: the local address that
// routes to it, else the machine's best-guess local address.
std::string studio_host_for(const std::optional<std::string>& peer);

// "http://{host}:{port}/sync/assets/{clip_id}/{language}/{sha256}" (an IPv6 host in brackets).
std::string sync_asset_url(const std::string& host, std::uint16_t port, std::string_view clip_id,
                           std::string_view language, std::string_view sha256);

}  // namespace olv::sync
