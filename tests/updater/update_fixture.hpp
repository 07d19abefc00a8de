// Test pieces for the updater: a certificate authority made with the openssl tool in a temporary
// folder (a root, the vendor's code-signing certificate, certificates of other signers), and a
// loopback web server that publishes a manifest, a package and its signature.
#pragma once

#include <gtest/gtest.h>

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

inline constexpr const char* VENDOR_SUBJECT = "/CN=Olvanta Studio Ltd/O=Olvanta Studio Ltd/C=GB";

class SigningKit {
 public:
  SigningKit() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path("root.key"), "-out", path("root.pem"), "-days", "2", "-subj",
             "/CN=Test Update Root/O=Test/C=GB", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"});
    root_pem = olv::test::read_bytes(dir.path() / "root.pem");
  }

  // Detached DER signature of the file by the named certificate.
  // Signers are made when first used: "vendor", "other-org" (another organisation), "mail" (the
  // vendor's name on an e-mail certificate) and "stranger" (the vendor's name under a root
  // nobody trusts).
  std::string sign(const fs::path& file, const std::string& who, bool pem = false) {
    if (!fs::exists(dir.path() / (who + ".pem"))) make_signer(who);
    const std::string out = path("sig-" + who + (pem ? ".pem" : ".der"));
    openssl({"cms", "-sign", "-binary", "-md", "sha256", "-in", file.string(), "-signer",
             path(who + ".pem"), "-inkey", path(who + ".key"), "-outform", pem ? "PEM" : "DER",
             "-out", out});
    return olv::test::read_bytes(out);
  }

  olv::test::TempFolder dir;
  std::string root_pem;

 private:
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  void make_signer(const std::string& who) {
    if (who == "vendor") return leaf("vendor", VENDOR_SUBJECT, "codeSigning");
    if (who == "other-org")
      return leaf("other-org", "/CN=Olvanta Studio Ltd/O=Mallory Ltd/C=GB", "codeSigning");
    if (who == "mail") return leaf("mail", VENDOR_SUBJECT, "emailProtection");
    if (who != "stranger") throw std::invalid_argument("unknown signer " + who);
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path("stranger.key"), "-out", path("stranger.pem"), "-days", "2", "-subj",
             VENDOR_SUBJECT, "-addext", "extendedKeyUsage=codeSigning"});
  }

  void leaf(const std::string& name, const std::string& subject, const std::string& usage) {
    olv::test::write_bytes(dir.path() / (name + ".ext"),
                           "keyUsage=critical,digitalSignature\nextendedKeyUsage=" + usage + "\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject});
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("root.pem"), "-CAkey",
             path("root.key"), "-CAcreateserial", "-days", "2", "-out", path(name + ".pem"),
             "-extfile", path(name + ".ext")});
  }

  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = platform::run_command(args, std::chrono::seconds(20), dir.path());
    if (!r || r->exit_code != 0) throw std::runtime_error("openssl " + args[1] + " failed");
  }
};

// Serves whatever the test puts under a path; counts the requests of each path and keeps the
// User-Agent it saw.  A path can be held: its requests wait until it is released.
class UpdateServer {
 public:
  UpdateServer() {
    router_.get("/{name:path}", [this](http::Request& r) {
      std::unique_lock lock(mutex_);
      const std::string name = r.param("name");
      ++hits_[name];
      user_agent_ = std::string(r.header("User-Agent").value_or(""));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_.count(name); });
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
    o.port = 0;
    o.worker_threads = 4;
    server_ = std::make_unique<http::Server>(router_, o);
    server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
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
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hits_[name] >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, int> hits_;
  std::map<std::string, bool> held_;
  std::string user_agent_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace olv::updater::test
