// scent-bridge-sim: stands in for the scent hardware vendor's bridge. Binds the bridge's UDP
// address and records every datagram with its arrival time, one JSON object per line:
//   {"wall_ms": <ms since the epoch>, "mono_ns": <CLOCK_MONOTONIC ns>, "text": <datagram>}
//
//   scent-bridge-sim [--host 127.0.0.1] [--port 5000] [--record FILE]
//                    [--exit-before-bind] [--exit-code N]
//
// The Studio starts its bridge without arguments, so every option can also come from the
// environment, which the started process inherits: SCENT_BRIDGE_SIM_HOST, SCENT_BRIDGE_SIM_PORT,
// SCENT_BRIDGE_SIM_RECORD, SCENT_BRIDGE_SIM_EXIT_BEFORE_BIND (1 to enable) and
// SCENT_BRIDGE_SIM_EXIT_CODE. Options on the command line win.
//
// Without --record the lines go to standard output. --exit-before-bind makes it exit at once
// with --exit-code (default 1) without binding, as a bridge that cannot start. SIGTERM and
// SIGINT end it with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 5000;
  std::string record;
  bool exit_before_bind = false;
  int exit_code = 1;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "scent-bridge-sim: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: scent-bridge-sim [--host 127.0.0.1] [--port 5000] [--record FILE] "
               "[--exit-before-bind] [--exit-code N]\n");
  std::exit(64);
}

int parse_int(const std::string& text, const char* what, int low, int high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    usage_error(std::string("bad ") + what + ": " + text);
  }
  return static_cast<int>(value);
}

Options read_options(int argc, char** argv) {
  Options options;
  if (const char* v = std::getenv("SCENT_BRIDGE_SIM_HOST"); v && *v) options.host = v;
  if (const char* v = std::getenv("SCENT_BRIDGE_SIM_PORT"); v && *v) {
    options.port = parse_int(v, "port", 0, 65535);
  }
  if (const char* v = std::getenv("SCENT_BRIDGE_SIM_RECORD"); v && *v) options.record = v;
  if (const char* v = std::getenv("SCENT_BRIDGE_SIM_EXIT_BEFORE_BIND"); v && *v) {
    options.exit_before_bind = std::string_view(v) != "0";
  }
  if (const char* v = std::getenv("SCENT_BRIDGE_SIM_EXIT_CODE"); v && *v) {
    options.exit_code = parse_int(v, "exit code", 0, 255);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = parse_int(value(), "port", 0, 65535);
    } else if (arg == "--record") {
      options.record = value();
    } else if (arg == "--exit-code") {
      options.exit_code = parse_int(value(), "exit code", 0, 255);
    } else if (arg == "--exit-before-bind") {
      options.exit_before_bind = true;
    } else if (arg == "--help" || arg == "-h") {
      usage_error("help");
    } else {
      usage_error("unknown option " + std::string(arg));
    }
  }
  return options;
}

long long clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  if (options.exit_before_bind) return options.exit_code;

  // Signals arrive as readable events beside the socket, so none is lost between two polls.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("scent-bridge-sim: signalfd");
    return 1;
  }

  int out = STDOUT_FILENO;
  if (!options.record.empty()) {
    out = open(options.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
      std::perror(("scent-bridge-sim: " + options.record).c_str());
      return 1;
    }
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &local.sin_addr) != 1) {
    usage_error("host must be a dotted IPv4 address: " + options.host);
  }
  // No address reuse: like the bridge, it owns the port alone.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "scent-bridge-sim: cannot bind udp://%s:%d: %s\n", options.host.c_str(),
                 options.port, std::strerror(errno));
    return 1;
  }

  // The kernel stamps each datagram as it arrives, so the record gives the arrival, not the moment
  // this process got round to reading it on a busy machine.
  const int on = 1;
  const bool kernel_stamps = setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;

  char buffer[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    pollfd entries[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("scent-bridge-sim: poll");
      return 1;
    }
    if (entries[1].revents & POLLIN) return 0;
    if (!(entries[0].revents & POLLIN)) continue;
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &message, 0);
    long long mono_ns = clock_ns(CLOCK_MONOTONIC);
    const long long wall_now_ns = clock_ns(CLOCK_REALTIME);
    long long wall_ns = wall_now_ns;
    if (n < 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); kernel_stamps && c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec arrived{};
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      const long long arrived_ns = static_cast<long long>(arrived.tv_sec) * 1000000000LL + arrived.tv_nsec;
      // The stamp is on the real-time clock; the time since then is the same on both clocks.
      if (arrived_ns <= wall_now_ns) {
        mono_ns -= wall_now_ns - arrived_ns;
        wall_ns = arrived_ns;
      }
    }
    const long long wall_ms = wall_ns / 1000000LL;
    const nlohmann::ordered_json line = {
        {"wall_ms", wall_ms},
        {"mono_ns", mono_ns},
        {"text", std::string(buffer, static_cast<std::size_t>(n))}};
    // One write per line: a reader never sees half a record, and nothing waits in a buffer.
    if (!write_all(
            out,
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n")) {
      std::perror("scent-bridge-sim: write");
      return 1;
    }
  }
}
