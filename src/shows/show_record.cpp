/*
 * Turns a coordinated start into a ShowRecord, folds each later happening into it, and renders it
 * as the stored JSON document, a list summary and a per-headset CSV table. open_show builds the
 * record from the start's participants and cues. Each apply_* function finds its headset, seek,
 * hold or cue, updates counters and updated_at, and returns whether the change should be stored at
 * once. show_document derives medians, worst errors and cue counts from the raw samples;
 * show_summary and show_csv read only that document, so they work the same on stored records.
 * interrupted_document closes a stored document left open, and show ids carry the UTC opening
 * second that show_id_time reads back.
 */
#include "shows/show_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace olv::shows {

namespace {

// An absent value becomes JSON null, so the key is still written and readers can tell "unknown"
// from a missing field.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Figures in the document keep three decimals: enough for milliseconds of milliseconds, and the
// text stays readable.
double rounded(double value) {
  // For example, 12.34567 becomes round(12345.67) / 1000 = 12.346.
  return std::round(value * 1000.0) / 1000.0;
}
json rounded_json(const std::optional<double>& value) {
  return value ? json(rounded(*value)) : json(nullptr);
}

// Returns the first row with that id, or null when there is none. The pointer points into
// show.headsets and is invalidated when that vector grows.
HeadsetShow* find_headset(ShowRecord& show, const std::string& headset_id) {
  for (auto& h : show.headsets)
    if (h.headset_id == headset_id) return &h;
  return nullptr;
}

// A seek that reaches one of these phases gets its ended_at; any other phase leaves the seek
// counted as still running.
bool is_final_seek_phase(std::string_view phase) {
  return phase == "started" || phase == "done" || phase == "failed" || phase == "cancelled" ||
         phase == "paused";
}

// A cell starting with = + - @ tab or CR gets an apostrophe first. Then, if it holds a comma,
// quote, CR or LF, it is wrapped in quotes with each quote doubled. For example, -5,x becomes
// '-5,x and then "'-5,x".
std::string csv_cell(const std::string& text) {
  std::string cell = text;
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                        cell[0] == '\t' || cell[0] == '\r'))
    cell.insert(0, "'");
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A null or other non-number, such as a figure the document never had, gives an empty cell.
// Numbers get one decimal, so 12.346 is written as 12.3.
std::string csv_number(const json& value) {
  if (!value.is_number()) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value.get<double>());
  return text;
}

}  // namespace

// Fractions of a second are floored away. For example, now_s 0.9 gives "19700101T000000Z", and
// random 0x1a gives "-0000001a". The buffers fit the 16-character stamp and the 9-character tail.
std::string make_show_id(double now_s, std::uint32_t random) {
  const std::time_t t = static_cast<std::time_t>(std::floor(now_s));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[48];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  char tail[16];
  std::snprintf(tail, sizeof tail, "-%08x", random);
  return std::string(text) + tail;
}

// The shape is checked place by place: digits at 0–7 and 9–14, T at 8, Z at 15, a dash at 16, and
// lower-case hex at 17–24. show_id_time then rejects fields out of range, such as month 13.
bool is_show_id(std::string_view text) {
  // YYYYMMDDTHHMMSSZ-xxxxxxxx
  if (text.size() != 25) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8) {
      if (c != 'T') return false;
    } else if (i == 15) {
      if (c != 'Z') return false;
    } else if (i == 16) {
      if (c != '-') return false;
    } else if (i > 16) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return show_id_time(text).has_value();
}

// Reads the six fields at fixed places without checking the separators. A non-digit makes a field
// -1, which the range check below then rejects. Text shorter than 16 characters gives nullopt.
std::optional<double> show_id_time(std::string_view id) {
  if (id.size() < 16) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (id[i] < '0' || id[i] > '9') return -1;
      v = v * 10 + (id[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  tm.tm_hour = number(9, 2);
  tm.tm_min = number(11, 2);
  tm.tm_sec = number(13, 2);
  // A year before 1970 is refused, and tm_sec may reach 60 to admit a leap second. timegm reads
  // the fields as UTC, which matches how make_show_id wrote them.
  if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60)
    return std::nullopt;
  return static_cast<double>(::timegm(&tm));
}

// Participants keep the start's order. Every headset begins as connected, with no first report and
// no samples.
ShowRecord open_show(const playback::ShowStart& start, std::string show_id, double now) {
  ShowRecord show;
  show.show_id = std::move(show_id);
  show.clip_id = start.clip_id;
  show.clip_name = start.clip_name;
  show.clip_number = start.clip_number;
  show.moment_ms = start.moment_ms;
  show.opened_at = now;
  show.updated_at = now;
  // A skipped value that is not an array is replaced by an empty one, so the stored
  // skipped_headsets is always a list.
  show.skipped = start.skipped.is_array() ? start.skipped : json::array();
  for (const auto& p : start.participants) {
    HeadsetShow h;
    h.headset_id = p.headset_id;
    h.label = p.label;
    h.language = p.language;
    h.clock_offset_ms = p.clock_offset_ms;
    show.headsets.push_back(std::move(h));
  }
  for (const auto& cue : start.cues) {
    CueRecord record;
    record.time_s = cue.time_s;
    record.scent = cue.scent;
    record.channel = cue.channel;
    show.cues.push_back(std::move(record));
  }
  // A stable sort keeps the start's order among cues of the same time. apply_cue depends on that
  // when it marks the first unfired match.
  std::stable_sort(show.cues.begin(), show.cues.end(),
                   [](const CueRecord& a, const CueRecord& b) { return a.time_s < b.time_s; });
  show.skipped_cues = start.skipped_cues;
  return show;
}

bool apply_report(ShowRecord& show, const std::string& headset_id,
                  const playback::ShowReportFacts& facts, double now) {
  // A report from a headset that is not in the record changes nothing and returns false.
  HeadsetShow* h = find_headset(show, headset_id);
  if (!h) return false;
  bool meaningful = false;
  // connected starts true, so only a report after apply_disconnect counts as a reconnect.
  if (!h->connected) {
    h->connected = true;
    ++h->reconnects;
    meaningful = true;
  }
  // The sample is kept, but on its own it does not make the report meaningful; the log stores it
  // later with the sync errors.
  if (facts.sync_error_ms) h->sync_errors_ms.push_back(*facts.sync_error_ms);
  // The start error is taken once: from the first report that shows playback past zero, not
  // seeking, and before any seek, since after a seek the position no longer measures the start.
  if (!h->start_error_ms && facts.playing && !facts.seeking && facts.video_time_ms &&
      *facts.video_time_ms > 0 && show.seeks.empty()) {
    // When the headset made the report, on the Studio's clock, less how far it had played.
    const double made_at_ms = facts.headset_time_ms
                                  ? *facts.headset_time_ms + facts.clock_offset_ms.value_or(0.0)
                                  : now * 1000.0;
    h->first_report_at = now;
    h->first_position_s = *facts.video_time_ms / 1000.0;
    // For example, headset time 10000500 with offset -200 gives made_at 10000300. With position
    // 2000 and moment 9998000, that is 10000300 - 2000 - 9998000 = 300 ms late. Without a headset
    // time, the Studio's receive time stands in.
    h->start_error_ms = made_at_ms - *facts.video_time_ms - static_cast<double>(show.moment_ms);
    meaningful = true;
  }
  if (meaningful) show.updated_at = now;
  return meaningful;
}

bool apply_disconnect(ShowRecord& show, const std::string& headset_id, double now) {
  HeadsetShow* h = find_headset(show, headset_id);
  // A disconnect for a headset already marked disconnected is ignored, so repeated notices count
  // once.
  if (!h || !h->connected) return false;
  h->connected = false;
  ++h->disconnects;
  show.updated_at = now;
  return true;
}

bool apply_drift_correction(ShowRecord& show, const std::string& headset_id, double now) {
  HeadsetShow* h = find_headset(show, headset_id);
  if (!h) return false;
  ++h->drift_corrections;
  show.updated_at = now;
  return true;
}

// Events without a string seek_id are ignored. The first event for an id creates its row with
// requested_at; later events overwrite only the fields they carry.
bool apply_seek(ShowRecord& show, const json& event, double now) {
  const auto id = event.find("seek_id");
  if (id == event.end() || !id->is_string()) return false;
  const std::string seek_id = id->get<std::string>();
  auto it = std::find_if(show.seeks.begin(), show.seeks.end(),
                         [&](const SeekRecord& s) { return s.seek_id == seek_id; });
  if (it == show.seeks.end()) {
    SeekRecord seek;
    seek.seek_id = seek_id;
    seek.requested_at = now;
    show.seeks.push_back(std::move(seek));
    it = std::prev(show.seeks.end());
  }
  SeekRecord& seek = *it;
  if (auto p = event.find("position"); p != event.end() && p->is_number())
    seek.target_s = p->get<double>();
  if (auto p = event.find("phase"); p != event.end() && p->is_string()) seek.phase = *p;
  if (auto p = event.find("participants"); p != event.end() && p->is_array()) {
    // The participants list is replaced whole, and entries that are not strings are dropped.
    seek.participants.clear();
    for (const auto& v : *p)
      if (v.is_string()) seek.participants.push_back(v);
  }
  if (auto p = event.find("failed"); p != event.end() && p->is_array()) seek.failed = *p;
  if (auto p = event.find("reason"); p != event.end() && p->is_string()) seek.reason = *p;
  // ended_at is set by the first final phase; later final phases keep that time.
  if (is_final_seek_phase(seek.phase) && !seek.ended_at) seek.ended_at = now;
  show.updated_at = now;
  return true;
}

// At most one hold is open, always the last. A second hold while one is open, or a release with
// none open, changes nothing and returns false.
bool apply_waiting_room(ShowRecord& show, bool held, double position_s, double now) {
  if (held) {
    if (!show.holds.empty() && !show.holds.back().released_at) return false;
    show.holds.push_back({now, position_s, std::nullopt});
  } else {
    if (show.holds.empty() || show.holds.back().released_at) return false;
    show.holds.back().released_at = now;
  }
  show.updated_at = now;
  return true;
}

bool apply_cue(ShowRecord& show, const playback::ScheduledCue& cue, double late_ms,
               const std::optional<std::string>& error, double now) {
  // The cue counts as sent exactly when no error is given.
  const bool sent = !error;
  // The first cue of that time and scent not yet fired (a seek back fires it again: the later
  // firing is kept as a cue of its own).
  for (auto& c : show.cues) {
    if (c.fired || c.time_s != cue.time_s || c.scent != cue.scent) continue;
    c.fired = true;
    c.late_ms = late_ms;
    c.sent = sent;
    c.fired_at = now;
    c.error = error;
    show.updated_at = now;
    return true;
  }
  // No unfired cue matched, for instance when a seek back fires a cue again. The firing is
  // appended after the existing cues as an entry of its own.
  CueRecord again{cue.time_s, cue.scent, cue.channel, true, late_ms, sent, now, error};
  show.cues.push_back(std::move(again));
  show.updated_at = now;
  return true;
}

// A headset already in the record keeps its row and start details. Either way it is marked joined
// and connected, and the call returns true.
bool apply_joined(ShowRecord& show, const playback::ShowParticipant& participant, double now) {
  HeadsetShow* h = find_headset(show, participant.headset_id);
  if (!h) {
    show.headsets.push_back({});
    h = &show.headsets.back();
    h->headset_id = participant.headset_id;
    h->label = participant.label;
    h->language = participant.language;
    h->clock_offset_ms = participant.clock_offset_ms;
  }
  h->joined = true;
  h->connected = true;
  show.updated_at = now;
  return true;
}

bool apply_part(ShowRecord& show, const std::string& headset_id, std::string_view part,
                double now) {
  HeadsetShow* h = find_headset(show, headset_id);
  if (!h) return false;
  // Only "not_playing" sets the flag; every other part, "returning" included, clears it. An
  // unchanged flag returns false.
  const bool not_playing = part == "not_playing";
  if (h->not_playing == not_playing) return false;
  h->not_playing = not_playing;
  show.updated_at = now;
  return true;
}

bool apply_return(ShowRecord& show, const std::string& headset_id, std::string_view outcome,
                  double now) {
  HeadsetShow* h = find_headset(show, headset_id);
  if (!h) return false;
  // "back" and "failed" are counted; "joined" counts as neither. Any other outcome, such as
  // "cancelled", returns false untouched, and a failed return leaves not_playing as it was.
  if (outcome == "back") {
    ++h->returns;
  } else if (outcome == "failed") {
    ++h->returns_failed;
  } else if (outcome != "joined") {
    return false;
  }
  if (outcome != "failed") h->not_playing = false;
  show.updated_at = now;
  return true;
}

void close_show(ShowRecord& show, std::string_view how, double now) {
  show.state = std::string(SHOW_CLOSED);
  show.ended = std::string(how);
  show.ended_at = now;
  show.updated_at = now;
  // Holds still open are released at the end time, so a closed record has no open hold.
  for (auto& hold : show.holds)
    if (!hold.released_at) hold.released_at = now;
}

// samples is taken by value because nth_element reorders it. Afterwards every element before mid
// is no larger than samples[mid], so their maximum is the lower middle. For example, {4,1,3,2}
// gives mid 2, upper 3 and lower 2, so the median is 2.5.
std::optional<double> median_of(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  const std::size_t mid = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid),
                   samples.end());
  const double upper = samples[mid];
  if (samples.size() % 2 == 1) return upper;
  const double lower = *std::max_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// Compares sizes but returns the signed sample, so {-7, 5} gives -7. On a tie, max_element keeps
// the first.
std::optional<double> worst_of(const std::vector<double>& samples) {
  if (samples.empty()) return std::nullopt;
  return *std::max_element(samples.begin(), samples.end(), [](double a, double b) {
    return std::fabs(a) < std::fabs(b);
  });
}

json show_document(const ShowRecord& show) {
  json headsets = json::array();
  std::vector<std::string> ids;
  for (const auto& h : show.headsets) {
    ids.push_back(h.headset_id);
    std::size_t failed_seeks = 0;
    // Counts each entry in any seek's failed list whose "headset" equals this id; entries that are
    // not objects are skipped.
    for (const auto& seek : show.seeks)
      for (const auto& f : seek.failed)
        if (f.is_object() && f.value("headset", std::string()) == h.headset_id) ++failed_seeks;
    headsets.push_back({
        {"headset_id", h.headset_id},
        {"label", h.label},
        {"language", h.language},
        {"clock_offset_ms", rounded_json(h.clock_offset_ms)},
        {"first_report_at", rounded_json(h.first_report_at)},
        {"first_position_s", rounded_json(h.first_position_s)},
        {"start_error_ms", rounded_json(h.start_error_ms)},
        {"sync_error_ms",
         {{"median", rounded_json(median_of(h.sync_errors_ms))},
          {"worst", rounded_json(worst_of(h.sync_errors_ms))},
          {"reports", h.sync_errors_ms.size()}}},
        {"drift_corrections", h.drift_corrections},
        {"disconnects", h.disconnects},
        {"reconnects", h.reconnects},
        {"connected_at_end", h.connected},
        {"seeks_failed", failed_seeks},
        {"joined", h.joined},
        {"not_playing", h.not_playing},
        {"returns", h.returns},
        {"returns_failed", h.returns_failed},
    });
  }
  json seeks = json::array();
  for (const auto& s : show.seeks)
    seeks.push_back({{"seek_id", s.seek_id},
                     {"target_s", rounded(s.target_s)},
                     {"requested_at", rounded(s.requested_at)},
                     {"phase", s.phase},
                     {"participants", s.participants},
                     {"failed", s.failed},
                     {"reason", optional_json(s.reason)},
                     {"ended_at", rounded_json(s.ended_at)}});
  json holds = json::array();
  for (const auto& h : show.holds)
    holds.push_back({{"held_at", rounded(h.held_at)},
                     {"position_s", rounded(h.position_s)},
                     {"released_at", rounded_json(h.released_at)}});
  json cues = json::array();
  std::size_t fired = 0;
  std::size_t failed = 0;
  std::optional<double> worst_late;
  for (const auto& c : show.cues) {
    // A cue counts as fired only when its scent was released; one whose release failed counts as
    // failed.
    const bool released = c.fired && c.sent.value_or(true);
    if (released) {
      ++fired;
      // worst_late_ms is the largest signed lateness, not the largest in size.
      if (c.late_ms && (!worst_late || *c.late_ms > *worst_late)) worst_late = c.late_ms;
    } else if (c.fired) {
      ++failed;
    }
    cues.push_back({{"time_s", c.time_s},
                    {"scent", c.scent},
                    {"channel", c.channel},
                    {"fired", released},
                    {"failed", c.fired && !released},
                    {"error", optional_json(c.error)},
                    {"late_ms", rounded_json(c.late_ms)},
                    {"sent", optional_json(c.sent)},
                    {"fired_at", rounded_json(c.fired_at)}});
  }
  json skipped_cues = json::array();
  for (const auto& [time_s, scent] : show.skipped_cues)
    skipped_cues.push_back({{"time_s", time_s}, {"scent", scent}});
  return {
      {"schema_version", SHOW_RECORD_SCHEMA_VERSION},
      {"show_id", show.show_id},
      {"state", show.state},
      {"ended", optional_json(show.ended)},
      {"clip", {{"clip_id", show.clip_id}, {"name", show.clip_name}, {"clip_number", optional_json(show.clip_number)}}},
      {"start_moment_ms", show.moment_ms},
      {"started_at", rounded(static_cast<double>(show.moment_ms) / 1000.0)},
      {"opened_at", rounded(show.opened_at)},
      {"updated_at", rounded(show.updated_at)},
      {"ended_at", rounded_json(show.ended_at)},
      {"participants", ids},
      {"skipped_headsets", show.skipped},
      {"headsets", std::move(headsets)},
      {"seeks", std::move(seeks)},
      {"waiting_room_holds", std::move(holds)},
      {"cues",
       {{"planned", show.cues.size() + show.skipped_cues.size()},
        {"scheduled", show.cues.size()},
        {"fired", fired},
        {"failed", failed},
        {"worst_late_ms", rounded_json(worst_late)},
        {"entries", std::move(cues)},
        {"skipped", std::move(skipped_cues)}}},
  };
}

json interrupted_document(json document) {
  // Anything but an open document comes back unchanged, so closing one twice does nothing more.
  if (document.value("state", std::string()) != SHOW_OPEN) return document;
  document["state"] = SHOW_CLOSED;
  document["ended"] = ENDED_INTERRUPTED;
  // The end time is the last store's updated_at, or null when the document lacks it. Open holds
  // are released at that same value.
  document["ended_at"] = document.value("updated_at", json(nullptr));
  if (auto holds = document.find("waiting_room_holds"); holds != document.end() && holds->is_array())
    for (auto& h : *holds)
      if (h.is_object() && h.value("released_at", json(nullptr)).is_null())
        h["released_at"] = document["ended_at"];
  return document;
}

// Reads only the stored document, with a default for each missing key, so a document without some
// fields still gives a full entry.
json show_summary(const json& d) {
  std::optional<double> worst;
  std::size_t drift = 0, disconnects = 0, returns = 0, not_playing = 0;
  if (auto hs = d.find("headsets"); hs != d.end() && hs->is_array())
    for (const auto& h : *hs) {
      returns += h.value("returns", std::size_t{0});
      not_playing += h.value("not_playing", false) ? 1 : 0;
      const json w = h.value("sync_error_ms", json::object()).value("worst", json(nullptr));
      // The worst error is chosen by size across all headsets, keeping its sign.
      if (w.is_number() && (!worst || std::fabs(w.get<double>()) > std::fabs(*worst)))
        worst = w.get<double>();
      drift += h.value("drift_corrections", std::size_t{0});
      disconnects += h.value("disconnects", std::size_t{0});
    }
  const json cues = d.value("cues", json::object());
  return {{"show_id", d.value("show_id", std::string())},
          {"state", d.value("state", std::string())},
          {"ended", d.value("ended", json(nullptr))},
          {"clip", d.value("clip", json::object())},
          {"started_at", d.value("started_at", json(nullptr))},
          {"ended_at", d.value("ended_at", json(nullptr))},
          {"participants", d.value("participants", json::array()).size()},
          {"skipped_headsets", d.value("skipped_headsets", json::array()).size()},
          {"worst_sync_error_ms", worst ? json(*worst) : json(nullptr)},
          {"drift_corrections", drift},
          {"disconnects", disconnects},
          {"returns", returns},
          {"not_playing", not_playing},
          {"seeks", d.value("seeks", json::array()).size()},
          {"waiting_room_holds", d.value("waiting_room_holds", json::array()).size()},
          {"cues_planned", cues.value("planned", 0)},
          {"cues_fired", cues.value("fired", 0)},
          {"cues_failed", cues.value("failed", 0)}};
}

std::string show_csv(const json& d) {
  std::vector<json> rows;
  if (auto hs = d.find("headsets"); hs != d.end() && hs->is_array())
    rows.assign(hs->begin(), hs->end());
  // Headsets without a numeric worst error sort after all others, with key -1. The stable sort
  // keeps document order among equal keys.
  auto worst = [](const json& h) {
    const json w = h.value("sync_error_ms", json::object()).value("worst", json(nullptr));
    return w.is_number() ? std::fabs(w.get<double>()) : -1.0;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const json& a, const json& b) { return worst(a) > worst(b); });
  // Header and rows end in CRLF, and the columns follow the order of the values written below.
  std::string out =
      "headset_id,label,language,start_error_ms,sync_error_median_ms,sync_error_worst_ms,"
      "sync_reports,drift_corrections,disconnects,reconnects,seeks_failed,returns,not_playing\r\n";
  for (const auto& h : rows) {
    const json sync = h.value("sync_error_ms", json::object());
    out += csv_cell(h.value("headset_id", std::string())) + "," +
           csv_cell(h.value("label", std::string())) + "," +
           csv_cell(h.value("language", std::string())) + "," +
           csv_number(h.value("start_error_ms", json(nullptr))) + "," +
           csv_number(sync.value("median", json(nullptr))) + "," +
           csv_number(sync.value("worst", json(nullptr))) + "," +
           std::to_string(sync.value("reports", 0)) + "," +
           std::to_string(h.value("drift_corrections", 0)) + "," +
           std::to_string(h.value("disconnects", 0)) + "," +
           std::to_string(h.value("reconnects", 0)) + "," +
           std::to_string(h.value("seeks_failed", 0)) + "," +
           std::to_string(h.value("returns", 0)) + "," +
           (h.value("not_playing", false) ? "yes" : "no") + "\r\n";
  }
  return out;
}

}  // namespace olv::shows
