// What the page does with each dashboard event: the events log entry, the program's state as
// the Studio reports it, the video and playhead, and the headsets.
import { fmt } from "./format.js";
import { S, clipName, eventIdentity, eventName, mergeHeadset, programIdle } from "./state.js";
import { log } from "./view_log.js";
import { refreshButtons, setStatus } from "./view_transport.js";
import { setPlayhead } from "./view_timeline.js";
import { followProgram } from "./view_video.js";
import { selectClip } from "./view_clip.js";
import { requestPreflight } from "./preflight.js";
import { showSeekPhase } from "./seek_phase.js";
import { statusPoll } from "./program_status.js";
/** @typedef {import("../contracts.js").DashboardEvent} DashboardEvent */
/** @typedef {import("../contracts.js").SkippedHeadset} SkippedHeadset */
/** @typedef {import("./state.js").ClipMention} ClipMention */

/**
 * How the event names its clip, for the events that have one.
 * @param {DashboardEvent} ev
 * @returns {ClipMention}
 */
function mentionOf(ev) {
  return {
    clip_id: "clip_id" in ev ? ev.clip_id : undefined,
    clip: "clip" in ev ? ev.clip : undefined,
    display: "display" in ev ? ev.display : undefined,
  };
}

/**
 * One warning per headset left out of a start.
 * @param {{display: string, clip: string, skipped: SkippedHeadset[]}} ev
 */
function skippedWarnings(ev) {
  for (const s of Array.isArray(ev.skipped) ? ev.skipped : []) {
    const label = s.label || s.headset_id || "headset";
    if (s.reason === "prepare_failed") log("warning", label + " skipped — PREPARE could not be sent");
    else log("warning", label + " skipped — no " + (s.language || "?") + " media for " + (ev.display || ev.clip || ""));
  }
}

/** @param {DashboardEvent} ev */
export async function handleEvent(ev) {
  const mention = mentionOf(ev);
  const name = eventName(mention);
  switch (ev.event) {
    // ---- program
    case "preparing":
      log("play", (ev.display || ev.clip || "") + " — buffering (3s)...");
      skippedWarnings(ev);
      break;
    case "playback_skipped":
      log("warning", (ev.display || ev.clip || "") + " — playback not started: no playable headsets");
      S.starting = null;
      skippedWarnings(ev);
      break;
    case "play":
      if (ev.clip_id && ev.clip_id !== S.clipId) await selectClip(ev.clip_id);
      log("play", eventIdentity(mention) + " — started");
      S.starting = null;
      S.held = false;
      S.program = "running";
      S.seekPending = false;
      S.seekFailed = false;
      S.lastSeekKey = null;
      setStatus("▶ " + (ev.display || name));
      setPlayhead(0);
      followProgram(0, true);
      break;
    case "paused":
      log("info", name + " — paused at " + fmt(ev.elapsed));
      S.program = "paused";
      setPlayhead(ev.elapsed);
      followProgram(ev.elapsed, false);
      if (!S.held) setStatus("⏸ " + name + " — paused at " + fmt(ev.elapsed));
      break;
    case "running":
      log("play", name + " — resumed");
      S.program = "running";
      S.seekFailed = false;
      setPlayhead(ev.elapsed);
      followProgram(ev.elapsed, true);
      setStatus("▶ " + name);
      break;
    case "idle":
      // A pause that found nothing running: the program is idle, whatever the page thought.
      log("info", "Nothing is playing — " + (name ? name + " is " : "the program is ") + "idle");
      S.program = "idle";
      S.held = false;
      S.seekPending = false;
      followProgram(S.playhead, false);
      setStatus(S.clip ? clipName(S.clip) : "No clip loaded");
      break;
    case "stop":
      log("stop", eventIdentity(mention) + " — stopped");
      S.starting = null;
      S.held = false;
      S.program = "idle";
      S.seekPending = false;
      S.seekFailed = false;
      setPlayhead(0);
      followProgram(0, false);
      setStatus(S.clip ? clipName(S.clip) : "No clip loaded");
      break;
    case "complete":
      log("stop", name + " — all scent cues complete");
      S.held = false;
      S.program = "idle";
      S.seekPending = false;
      setPlayhead(S.timelineLength);
      followProgram(S.timelineLength, false);
      setStatus("✓ " + name + " — complete");
      break;
    case "waiting_room_hold":
      log("info", eventIdentity(mention) + " — audience sent to Waiting Room at " + fmt(ev.elapsed));
      S.program = "paused";
      S.held = true;
      setPlayhead(ev.elapsed);
      followProgram(ev.elapsed, false);
      setStatus("⏸ Waiting Room — " + name);
      break;
    case "waiting_room_resume":
      log("play", eventIdentity(mention) + " — returned to experience from " + fmt(ev.elapsed));
      S.held = false;
      S.program = "running";
      setPlayhead(ev.elapsed);
      followProgram(ev.elapsed, true);
      setStatus("▶ " + name);
      break;
    case "seek": {
      const position = ev.position;
      if (typeof position === "number") {
        setPlayhead(position);
        if (!ev.phase) followProgram(position, S.program === "running");
      }
      if (ev.phase) showSeekPhase(ev, name || clipName(S.clip));
      break;
    }

    // ---- scent cues
    case "scent":
      // A release the bridge could not make says so (`ok` false); without `ok` it was made.
      if (ev.ok === false) log("error", "Scent not released: " + ev.scent + " — " + (ev.error || "unknown reason"));
      else log("scent", "Scent fired: " + ev.scent);
      break;
    case "skipped":
      log("warning", "Scent skipped: " + ev.scent + " — not in cartridge");
      break;

    // ---- headsets
    case "headset_connected":
      log("headset", (ev.label || ev.headset) + " — connected");
      // The same headset under a new id: its old row goes.
      for (const [id, h] of S.headsets) if (id !== ev.headset && h.label === ev.label) S.headsets.delete(id);
      mergeHeadset(ev.headset, { label: ev.label, language: ev.language, connected: true });
      statusPoll();
      if (programIdle()) requestPreflight();
      break;
    case "headset_disconnected":
      log("warning", (ev.label || ev.headset) + " — disconnected");
      mergeHeadset(ev.headset, { label: ev.label, connected: false });
      if (programIdle()) requestPreflight();
      break;
    case "headset_inventory":
      if (programIdle()) requestPreflight();
      break;
    case "headset_status":
      // The event never says whether the headset is connected: the connection comes from the
      // connect and disconnect events and the status poll.
      mergeHeadset(ev.headset, { label: ev.label, language: ev.language, battery: ev.battery, status: ev.status,
                                 caps: ev.caps, seek_phase: ev.seek_phase, sync_error_ms: ev.sync_error_ms,
                                 show_part: ev.show_part, can_join: ev.can_join });
      break;
    case "headset_return":
      log(ev.phase === "failed" || ev.phase === "cancelled" ? "warning" : "headset",
          ev.message || (ev.label || ev.headset) + " — " + ev.phase);
      break;
    default:
      break;
  }
  refreshButtons();
}
