/*
 * Decides whether some other process also listens on a TCP port by reading the kernel's IPv4 and
 * IPv6 TCP tables. listening_socket_inodes parses one table's text and returns the inodes of
 * listening sockets on the port. others_listen_on_tcp_port merges both tables' inodes, then
 * removes every socket inode this process holds under /proc/self/fd. Any inode left belongs to
 * another process. An unreadable table is skipped, so it adds nothing.
 */
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tcp_listeners.hpp"

namespace olv::platform {

std::set<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  // pos starts on the header's newline, and each pass takes the text between pos+1 and the next
  // newline. A table with no newline at all yields no lines.
  std::size_t pos = table.find('\n');  // the header
  while (pos != std::string_view::npos && pos < table.size()) {
    // A last line without a trailing newline gets npos from find, which min clamps to the end of
    // the table.
    const std::size_t end = std::min(table.find('\n', pos + 1), table.size());
    const std::string_view line = table.substr(pos + 1, end - pos - 1);
    pos = end;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 10 || fields[3] != "0A") continue;
    // The port is the hex after the last colon. For example, "0100007F:1F90" gives port 0x1F90,
    // which is 8080.
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const auto p = fields[1].substr(colon + 1);
    if (std::from_chars(p.data(), p.data() + p.size(), local_port, 16).ec != std::errc() ||
        local_port != port)
      continue;
    std::uint64_t inode = 0;
    // A parsed inode of 0 is left out of the set.
    if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec ==
            std::errc() &&
        inode != 0)
      inodes.insert(inode);
  }
  return inodes;
}

bool others_listen_on_tcp_port(std::uint16_t port) {
  std::set<std::uint64_t> listening;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (auto inode : listening_socket_inodes(text.str(), port)) listening.insert(inode);
  }
  // This process's own sockets.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) {
      char target[64] = {};
      // The "." and ".." entries are not symlinks, so readlink fails on them and the n <= 0 check
      // drops them.
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      std::uint64_t inode = 0;
      // Strips "socket:[" (8 characters) and the closing "]". For example, "socket:[12345]" has
      // size 14, so substr(8, 5) gives "12345".
      t = t.substr(8, t.size() - 9);
      if (std::from_chars(t.data(), t.data() + t.size(), inode).ec == std::errc())
        listening.erase(inode);
    }
    ::closedir(dir);
  }
  // True only when some listening inode is not held by this process. With both tables unreadable
  // the set is empty, so the result is false.
  return !listening.empty();
}

}  // namespace olv::platform
