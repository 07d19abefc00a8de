/*
 * Turns a GET or HEAD for /sync/assets/{clip_id}/{language}/{sha256} into a streamed file answer.
 * The request is copied into an AssetRequest and posted to a loop worker, which scans the media
 * library, resolves the exact asset version and checks the file on disk. The verifier then hashes
 * the file or answers from its cache, and answer_verified builds the response on whichever thread
 * the verdict arrives. Range and If-Range decide whether a slice is served. When a ledger is
 * configured, each chunk handed to the socket is credited to the single sync job that the
 * requester's address maps to, and failures at any step become an error response.
 */
#include "sync/asset_serving.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <system_error>

#include "core/logging.hpp"
#include "http/error_status.hpp"
#include "http/range.hpp"
#include "library/cms_library.hpp"
#include "platform/net_adapters.hpp"
#include "platform/route_source.hpp"
#include "text/ascii.hpp"
#include "text/fold.hpp"
#include "text/percent.hpp"

namespace olv::sync {

namespace fs = std::filesystem;

namespace {

// Accepts only lower-case hex; callers lower-case the text first, so an upper-case SHA-256 from a
// URL still passes once ascii_lower has run.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<ByteSpan> parse_range(std::string_view header, std::uint64_t size) {
  const auto spec = http::parse_single_range(header, http::RangeOverflow::Saturate);
  if (!spec) return std::nullopt;
  // resolve_range yields either an inclusive ByteRange inside the file or Unsatisfiable; the
  // latter becomes an exception so that answer_sync_asset can turn it into a 416.
  const auto outcome = http::resolve_range(*spec, size);
  if (std::holds_alternative<http::Unsatisfiable>(outcome))
    throw RangeNotSatisfiableError("range not satisfiable");
  const auto& range = std::get<http::ByteRange>(outcome);
  return ByteSpan{range.first, range.last};
}

bool if_range_matches(std::optional<std::string_view> if_range, std::string_view sha256) {
  if (!if_range) return true;
  auto tag = http::if_range_strong_tag(*if_range);
  // A weak or unusable If-Range does not refuse the request: the range is dropped and the whole
  // file is streamed.
  if (!tag) return false;
  // The strong tag may arrive quoted or bare; stripping one pair of surrounding quotes lets both
  // forms compare against the bare SHA-256 text.
  std::string_view value = *tag;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return text::iequals(value, sha256);
}

std::string content_type_for(std::string_view filename) {
  // rfind takes the last dot, so a name like clip.final.MP4 yields .mp4 after lower-casing; a name
  // without a dot, or with an unlisted extension, gets application/octet-stream.
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(filename.substr(dot));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".webm") return "video/webm";
  if (ext == ".avi") return "video/x-msvideo";
  return "application/octet-stream";
}

ResolvedAsset resolve_asset_for_serving(const catalogues::LibraryIndex& library,
                                        std::string_view clip_id, std::string_view language,
                                        std::string_view sha256) {
  // The trimmed id is used for the lookup and the key, while the not-found message quotes clip_id
  // exactly as received.
  const std::string id = text::trim_space(clip_id);
  if (id.empty()) throw AssetNotFoundError("clip_id is required");
  std::string code;
  // A malformed language code is answered as not found (404) instead of letting the schema error
  // from normalize_language_code through.
  try {
    code = catalogues::normalize_language_code(language);
  } catch (const content::MalformedDataError& e) {
    throw AssetNotFoundError(e.what());
  }
  // Both the wanted and the recorded SHA-256 are lower-cased before comparison, so letter case on
  // either side never causes a mismatch.
  const std::string wanted = text::ascii_lower(text::trim_ascii(sha256));
  if (!is_sha256_text(wanted)) throw AssetVersionMismatchError("sha256 must be 64 hex characters");
  const auto* asset = library.find_asset(id, code);
  if (asset == nullptr)
    throw AssetNotFoundError("no asset for clip '" + std::string(clip_id) + "' language '" + code +
                             "'");
  // An asset with no recorded SHA-256, or a blank one, cannot be served at any version, because
  // there is nothing to bind the URL to.
  if (!asset->sha256 || text::trim_ascii(*asset->sha256).empty())
    throw AssetVersionMismatchError(
        "asset has no recorded SHA-256; analyze/relink it in the Media Library first");
  const std::string recorded = text::ascii_lower(*asset->sha256);
  if (recorded != wanted) throw AssetVersionMismatchError("requested version is no longer current");
  // The key takes its language from the asset record, normalized again, not from the code the
  // request supplied.
  return ResolvedAsset{
      {id, catalogues::normalize_language_code(asset->language)}, recorded, *asset};
}

std::optional<std::string> associate_delivery_job(DeliveryLedger& ledger,
                                                  const catalogues::AssetKey& key,
                                                  std::string_view sha256,
                                                  std::string_view remote_address,
                                                  const PeerAddressOf& peer_address) {
  // Without a remote address or a way to look up peers, no job is credited.
  if (remote_address.empty() || !peer_address) return std::nullopt;
  std::optional<std::string> found;
  int matches = 0;
  // Counting matches lets the loop stop at the second hit: two in-flight jobs whose headsets
  // connect from the requester's address are ambiguous, so neither is credited. Two headsets
  // behind one address fetching the same asset version therefore give nullopt.
  for (const auto& candidate : ledger.jobs_for_asset(key, sha256)) {
    const auto peer = peer_address(candidate.headset_id);
    if (!peer || *peer != remote_address) continue;
    if (++matches > 1) return std::nullopt;
    found = candidate.sync_id;
  }
  return found;
}

AssetRequest asset_request_of(const http::Request& request) {
  AssetRequest out;
  out.method = request.method;
  out.clip_id = request.param("clip_id");
  out.language = request.param("language");
  out.sha256 = request.param("sha256");
  if (auto v = request.header("Range")) out.range = std::string(*v);
  if (auto v = request.header("If-Range")) out.if_range = std::string(*v);
  out.remote_address = request.remote_address;
  return out;
}

LocatedAsset locate_sync_asset(const AssetServing& serving, const AssetRequest& request) {
  // A missing asset (not found) or another version (conflict) propagates as its kind.
  const catalogues::LibraryIndex library(library::scan_media_library(serving.clips_dir));
  LocatedAsset out{
      resolve_asset_for_serving(library, request.clip_id, request.language, request.sha256), {}, 0};
  out.source = fs::path(out.resolved.asset.source_path);
  std::error_code ec;
  // The error_code overloads keep filesystem failures from throwing; a vanished or unreadable path
  // either fails the regular-file test or sets ec, and both end in the same 404.
  if (out.resolved.asset.source_path.empty() || !fs::is_regular_file(out.source, ec))
    throw AssetNotFoundError("source file is missing on the Studio machine");
  out.size = fs::file_size(out.source, ec);
  if (ec) throw AssetNotFoundError("source file is missing on the Studio machine");
  // The size check runs only when the asset records a size, and it refuses a changed file with a
  // 409 before any hashing is spent on it.
  if (out.resolved.asset.size_bytes && *out.resolved.asset.size_bytes != out.size)
    throw AssetVersionMismatchError(
        "source file changed on disk since it was analyzed - relink it in the Media Library");
  return out;
}

// NotRegular and Unreadable fall through to the 404 after the switch, as does any value outside
// the listed cases.
void require_verified(MediaVerdict verdict) {
  switch (verdict) {
    case MediaVerdict::Verified:
      return;
    case MediaVerdict::Mismatch:
      throw AssetVersionMismatchError(
          "source file changed on disk since it was analyzed - relink it in the Media Library");
    case MediaVerdict::NotRegular:
    case MediaVerdict::Unreadable:
      break;
  }
  throw AssetNotFoundError("source file is missing on the Studio machine");
}

http::Response answer_sync_asset(const AssetServing& serving, const AssetRequest& request,
                                 const LocatedAsset& asset) {
  const ResolvedAsset& resolved = asset.resolved;
  http::Headers common;
  // The ETag is the quoted SHA-256, the value if_range_matches accepts, so a client that resumes
  // with that If-Range keeps its range.
  common.set("ETag", "\"" + resolved.sha256 + "\"");
  common.set("Accept-Ranges", "bytes");
  common.set("Cache-Control", "no-cache");
  const std::string content_type = content_type_for(resolved.asset.filename);
  common.set("Content-Type", content_type);

  std::optional<ByteSpan> span;
  // The range is ignored and the whole file streamed when there is no Range header or when
  // If-Range does not match.
  if (request.range && if_range_matches(request.if_range, resolved.sha256)) {
    try {
      span = parse_range(*request.range, asset.size);
    } catch (const RangeNotSatisfiableError&) {
      http::Response refused = http::Response::empty(416);
      refused.headers = std::move(common);
      refused.headers.set("Content-Range", "bytes */" + std::to_string(asset.size));
      return refused;
    }
  }

  http::FileSource file;
  file.path = asset.source.string();
  file.content_type = content_type;
  file.etag = "\"" + resolved.sha256 + "\"";
  file.expected_size = asset.size;
  file.chunk_bytes = CHUNK_SIZE;
  file.range_resolved = true;
  // ByteSpan is inclusive, so bytes=0-99 is passed on as the pair {0, 99}, which covers 100 bytes.
  if (span) file.range = std::pair{span->start, span->end};

  // HEAD sends no body and is not credited; without a ledger nothing is tracked at all.
  if (request.method != "HEAD" && serving.ledger != nullptr) {
    const double now = serving.clock ? serving.clock() : 0.0;
    if (auto job = associate_delivery_job(*serving.ledger, resolved.key, resolved.sha256,
                                          request.remote_address, serving.peer_address)) {
      // The request is noted once, before any byte is sent, so the job shows activity even when
      // the stream ends early.
      serving.ledger->note_request(*job, resolved.key, now);
      // Offsets are tracked per answer: each piece the server hands to the socket moves it on.
      auto offset = std::make_shared<std::uint64_t>(span ? span->start : 0);
      // The ledger is captured as a raw pointer, so it must stay alive until the last piece of
      // this stream has been sent.
      file.on_bytes_sent = [ledger = serving.ledger, clock = serving.clock, job = *job,
                            key = resolved.key, offset](std::uint64_t bytes) {
        *offset += bytes;
        ledger->record_delivery(job, key, *offset, bytes, clock ? clock() : 0.0);
      };
    }
  }

  http::Response response = http::Response::file_stream(std::move(file));
  // Assigning replaces whatever headers file_stream put on the response with the common set built
  // above.
  response.headers = std::move(common);
  return response;
}

namespace {

// The answer for a refusal or a failure while an asset request was handled.
http::Response answer_for_failure(std::exception_ptr failure) {
  // Rethrowing sorts the failure by type: a core::Error becomes its mapped error response, and any
  // other std::exception is logged and answered 500.
  try {
    std::rethrow_exception(failure);
  } catch (const core::Error& e) {
    return http::error_response(e);
  } catch (const std::exception& e) {
    core::write_log(core::LogLevel::Error, "olvanta.sync",
                    std::string("Asset request failed: ") + e.what());
  }
  return http::Response::error(500, "Internal Server Error");
}

void answer_verified(const AssetServing& serving, const AssetRequest& request,
                     const LocatedAsset& asset, MediaVerdict verdict,
                     const http::Responder& responder) {
  try {
    require_verified(verdict);
    responder(answer_sync_asset(serving, request, asset));
  } catch (...) {
    // A refusal from require_verified or a failure while building the answer still reaches the
    // client through the same responder.
    responder(answer_for_failure(std::current_exception()));
  }
}

}  // namespace

void register_sync_asset_routes(http::Router& router, AssetServing serving) {
  // Shared ownership lets each posted task and each verifier callback keep the configuration alive
  // after this call has returned.
  auto shared = std::make_shared<const AssetServing>(std::move(serving));
  router.add_async(
      "GET", "/sync/assets/{clip_id}/{language}/{sha256}",
      [shared](http::Request& request, const http::Responder& responder) {
        // The request is copied into asked before posting, so the worker task and the later
        // callback need nothing from the http::Request.
        shared->loop->post_work([shared, responder, asked = asset_request_of(request)] {
          std::shared_ptr<const LocatedAsset> located;
          try {
            // located is shared by this task and the verifier callback, which may run later on the
            // verifier's thread.
            located = std::make_shared<const LocatedAsset>(locate_sync_asset(*shared, asked));
          } catch (...) {
            responder(answer_for_failure(std::current_exception()));
            return;
          }
          // On a cache hit the callback runs at once on this worker; otherwise it runs on the
          // verifier thread. Either way answer_verified sends the reply.
          shared->verifier->verify(located->source, located->resolved.sha256,
                                   [shared, responder, asked, located](MediaVerdict verdict) {
                                     answer_verified(*shared, asked, *located, verdict, responder);
                                   });
        });
      });
}

// An absent or empty peer, or one with no local address towards it, falls back to the best guess.
std::string studio_host_for(const std::optional<std::string>& peer) {
  if (peer && !peer->empty()) {
    if (auto local = platform::local_address_towards(*peer)) return *local;
  }
  return platform::best_guess_local_address();
}

std::string sync_asset_url(const std::string& host, std::uint16_t port, std::string_view clip_id,
                           std::string_view language, std::string_view sha256) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/sync/assets/" +
         text::percent_encode(clip_id) + "/" + text::percent_encode(language) + "/" +
         text::percent_encode(sha256);
}

}  // namespace olv::sync
