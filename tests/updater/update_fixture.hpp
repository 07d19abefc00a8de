// Test pieces for the updater: a certificate authority made with the openssl tool in a temporary
// folder (a root, the vendor's code-signing certificate, certificates of other signers), and a
// loopback web server that publishes a manifest, a package and its signature.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "platform/run_command.hpp"
#include "support/temp_folder.hpp"

namespace olv::updater::test {

namespace fs = std::filesystem;

// Subject given to vendor, mail, stranger, expired, not-yet-valid and under-intermediate;
// other-org differs from it only in the organisation.
inline constexpr const char* VENDOR_SUBJECT = "/CN=Olvanta Studio Ltd/O=Olvanta Studio Ltd/C=GB";

// Builds a throwaway certificate authority with the openssl command in its own temporary folder.
// The root is made in the constructor and every other signer on first use by sign; all files stay
// in dir.
class SigningKit {
 public:
  SigningKit() {
    // A self-signed P-256 root, valid for two days and marked as an authority that may sign
    // certificates; -nodes leaves its key unencrypted, so later commands need no password.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path("root.key"), "-out", path("root.pem"), "-days", "2", "-subj",
             "/CN=Test Update Root/O=Test/C=GB", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"});
    // Holds the root certificate's PEM text for tests to read.
    root_pem = olv::test::read_bytes(dir.path() / "root.pem");
  }

  // Detached DER signature of the file by the named certificate ("a+b": by both).
  // Signers are made when first used: "vendor", "other-org" (another organisation), "mail" (the
  // vendor's name on an e-mail certificate), "stranger" (the vendor's name on a self-signed
  // certificate), "expired" and "not-yet-valid" (the vendor, outside the validity period) and
  // "under-intermediate" (the vendor, certified by an intermediate of the root, which the
  // signature carries).
  std::string sign(const fs::path& file, const std::string& who, bool pem = false) {
    std::vector<std::string> args = {"cms", "-sign", "-binary", "-md", "sha256", "-in",
                                     file.string()};
    // Splits who on '+': for "a+b" the loop takes "a" and then "b". Testing start <= size keeps
    // the last piece, so a name without '+' runs once.
    for (std::size_t start = 0; start <= who.size();) {
      const auto plus = std::min(who.find('+', start), who.size());
      const std::string one = who.substr(start, plus - start);
      // An existing certificate file means the signer is already made, so repeated signs reuse the
      // same key and certificate.
      if (!fs::exists(dir.path() / (one + ".pem"))) make_signer(one);
      args.insert(args.end(), {"-signer", path(one + ".pem"), "-inkey", path(one + ".key")});
      // Adds the intermediate to the signature's certificates, so a verifier holding only the root
      // can build the chain.
      if (one == "under-intermediate") args.insert(args.end(), {"-certfile", path("inter.pem")});
      start = plus + 1;
    }
    // The output name includes who and the format, so each signer combination and format gets its
    // own file.
    const std::string out = path("sig-" + who + (pem ? ".pem" : ".der"));
    args.insert(args.end(), {"-outform", pem ? "PEM" : "DER", "-out", out});
    openssl(args);
    return olv::test::read_bytes(out);
  }

  olv::test::TempFolder dir;
  std::string root_pem;

 private:
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  void make_signer(const std::string& who) {
    // Every signer except stranger is issued under the root, under-intermediate through the
    // intermediate; stranger signs itself.
    if (who == "vendor") return leaf("vendor", VENDOR_SUBJECT, "codeSigning");
    if (who == "other-org")
      return leaf("other-org", "/CN=Olvanta Studio Ltd/O=Mallory Ltd/C=GB", "codeSigning");
    if (who == "mail") return leaf("mail", VENDOR_SUBJECT, "emailProtection");
    if (who == "expired")
      return dated_leaf("expired", "20200101000000Z", "20200102000000Z");
    if (who == "not-yet-valid")
      return dated_leaf("not-yet-valid", "20990101000000Z", "20991231000000Z");
    if (who == "under-intermediate") {
      // The intermediate's extensions make it an authority that may sign certificates, like the
      // root.
      olv::test::write_bytes(dir.path() / "inter.ext",
                             "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
      openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", path("inter.key"), "-out", path("inter.csr"), "-subj",
               "/CN=Test Update Intermediate/O=Test/C=GB"});
      openssl({"x509", "-req", "-in", path("inter.csr"), "-CA", path("root.pem"), "-CAkey",
               path("root.key"), "-CAcreateserial", "-days", "2", "-out", path("inter.pem"),
               "-extfile", path("inter.ext")});
      return leaf("under-intermediate", VENDOR_SUBJECT, "codeSigning", "inter");
    }
    // Any name not handled above throws std::invalid_argument before openssl runs.
    if (who != "stranger") throw std::invalid_argument("unknown signer " + who);
    // Self-signed with the vendor's subject and code-signing usage, so it matches the vendor on
    // name and usage but not on issuer.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path("stranger.key"), "-out", path("stranger.pem"), "-days", "2", "-subj",
             VENDOR_SUBJECT, "-addext", "extendedKeyUsage=codeSigning"});
  }

  // The vendor's code-signing certificate with the given validity period (openssl ca dates).
  void dated_leaf(const std::string& name, const std::string& from, const std::string& until) {
    // Fixed start and end dates go through openssl ca, which needs this config with its index
    // database and serial file; the policy makes every subject field optional.
    olv::test::write_bytes(dir.path() / (name + ".ext"),
                           "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    olv::test::write_bytes(dir.path() / "ca.cnf",
                           "[ca]\ndefault_ca = kit\n[kit]\ndatabase = index.txt\n"
                           "new_certs_dir = .\nserial = serial.txt\ndefault_md = sha256\n"
                           "policy = any\nunique_subject = no\n[any]\ncommonName = optional\n"
                           "organizationName = optional\ncountryName = optional\n");
    // Index and serial are created once and shared, so expired and not-yet-valid get successive
    // serials from one database; unique_subject = no lets both carry the vendor's subject.
    if (!fs::exists(dir.path() / "index.txt")) olv::test::write_bytes(dir.path() / "index.txt", "");
    if (!fs::exists(dir.path() / "serial.txt"))
      olv::test::write_bytes(dir.path() / "serial.txt", "1000\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", VENDOR_SUBJECT});
    // -preserveDN keeps the subject order of the request, and -notext writes only the PEM
    // certificate.
    openssl({"ca", "-batch", "-config", path("ca.cnf"), "-cert", path("root.pem"), "-keyfile",
             path("root.key"), "-in", path(name + ".csr"), "-out", path(name + ".pem"),
             "-startdate", from, "-enddate", until, "-extfile", path(name + ".ext"), "-notext",
             "-preserveDN"});
  }

  void leaf(const std::string& name, const std::string& subject, const std::string& usage,
            const std::string& ca = "root") {
    olv::test::write_bytes(dir.path() / (name + ".ext"),
                           "keyUsage=critical,digitalSignature\nextendedKeyUsage=" + usage + "\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject});
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey",
             path(ca + ".key"), "-CAcreateserial", "-days", "2", "-out", path(name + ".pem"),
             "-extfile", path(name + ".ext")});
  }

  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // Runs in the kit's folder with a 20 second limit, so the relative names in ca.cnf resolve
    // against it.
    auto r = platform::run_command(args, std::chrono::seconds(20), dir.path());
    // A command that does not finish or exits nonzero throws, naming the openssl subcommand, so a
    // broken setup fails loudly.
    if (!r || r->exit_code != 0) throw std::runtime_error("openssl " + args[1] + " failed");
  }
};

// Serves whatever the test puts under a path; counts the requests of each path and keeps the
// User-Agent it saw.  A path can be held: its requests wait until it is released.
class UpdateServer {
 public:
  UpdateServer() {
    // One route catches every path. The count and User-Agent are recorded and waiters woken before
    // the hold check, so wait_hits sees a held request that has arrived.
    router_.get("/{name:path}", [this](http::Request& r) {
      std::unique_lock lock(mutex_);
      const std::string name = r.param("name");
      ++hits_[name];
      user_agent_ = std::string(r.header("User-Agent").value_or(""));
      cv_.notify_all();
      // Blocks this worker while the path is held; the wait releases the mutex, so put and
      // release_all from the test still run.
      cv_.wait(lock, [&] { return !held_.count(name); });
      // A redirect takes precedence over a file under the same name.
      if (auto to = redirects_.find(name); to != redirects_.end()) {
        auto answer = http::Response::empty(302);
        answer.headers.set("Location", to->second);
        return answer;
      }
      auto it = files_.find(name);
      if (it == files_.end()) return http::Response::error(404, "Not Found");
      return http::Response::text(it->second, "application/octet-stream");
    });
    http::ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, which url reads back from the server.
    o.port = 0;
    o.worker_threads = 4;
    server_ = std::make_unique<http::Server>(router_, o);
    server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  // Releases held requests first, so workers blocked in the handler can return before the server
  // stops and the thread is joined.
  ~UpdateServer() {
    release_all();
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + name;
  }
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
  }
  void redirect(const std::string& name, std::string location) {
    std::lock_guard lock(mutex_);
    redirects_[name] = std::move(location);
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    files_.erase(name);
  }
  int hits(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(name);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string user_agent() const {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert({name, true});
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
    cv_.notify_all();
  }
  // Until the path has been asked for `count` times.
  bool wait_hits(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    // Waits up to ten seconds and returns false on timeout; hits_[name] inserts a zero count for a
    // path not yet seen.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hits_[name] >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, int> hits_;
  // Only membership is used; the bool value is never read.
  std::map<std::string, bool> held_;
  std::string user_agent_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace olv::updater::test
