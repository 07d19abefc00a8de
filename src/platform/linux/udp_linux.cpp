/*
 * Answers two questions about an IPv4 UDP port: whether it can be bound now, and which processes
 * own the sockets bound to it. udp_port_in_use tries a real bind. find_udp_listeners_in reads the
 * proc root's net/udp table through parse_udp_table and keeps the rows on the port that match the
 * host exactly or by wildcard. socket_owners then scans every process's fd links for those rows'
 * inodes. A row with no owner gets one full re-read before that is an error. find_udp_listeners
 * passes "/proc" as the root.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/linux/proc_udp.hpp"
#include "platform/udp.hpp"

namespace olv::platform {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Parses a dotted IPv4 address into its network-order value.
bool parse_ipv4(const std::string& host, in_addr& out) {
  return inet_pton(AF_INET, host.c_str(), &out) == 1;
}

std::string ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The whole text must be consumed, so "1F90x" and "" are rejected. A value too large for T gives
// result_out_of_range and also fails.
template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_dec(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of spaces and tabs count as one separator, and no empty field is produced.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PlatformError("cannot read " + path.string() + ": " + errno_text(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a failure during the read itself, after the open has succeeded.
  if (in.bad()) throw PlatformError("cannot read " + path.string() + ": read error");
  return text.str();
}

// Picks out process and descriptor directory entries, skipping names such as "self", "." and "..".
// An empty name is rejected.
bool all_digits(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Every process (by id, ascending) holding a descriptor of one of the wanted socket inodes.
std::map<std::uint64_t, std::set<int>> socket_owners(const std::filesystem::path& proc_root,
                                                     const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::set<int>> owners;
  DIR* proc = opendir(proc_root.c_str());
  if (!proc) {
    throw PlatformError("cannot list " + proc_root.string() + ": " + errno_text(errno));
  }
  while (dirent* process_entry = readdir(proc)) {
    if (!all_digits(process_entry->d_name)) continue;
    const int pid = std::atoi(process_entry->d_name);
    const std::string fd_dir = (proc_root / process_entry->d_name / "fd").string();
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;  // gone meanwhile, or another user's process
    const int fds_fd = dirfd(fds);
    while (dirent* fd_entry = readdir(fds)) {
      if (!all_digits(fd_entry->d_name)) continue;
      // readlinkat does not add a terminator, so only the first n bytes are used. The last byte is
      // left spare.
      char target[64];
      const ssize_t n = readlinkat(fds_fd, fd_entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      constexpr std::string_view prefix = "socket:[";
      if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
      std::uint64_t inode = 0;
      // For example, "socket:[4711]" gives inode 4711. Links to non-sockets, and any malformed
      // number, are skipped.
      if (!parse_dec(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) continue;
      // Each pid is in a std::set, so pids come out ascending, and a socket shared by several
      // processes lists each of them once.
      if (inodes.contains(inode)) owners[inode].insert(pid);
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

}  // namespace

namespace procfs {

// Unlike the TCP parser, this one is strict. The first non-blank line must begin with "sl", and
// every later non-blank line needs at least 10 fields and a readable address, port and inode, or
// the whole parse throws.
std::vector<UdpSocketRow> parse_udp_table(std::string_view text) {
  std::vector<UdpSocketRow> rows;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line without a newline is still handled, and the loop ends once text is empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto fields = split_blanks(line);
    if (fields.empty()) continue;
    if (header) {
      header = false;
      if (fields[0] != "sl")
        throw PlatformError("unexpected UDP table header: " + std::string(line));
      continue;
    }
    const auto bad_line = [&] {
      return PlatformError("unexpected UDP table line: " + std::string(line));
    };
    if (fields.size() < 10) throw bad_line();
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    std::uint32_t address_value = 0;
    std::uint32_t port = 0;
    UdpSocketRow row;
    // The port is parsed into 32 bits, so values over 65535 must be rejected explicitly.
    if (colon == std::string_view::npos || !parse_hex(local.substr(0, colon), address_value) ||
        !parse_hex(local.substr(colon + 1), port) || port > 65535 ||
        !parse_dec(fields[9], row.inode)) {
      throw bad_line();
    }
    // The kernel prints the network-order value as a host integer: its bytes in memory are the
    // address bytes in network order.
    in_addr address{};
    // For example, on a little-endian host "0100007F" parses to 0x0100007F, whose bytes in memory
    // are 7F 00 00 01, which reads as 127.0.0.1.
    std::memcpy(&address.s_addr, &address_value, sizeof address_value);
    row.address = ipv4_text(address);
    row.port = static_cast<int>(port);
    rows.push_back(std::move(row));
  }
  // The flag is still set only when the text had no non-blank line.
  if (header) throw PlatformError("empty UDP table");
  return rows;
}

std::vector<UdpListener> find_udp_listeners_in(const std::filesystem::path& proc_root,
                                               const std::string& host, int port) {
  in_addr wanted{};
  if (!parse_ipv4(host, wanted)) throw PlatformError("not an IPv4 address: " + host);
  // Normalising the host through inet_pton and inet_ntop makes it compare equal to the table's
  // text, which is produced the same way.
  const std::string wanted_text = ipv4_text(wanted);
  const bool wildcard_host = wanted_text == "0.0.0.0";

  // A socket that closes between reading the table and scanning the descriptors leaves a row
  // without owner; one fresh look tells that apart from an owner we are not allowed to see.
  for (int attempt = 0;; ++attempt) {
    const auto rows = parse_udp_table(read_whole_file(proc_root / "net" / "udp"));
    std::vector<UdpSocketRow> exact;
    std::vector<UdpSocketRow> wildcard;
    for (const auto& row : rows) {
      if (row.port != port) continue;
      if (!wildcard_host && row.address == wanted_text) {
        exact.push_back(row);
      } else if (wildcard_host || row.address == "0.0.0.0") {
        wildcard.push_back(row);
      }
    }
    // With nothing bound on the port, no process directories are scanned.
    if (exact.empty() && wildcard.empty()) return {};

    std::set<std::uint64_t> inodes;
    for (const auto& row : exact) inodes.insert(row.inode);
    for (const auto& row : wildcard) inodes.insert(row.inode);
    const auto owners = socket_owners(proc_root, inodes);

    std::vector<UdpListener> listeners;
    const UdpSocketRow* orphan = nullptr;
    for (const auto* list : {&exact, &wildcard}) {
      for (const auto& row : *list) {
        const auto found = owners.find(row.inode);
        if (found == owners.end()) {
          // The first ownerless row is kept for the error message, but the remaining rows are
          // still collected.
          if (!orphan) orphan = &row;
          continue;
        }
        for (int pid : found->second) listeners.push_back({pid, row.address, row.inode});
      }
    }
    if (!orphan) return listeners;
    if (attempt == 1) {
      throw PlatformError("no visible owner for the UDP socket " + orphan->address + ":" +
                          std::to_string(port) + " (inode " + std::to_string(orphan->inode) + ")");
    }
  }
}

}  // namespace procfs

// An unparsable host, a port outside 0..65535, or a failed socket call all count as in use, as
// does any bind error. Port 0 lets the kernel pick a free port, so it reports false. The socket is
// closed at once, so the answer holds only for that moment.
bool udp_port_in_use(const std::string& host, int port) {
  in_addr address{};
  if (!parse_ipv4(host, address) || port < 0 || port > 65535) return true;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool in_use = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0;
  close(fd);
  return in_use;
}

std::vector<UdpListener> find_udp_listeners(const std::string& host, int port) {
  return procfs::find_udp_listeners_in("/proc", host, port);
}

}  // namespace olv::platform
