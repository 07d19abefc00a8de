/*
 * Pure decisions about a headset's place in the show, computed from a Participant record, program
 * facts and the current time. show_part judges reports only once they fall at least the grace time
 * after play_from. decide_return first handles a return already under way, which can only be given
 * up. Otherwise it applies its gates in order (program state, connection, a first report on this
 * connection, refusal, owed or dropped out, retry spacing) before beginning a return.
 * return_limits_from turns optional millisecond texts into bounded limits.
 */
#include "playback/participation.hpp"

#include <cstdint>

#include "text/whole_number.hpp"

namespace olv::playback {

std::string_view to_string(ShowPart part) {
  switch (part) {
    case ShowPart::outside:
      return "outside";
    case ShowPart::taking_part:
      return "taking_part";
    case ShowPart::not_playing:
      return "not_playing";
    case ShowPart::returning:
      return "returning";
  }
  // Reached only for a value outside the enumerators.
  return "outside";
}

ShowPart show_part(const Participant& p, double now) {
  if (p.phase != ReturnPhase::none) return ShowPart::returning;
  const double counts_from = p.play_from + NOT_PLAYING_GRACE_S;
  // For example, with play_from 100 the cutoff is 101. At now 100.5, or with the latest report at
  // 100.8, the headset is still taking part. A report at 102 saying not playing makes it
  // not_playing.
  if (now < counts_from || !p.last_report_at || *p.last_report_at < counts_from)
    return ShowPart::taking_part;
  return p.playing ? ShowPart::taking_part : ShowPart::not_playing;
}

ReturnLimits return_limits_from(const char* give_up_ms, const char* retry_ms) {
  ReturnLimits limits;
  auto millis = [](const char* text, std::uint64_t least) -> std::optional<double> {
    if (text == nullptr) return std::nullopt;
    auto ms = text::parse_whole_number(text);
    // Bounded to one hour at most. For example, give-up "500" is below 4000 and keeps the default,
    // while "4000" gives 4.0 s.
    if (!ms || *ms < least || *ms > 3'600'000) return std::nullopt;
    return static_cast<double>(*ms) / 1000.0;
  };
  if (auto s = millis(give_up_ms, 4000)) limits.give_up_s = *s;
  if (auto s = millis(retry_ms, 1000)) limits.retry_s = *s;
  return limits;
}

bool long_before_end(double position_s, std::optional<double> duration_s) {
  // For example, with duration 600 the cutoff is 590, so position 585 is long before the end and
  // 595 is not.
  return duration_s && position_s < *duration_s - RETURN_END_MARGIN_S;
}

bool dropped_out(const Participant& p, const ProgramFacts& program) {
  return p.seen_playing && !p.playing && long_before_end(program.position_s, program.duration_s);
}

ReturnDecision decide_return(const Participant& p, const ProgramFacts& program,
                             const ReturnLimits& limits, double now) {
  using Action = ReturnDecision::Action;
  // For example, with attempt_began 50 and give_up_s 10, the return is given up from now = 60
  // onwards, at now.
  if (p.phase != ReturnPhase::none)
    return now - p.attempt_began >= limits.give_up_s ? ReturnDecision{Action::give_up, now}
                                                     : ReturnDecision{};
  if (!program.session || !(program.running || program.paused) || program.seek_pending)
    return {};
  if (!p.connected || p.playing) return {};
  // Its first report on this connection gives its clock offset and says what it does.
  if (!p.last_report_at || *p.last_report_at < p.connected_at) return {};
  if (p.refused_connection && *p.refused_connection == p.connected_at) return {};
  // Connected after the last start command, so its player missed that start.
  const bool reconnected = p.connected_at > p.play_from;
  if (!reconnected && !p.owed && !dropped_out(p, program)) return {};
  // For example, with the last attempt at 200 and retry_s 10, a call at now 205 returns wait with
  // at = 210.
  if (p.last_attempt_at && now < *p.last_attempt_at + limits.retry_s)
    return {Action::wait, *p.last_attempt_at + limits.retry_s};
  return {Action::begin, now};
}

}  // namespace olv::playback
