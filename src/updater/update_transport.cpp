/*
 * Performs the updater's GET requests with libcurl and writes the body either into a string
 * (fetch_bytes) or to a file descriptor (download_to_fd). Both fill a Sink and hand it to
 * transfer, which checks the address rule, configures one easy handle and runs it. The on_data
 * callback enforces the byte cap, and on_progress polls the caller's cancel flag. Failures become
 * TransportError. Size and write failures are reported ahead of libcurl's own code, because they
 * abort the transfer from inside the callback.
 */
#include "updater/update_transport.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "updater/update_manifest.hpp"

namespace olv::updater {

namespace {

void global_init_once() {
  static std::once_flag once;
  // curl_global_init must not run concurrently, so call_once runs it once no matter how many
  // threads fetch.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* memory = nullptr;
  int fd = -1;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool over_limit = false;
  bool write_failed = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The cap is checked before anything is appended, so the body never exceeds max_bytes; for
  // example, with max_bytes 1048576 and 1048000 received, a 1000-byte chunk aborts the transfer.
  if (sink.received + n > sink.max_bytes) {
    sink.over_limit = true;
    return 0;  // aborts the transfer
  }
  sink.received += n;
  if (sink.memory) {
    sink.memory->append(data, n);
    return n;
  }
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(sink.fd, data + done, n - done);
    // A write interrupted by a signal is retried; a zero-byte write counts as a failure so the
    // loop cannot spin forever.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink.write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A non-zero return makes libcurl abort the transfer; a null flag means the transfer cannot be
  // cancelled.
  return cancel && cancel->load() ? 1 : 0;
}

void transfer(const std::string& url, const FetchOptions& o, Sink& sink) {
  if (!is_allowed_fetch_url(url, o.allow_insecure_local))
    throw TransportError("address not allowed for the updater");
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw TransportError("cannot create an HTTP client");
  CURL* h = handle.get();
  char error[CURL_ERROR_SIZE] = {0};
  const std::string user_agent(UPDATER_USER_AGENT);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Plain http is reachable only through the allowance (checked above, to a local host); every
  // redirect must be https, and only a few are followed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.allow_insecure_local ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Local hosts are never reached through a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  }
  // Lets libcurl refuse a body whose announced length is over the cap, while on_data enforces the
  // cap as the bytes arrive.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(o.cancel));
  const CURLcode rc = curl_easy_perform(h);
  // The sink flags are read before rc, because an abort from the write callback reaches libcurl
  // only as a generic write error.
  if (sink.over_limit)
    throw TransportError("answer larger than " + std::to_string(o.max_bytes) + " bytes");
  if (sink.write_failed) throw TransportError("cannot write the download");
  if (rc != CURLE_OK)
    throw TransportError(std::string(curl_easy_strerror(rc)) +
                         (error[0] ? std::string(": ") + error : ""));
}

}  // namespace

std::string fetch_bytes(const std::string& url, const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.memory = &body;
  sink.max_bytes = options.max_bytes;
  transfer(url, options, sink);
  return body;
}

std::uint64_t download_to_fd(const std::string& url, int fd, const FetchOptions& options) {
  Sink sink;
  sink.fd = fd;
  sink.max_bytes = options.max_bytes;
  transfer(url, options, sink);
  return sink.received;
}

}  // namespace olv::updater
