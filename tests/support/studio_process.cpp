/*
 * Helpers the process-level tests share: free loopback ports, whole-file reads, today's date, a
 * libcurl client, a raw socket exchange, spawned children and the Studio itself. StudioProcess
 * picks a free TCP port and builds an environment that keeps the Studio's data, runtime folder and
 * key file inside the test root. It starts the binary through ChildProcess, whose output goes to a
 * file named after the port, then polls /health until it answers 200. ChildProcess merges the
 * parent environment with overrides, spawns with posix_spawn, and reaps the child in running(),
 * which keeps the exit status for later calls.
 */
#include "support/studio_process.hpp"
#include "build_dirs.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace olv::test {

namespace fs = std::filesystem;

namespace {
// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back; the
// socket is closed before returning, so the port is only known to be free at that moment.
std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
}  // namespace

std::uint16_t free_tcp_port() {
  return free_port(SOCK_STREAM);
}
std::uint16_t free_udp_port() {
  return free_port(SOCK_DGRAM);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string today_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// ---------------------------------------------------------------- HTTP client

std::string HttpResult::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {
// libcurl may call this several times per response; returning size*n tells it every byte was
// taken.
size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
// Called once per header line, the status line and the closing blank line included, which have no
// colon and are skipped. Names are lower-cased so HttpResult::header finds them, and a repeated
// name keeps its last value. For example "Content-Type: video/mp4\r\n" is stored as content-type
// -> video/mp4.
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}
}  // namespace

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket or connect failure gives an empty string, as does a peer that sends nothing.
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // A recv that waits longer than 5 seconds fails, ending the loop with whatever arrived so far.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

HttpResult http_call(const HttpCall& call) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // No proxy for any host, so loopback requests reach the server directly whatever proxy variables
  // are set.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  // NOBODY keeps libcurl from waiting for a body; any method other than GET and HEAD is sent as a
  // custom request carrying call.body, even an empty one.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.method != "GET" && call.method != "HEAD") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  // An empty Expect: header stops libcurl from sending Expect: 100-continue and waiting before a
  // large body.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // status stays 0 when the transfer fails, for example on a refused connection or a time-out.
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

// ---------------------------------------------------------------- child processes

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const fs::path& output_file) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) merged[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // A value equal to the "\x01unset" marker removes the key from the child's environment instead
    // of setting it; this is how the Studio starts without DISPLAY.
    if (v == "\x01unset")
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> env_store;
  for (auto& [k, v] : merged) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads /dev/null, appends stdout to the output file and sends stderr to the same
  // place; descriptors 3 and up are closed, so the child inherits none of the test's sockets.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // args[0] is taken as a path, not searched in PATH, since posix_spawn rather than posix_spawnp
  // is called.
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (running()) kill_now();
}

bool ChildProcess::running() {
  // Once a status is recorded the pid has been reaped, so waitpid is not called on it again.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code for a normal exit, else 128 plus the signal number, e.g. 137 for SIGKILL (9).
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(10));
}

// ---------------------------------------------------------------- the Studio

fs::path studio_binary() {
  return fs::path(OLVANTA_BUILD_DIR) / "olvanta-studio";
}

StudioProcess::StudioProcess(const fs::path& root) : StudioProcess(root, Options{}) {}

StudioProcess::StudioProcess(const fs::path& root, Options options)
    : root_(root), port_(free_tcp_port()) {
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  env_ = {{"PROGRAMDATA", (root_ / "programdata").string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
          {"OLVANTA_HTTP_PORT", std::to_string(port_)},
          {"OLVANTA_MDNS_INTERFACES", "none"},
          // The per-machine key that protects stored secrets stays inside the test's folder.
          {"OLVANTA_MACHINE_KEY_FILE", (root_ / "machine.key").string()},
          {"DISPLAY", "\x01unset"},
          {"WAYLAND_DISPLAY", "\x01unset"}};
  // Options.env overrides the defaults key by key; a test may also pass the unset marker to drop
  // one.
  for (auto& [k, v] : options.env) env_[k] = v;
  std::vector<std::string> argv = {studio_binary().string()};
  for (auto& a : options.args) argv.push_back(a);
  child_ = std::make_unique<ChildProcess>(argv, env_, output_file());
  // With wait_ready, the constructor throws when the Studio exits or stays unhealthy for 20
  // seconds, and the message carries its captured output.
  if (options.wait_ready && !wait_ready())
    throw std::runtime_error("Studio did not become ready; output:\n" + output());
}

std::string StudioProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string StudioProcess::server_log() const {
  // The log folder is named for the local date, so a test running past midnight reads the new
  // day's file.
  return read_file(data_dir() / "logs" / today_text() / "server.log");
}

bool StudioProcess::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_->running()) return false;
    HttpCall call{"GET", url("/health")};
    call.timeout_ms = 1000;
    if (http_call(call).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace olv::test
