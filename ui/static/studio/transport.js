// The operator's transport commands: Play/Pause, Stop, chapter seeks and Retry, the Waiting Room.
// The page changes its own state only when the matching dashboard event arrives (the one
// exception: the Waiting Room answer's `held`).
import * as OlvFrame from "../frame.js";
import * as api from "./api.js";
import { S, clipName, identityOf, programIdle } from "./state.js";
import { log } from "./view_log.js";
import { refreshButtons, setStatus } from "./view_transport.js";
import { fetchPreflight, showPreflight } from "./preflight.js";
import { confirmBlocked } from "./view_preflight_dialog.js";

const detailOf = OlvFrame.detailOf;

export async function playPause() {
  // A start in progress takes seconds (check, buffering); a second press would abandon it.
  if (S.starting !== null) return;
  if (!S.clip) { log("warning", "No clip selected"); return; }
  if (S.held) { log("warning", "Audience is in the Waiting Room — use Return to Experience first"); return; }
  if (S.seekPending) {
    try {
      const r = await api.pause();
      if (!r.ok) log("error", detailOf(r, "Pause command failed"));
    } catch (e) { log("error", "Pause command failed"); }
    return;
  }
  if (S.clip.clip_number === null || S.clip.clip_number === undefined) {
    log("warning", "Selected clip " + identityOf(S.clip) + " has no Clip Number assigned — cannot start playback");
    return;
  }
  const number = S.clip.clip_number;
  const fromIdle = programIdle();
  const clip = S.clip;
  if (fromIdle) { S.starting = clipName(clip); refreshButtons(); setStatus("Starting… " + S.starting); }
  let started = false;
  try {
    if (fromIdle) {
      // A fresh check, so that the question is about the fleet as it is now; nothing is refused.
      const check = await fetchPreflight(number);
      if (check) showPreflight(check);
      if (check && check.verdict === "blocked" && !(await confirmBlocked(check))) {
        log("info", "Start of " + identityOf(clip) + " cancelled at the pre-show check");
        return;
      }
    }
    try {
      // A start refused for lack of playable headsets is a 200 answer with `ok` false; the page
      // hears of it from the "playback_skipped" event.
      const r = await api.toggle(number);
      if (!r.ok) log("error", detailOf(r, "Toggle command failed"));
      else started = !!(r.body && /** @type {{ok?: unknown}} */ (r.body).ok !== false);
    } catch (e) { log("error", "Toggle command failed"); }
  } finally {
    // The "play" event normally ends the start first; a refusal or a stop ends it here.
    if (fromIdle && S.starting !== null) {
      S.starting = null;
      refreshButtons();
      if (programIdle() && !started) setStatus(clipName(S.clip) || "No clip loaded");
    }
  }
}

export async function stop() {
  try {
    const r = await api.stop();
    if (!r.ok) log("error", detailOf(r, "Stop command failed"));
  } catch (e) { log("error", "Stop command failed"); }
}

/**
 * Seeks the program; the target is kept for Retry.
 * @param {number} target seconds
 */
export async function seek(target) {
  S.lastSeekTarget = target;
  try {
    const r = await api.seek(target);
    if (!r.ok) log("error", detailOf(r, "Seek failed"));
  } catch (e) { log("error", "Seek command failed"); }
}

export function retrySeek() {
  if (S.lastSeekTarget === null) { log("warning", "No chapter seek to retry"); return; }
  seek(S.lastSeekTarget);
}

export async function waitingRoom() {
  try {
    const r = await api.waitingRoom(!S.held);
    if (!r.ok) { log("error", detailOf(r, "Waiting Room command failed")); return; }
    if (r.body && typeof r.body.held === "boolean") S.held = r.body.held;
    refreshButtons();
  } catch (e) { log("error", "Waiting Room command failed"); }
}
