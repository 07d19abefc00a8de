// How a chapter seek's phase shows: status text, program state, video, Retry and the log.  The
// phases come from "seek" events and, on reconnect, from the `seek` of /program/status.
import { fmt } from "./format.js";
import { S } from "./state.js";
import { log } from "./view_log.js";
import { refreshButtons, setStatus } from "./view_transport.js";
import { setPlayhead } from "./view_timeline.js";
import { followProgram } from "./view_video.js";
/** @typedef {import("../contracts.js").SeekSnapshot} SeekSnapshot */
/** @typedef {import("../contracts.js").PausedSeekResult} PausedSeekResult */
/** @typedef {import("../contracts.js").SeekFailure} SeekFailure */

/**
 * A seek as the Studio reports it: a coordinated seek's snapshot, a paused program's seek, or a
 * seek no headset took part in (only position and phase).
 * @typedef {SeekSnapshot | PausedSeekResult | {position: number, phase: "started"|"paused"}} SeekReport
 */

/** @param {SeekReport} seek */
function seekKey(seek) { return ("seek_id" in seek && seek.seek_id || "") + ":" + (seek.phase || ""); }
/** @param {SeekReport} seek @returns {SeekFailure[]} */
function failuresOf(seek) { return "failed" in seek && Array.isArray(seek.failed) ? seek.failed : []; }
/** "label — reason; …" @param {SeekReport} seek */
function failureText(seek) {
  return failuresOf(seek).map((f) => (f.label || f.headset) + " — " + (f.reason || "failed")).join("; ");
}

/**
 * Shows a seek's phase; a phase already shown for the same seek logs nothing again.
 * @param {SeekReport} seek
 * @param {string} name the clip's name for the status text
 */
export function showSeekPhase(seek, name) {
  const key = seekKey(seek);
  const repeated = key === S.lastSeekKey;
  S.lastSeekKey = key;
  const participants = "participants" in seek && Array.isArray(seek.participants) ? seek.participants.length : 0;
  const position = typeof seek.position === "number" ? seek.position : S.playhead;
  switch (seek.phase) {
    case "preparing":
    case "scheduled": {
      S.seekPending = true;
      S.seekFailed = false;
      S.program = "paused";
      if (seek.phase === "preparing") {
        const waiting = "waiting" in seek && Array.isArray(seek.waiting) ? seek.waiting : [];
        setStatus("⏳ Seeking — waiting for " + waiting.length + " of " + participants + " headset(s)" + (waiting.length ? ": " + waiting.join(", ") : ""));
      } else {
        setStatus("⏳ Seeking — resuming " + participants + " headset(s) at the common epoch");
      }
      setPlayhead(position);
      followProgram(position, false);
      break;
    }
    case "started":
      S.seekPending = false;
      S.seekFailed = false;
      S.program = "running";
      setStatus("▶ " + name);
      setPlayhead(position);
      followProgram(position, true);
      if (!repeated && participants > 0) log("info", "Chapter seek — " + participants + " headset(s) resumed at the common epoch");
      break;
    case "failed": {
      S.seekPending = false;
      S.seekFailed = true;
      S.program = "paused";
      const failures = failureText(seek);
      setStatus("⚠ Seek failed — " + failures + " — program paused: Play, Retry or Stop");
      if (typeof seek.position === "number" && S.lastSeekTarget === null) S.lastSeekTarget = seek.position;
      followProgram(S.playhead, false);
      if (!repeated) {
        const reason = "reason" in seek && seek.reason || "unknown";
        log("error", "Chapter seek failed (" + reason + "): " + failures + ". Program paused at " + fmt(S.playhead) +
          ". Play resumes without coordination, Retry re-seeks, Stop ends.");
      }
      break;
    }
    case "paused": {
      S.seekPending = false;
      S.seekFailed = false;
      S.program = "paused";
      setPlayhead(position);
      followProgram(position, false);
      setStatus("⏸ " + name + " — paused at " + fmt(position));
      const failed = failuresOf(seek);
      if (!repeated && failed.length) log("warning", "Seek not delivered to: " + failed.map((f) => f.label || f.headset).join(", "));
      break;
    }
    case "cancelled":
      S.seekPending = false;
      break;
    default:
      break;
  }
  refreshButtons();
}
