/*
 * Turns the command-line arguments into an Options value and answers per-headset questions from
 * it. parse_options walks flag/value pairs and checks each value with the small parsers in the
 * anonymous namespace, throwing std::invalid_argument with a message meant for the user. A flag it
 * does not know is offered to parse_sync_flag before it is rejected. The per-index accessors map a
 * zero-based headset index onto the parsed lists, which repeat by modulo, and onto the id-keyed
 * sets and maps, which match either the generated id or the hostname that headset announces.
 * usage() returns the help text with the sync flags' text appended.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace olv::sim {

namespace {

// Splits at every comma and keeps empty pieces: "a,,b" gives {"a","","b"}, "" gives {""}, and a
// trailing comma adds an empty last item. It never returns an empty vector, so the number lists
// built from it always end up with at least one entry for the modulo lookups, or the parse throws.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    // With no comma left, npos takes the rest of the string; otherwise comma - start is the length
    // of the piece.
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts only text that std::stod consumes entirely. "12" and "-3.5" pass, but "12ms" fails
// because used stops at 2. Any failure, including stod's own invalid_argument or out_of_range, is
// rethrown with the flag named.
double parse_number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
  } catch (const std::exception&) {
    throw std::invalid_argument(flag + ": not a number: '" + text + "'");
  }
}

// Requires from_chars to consume the whole text and the value to be at least 1. "0", "-4", "3.5",
// "" and anything beyond the range of int (result_out_of_range) all throw.
int parse_positive_int(const std::string& flag, const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0)
    throw std::invalid_argument(flag + ": expected a positive whole number, got '" + text + "'");
  return v;
}

// http://host[:port][/]
void parse_studio_url(const std::string& url, Options& o) {
  // The scheme must be a literal lowercase prefix; rfind at position 0 tests only the start of the
  // string.
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0)
    throw std::invalid_argument("--studio: expected http://host:port, got '" + url + "'");
  std::string rest = url.substr(scheme.size());
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  std::string host = rest;
  // A URL that names no port means port 80.
  std::string port = "80";
  // A bracketed host is taken from between the brackets, and a port only from a colon right after
  // ']'. "[::1]:9000" gives host "::1" and port "9000", while "[::1]" keeps port 80.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument("--studio: bad address '" + url + "'");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || port.empty())
    throw std::invalid_argument("--studio: bad address '" + url + "'");
  // Only checks that the port is a positive int; the number is discarded and the port is kept as
  // text.
  parse_positive_int("--studio port", port);
  o.studio_host = host;
  o.studio_port = port;
}

}  // namespace

// The same text is appended to the errors for a missing value, an unknown option and a missing
// --studio.
std::string usage() {
  return "usage: headset-sim --studio URL --count N [--id-prefix sim] [--clock-offset-ms A,B,...]\n"
         "                   [--report-ms 1000] [--report-jitter-ms A-B] [--language EN]\n"
         "                   [--storage DIR] [--events FILE]\n"
         "                   [--duration-s S] [--hostname NAME,NAME,...]\n"
         "                   [--unresponsive-after-ms N]\n"
         "                   [--buffer-ms 300] [--clip-s 30] [--drift-rate A,B,...]\n"
         "                   [--seek-delay-ms A,B,...] [--no-seek-v2 ID,...] [--battery A,B,...]\n"
         "                   [--seek-fail ID:REASON,...] [--seek-silent ID,...]\n"
         "                   [--cannot-open ID,...] [--crash-after-s ID:S,...]\n"
         "                   [--rate-kbps N] [--sync-fail ID:MODE,...] [--sync-drop ID:BYTES,...]\n"
         "\n"
         "Runs N simulated headsets (<prefix>-01 ... <prefix>-NN) against the Studio at URL.\n"
         "  --clock-offset-ms  each headset's wall clock minus the true wall clock; the list "
         "repeats\n"
         "  --report-ms        interval of the status reports\n"
         "  --report-jitter-ms A-B  each report is sent a random A..B ms after it is made (its\n"
         "                     clock reading is from when it was made), as on a busy network\n"
         "  --storage DIR      DIR/<id>/<clip_id>/<LANG>.<ext> stands for each headset's storage\n"
         "  --events FILE      one JSON object per line: {\"ts\", \"headset\", \"event\", ...}\n"
         "  --duration-s S     exit after S seconds\n"
         "  --hostname LIST    the i-th headset announces the i-th name as its own id\n"
         "  --unresponsive-after-ms N  after N ms the headsets keep their sockets open but read,\n"
         "                     answer (no pongs) and report nothing, like a headset gone off the\n"
         "                     network without closing\n"
         "  --buffer-ms MS     time from \"prepare\" until the clip is buffered\n"
         "  --clip-s S         length of every clip; a headset finishes at that position\n"
         "  --drift-rate LIST  how much faster each headset's video runs (0.02: 2 %); repeats\n"
         "  --seek-delay-ms LIST  time each headset takes to answer \"seek_prepare\"; repeats\n"
         "  --no-seek-v2 IDS   these headsets do not advertise the \"seek_v2\" capability\n"
         "  --battery LIST     each headset's reported battery level in percent; repeats\n"
         "  --seek-fail LIST   ID:REASON: that headset answers \"seek_prepare\" with seek_failed\n"
         "  --seek-silent IDS  these headsets never answer \"seek_prepare\"\n"
         "  --cannot-open IDS  these headsets' players cannot open any clip: \"prepare\" leaves\n"
         "                     them idle and \"play_at\" starts nothing\n"
         "  --crash-after-s LIST  ID:S: S seconds after that headset first starts playing, its\n"
         "                     player crashes back to its menu (reports idle), once\n" +
         sync_usage();
}

// Numbers start at 1 and are padded to at least two digits, or to as many digits as count has.
// With count 150, index 4 gives "sim-005"; with count 12 it gives "sim-05".
std::string Options::headset_id(int index) const {
  std::string digits = std::to_string(index + 1);
  std::size_t width = std::max<std::size_t>(2, std::to_string(count).size());
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return id_prefix + "-" + digits;
}

// Cycles through the list: offsets {0,50} give headsets 0, 2 and 4 an offset of 0 and headsets 1,
// 3 and 5 an offset of 50. parse_options leaves the list with at least one entry, so the divisor
// is never zero.
double Options::clock_offset_ms(int index) const {
  return clock_offsets_ms[static_cast<std::size_t>(index) % clock_offsets_ms.size()];
}

// Builds one headset's playback settings. Lists are picked by index modulo their length, and the
// id-keyed sets and maps match either the generated id or the hostname this headset announces.
PlayerSettings Options::player_settings(int index) const {
  const std::size_t i = static_cast<std::size_t>(index);
  // ids holds the generated id first and the hostname second. In the map loops below, a later
  // match overwrites an earlier one, so an entry under the hostname wins over one under the
  // generated id.
  std::vector<std::string> ids = {headset_id(index)};
  if (auto name = hostname(index)) ids.push_back(*name);
  // True when either of this headset's ids is in the given set.
  auto named = [&](const auto& set) {
    return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return set.count(id) > 0; });
  };
  PlayerSettings p;
  p.clock_offset_ms = clock_offset_ms(index);
  p.drift_rate = drift_rates[i % drift_rates.size()];
  p.buffer_ms = buffer_ms;
  p.seek_delay_ms = seek_delays_ms[i % seek_delays_ms.size()];
  for (const auto& id : ids)
    if (auto it = seek_fail.find(id); it != seek_fail.end()) p.seek_fail_reason = it->second;
  p.seek_silent = named(seek_silent);
  p.cannot_open = named(cannot_open);
  for (const auto& id : ids)
    if (auto it = crash_after_s.find(id); it != crash_after_s.end()) p.crash_after_s = it->second;
  // seek_v2 is advertised unless either id is listed in --no-seek-v2.
  p.seek_v2 = !named(no_seek_v2);
  p.clip_s = clip_s;
  return p;
}

// An index past the list, or an empty entry, means the headset keeps its generated id. With
// --hostname a,,b, headset 1 has no hostname and headset 3 onward have none either.
std::optional<std::string> Options::hostname(int index) const {
  if (static_cast<std::size_t>(index) < hostnames.size() && !hostnames[index].empty())
    return hostnames[index];
  return std::nullopt;
}

// Reads strict flag/value pairs: every flag except --help and -h takes the next argument as its
// value, even one starting with "--". A repeated list flag replaces the earlier list, a repeated
// set or map flag adds to it (a map key given again keeps its last value), and a repeated scalar
// flag keeps its last value.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  bool have_studio = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // --help is recognised only in flag position, and errors in earlier arguments are reported
    // before it is reached.
    if (flag == "--help" || flag == "-h") throw HelpRequested();
    // A flag in last position has no value, which is an error with the usage appended.
    if (i + 1 >= args.size()) throw std::invalid_argument(flag + ": missing value\n" + usage());
    const std::string& value = args[++i];
    if (flag == "--studio") {
      parse_studio_url(value, o);
      have_studio = true;
    } else if (flag == "--count") {
      o.count = parse_positive_int(flag, value);
    } else if (flag == "--id-prefix") {
      if (value.empty()) throw std::invalid_argument("--id-prefix: must not be empty");
      o.id_prefix = value;
    } else if (flag == "--clock-offset-ms") {
      o.clock_offsets_ms.clear();
      for (const auto& item : split_list(value))
        o.clock_offsets_ms.push_back(parse_number(flag, item));
    } else if (flag == "--report-ms") {
      o.report_ms = parse_positive_int(flag, value);
    } else if (flag == "--report-jitter-ms") {
      // The search starts at 1 so a leading minus is not taken as the separator. "-5-10" splits at
      // index 2 and A is then rejected as negative; "100-300" gives {100, 300}.
      const auto dash = value.find('-', 1);
      if (dash == std::string::npos)
        throw std::invalid_argument("--report-jitter-ms: expected A-B, got '" + value + "'");
      o.report_jitter_ms = {parse_number(flag, value.substr(0, dash)),
                            parse_number(flag, value.substr(dash + 1))};
      // A equal to B, as in "50-50", gives a fixed delay.
      if (o.report_jitter_ms.first < 0 || o.report_jitter_ms.second < o.report_jitter_ms.first)
        throw std::invalid_argument("--report-jitter-ms: expected 0 <= A <= B, got '" + value +
                                    "'");
    } else if (flag == "--language") {
      o.language = value;
    } else if (flag == "--storage") {
      o.storage_dir = value;
    } else if (flag == "--events") {
      o.events_file = value;
    } else if (flag == "--duration-s") {
      o.duration_s = parse_number(flag, value);
      if (*o.duration_s <= 0) throw std::invalid_argument("--duration-s: must be positive");
    } else if (flag == "--unresponsive-after-ms") {
      o.unresponsive_after_ms = parse_number(flag, value);
      if (*o.unresponsive_after_ms < 0)
        throw std::invalid_argument("--unresponsive-after-ms: must not be negative");
    } else if (flag == "--hostname") {
      // Unlike the number lists, this list keeps empty entries and does not repeat, so headsets
      // past its end keep their generated ids.
      o.hostnames = split_list(value);
    } else if (flag == "--buffer-ms") {
      o.buffer_ms = parse_number(flag, value);
      if (o.buffer_ms < 0) throw std::invalid_argument("--buffer-ms: must not be negative");
    } else if (flag == "--clip-s") {
      o.clip_s = parse_number(flag, value);
      if (o.clip_s <= 0) throw std::invalid_argument("--clip-s: must be positive");
    } else if (flag == "--drift-rate") {
      o.drift_rates.clear();
      for (const auto& item : split_list(value)) {
        o.drift_rates.push_back(parse_number(flag, item));
        // A rate of -1 or below would make 1 + rate zero or negative, and Player divides by that
        // value to find the finish moment.
        if (o.drift_rates.back() <= -1)
          throw std::invalid_argument("--drift-rate: must be greater than -1, got '" + item + "'");
      }
    } else if (flag == "--battery") {
      o.battery_pct.clear();
      for (const auto& item : split_list(value)) {
        o.battery_pct.push_back(parse_number(flag, item));
        // Bounds are inclusive: both 0 and 100 are accepted.
        if (o.battery_pct.back() < 0 || o.battery_pct.back() > 100)
          throw std::invalid_argument("--battery: must be 0..100, got '" + item + "'");
      }
    } else if (flag == "--seek-delay-ms") {
      o.seek_delays_ms.clear();
      for (const auto& item : split_list(value)) {
        o.seek_delays_ms.push_back(parse_number(flag, item));
        if (o.seek_delays_ms.back() < 0)
          throw std::invalid_argument("--seek-delay-ms: must not be negative");
      }
    } else if (flag == "--no-seek-v2") {
      for (const auto& id : split_list(value)) o.no_seek_v2.insert(id);
    } else if (flag == "--cannot-open") {
      for (const auto& id : split_list(value)) o.cannot_open.insert(id);
    } else if (flag == "--crash-after-s") {
      // Each item is split at its first colon, so an id cannot contain a colon: "a:b:3" gives id
      // "a" and fails to parse "b:3" as seconds.
      for (const auto& item : split_list(value)) {
        auto colon = item.find(':');
        // Rejects items such as "x", ":5" and "x:".
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size())
          throw std::invalid_argument("--crash-after-s: expected ID:SECONDS, got '" + item + "'");
        const double s = parse_number(flag, item.substr(colon + 1));
        if (s < 0) throw std::invalid_argument("--crash-after-s: must not be negative");
        o.crash_after_s[item.substr(0, colon)] = s;
      }
    } else if (flag == "--seek-silent") {
      for (const auto& id : split_list(value)) o.seek_silent.insert(id);
    } else if (flag == "--seek-fail") {
      for (const auto& item : split_list(value)) {
        auto colon = item.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size())
          throw std::invalid_argument("--seek-fail: expected ID:REASON, got '" + item + "'");
        // The reason is everything after the first colon and may itself contain colons:
        // "sim-02:busy:io" gives the reason "busy:io".
        o.seek_fail[item.substr(0, colon)] = item.substr(colon + 1);
      }
    } else if (parse_sync_flag(flag, value, o.sync)) {
    } else {
      // Reached only when parse_sync_flag returns false for this flag.
      throw std::invalid_argument("unknown option " + flag + "\n" + usage());
    }
  }
  // Checked after the loop so --studio may appear anywhere. Because it is required, the studio
  // host and port always come from parse_studio_url.
  if (!have_studio) throw std::invalid_argument("--studio is required\n" + usage());
  return o;
}

}  // namespace olv::sim
