// The timeline under the video: progress, a dot per cue and a tick per chapter; a click or a
// drag on it seeks, a click on a marker seeks to its time.
import { node } from "../frame.js";
import * as el from "./elements.js";
import { timeText } from "./format.js";
import { L, videoDuration } from "./state.js";

export function renderMarkers() {
  const box = el.markers;
  box.replaceChildren();
  const d = videoDuration();
  if (!d) return;
  for (const c of L.chapters) {
    const tick = node("div", "ch-tick");
    tick.style.left = Math.min(100, 100 * c.time_s / d) + "%";
    tick.title = c.name + " · " + timeText(c.time_s);
    tick.dataset.time = String(c.time_s);
    box.append(tick);
  }
  for (const c of L.cues) {
    const dot = node("div", "cue-dot");
    dot.style.left = Math.min(100, 100 * c.time_s / d) + "%";
    dot.title = (c.type === "scent" ? c.scent : c.type) + " · " + timeText(c.time_s);
    dot.dataset.time = String(c.time_s);
    box.append(dot);
  }
}

/** @param {PointerEvent} e */
function seekFromEvent(e) {
  const d = videoDuration();
  if (!d) return;
  const target = /** @type {HTMLElement} */ (e.target);
  if (target.dataset && target.dataset.time !== undefined) { el.video.currentTime = Number(target.dataset.time); return; }
  const rect = el.timeline.getBoundingClientRect();
  el.video.currentTime = Math.max(0, Math.min(d, d * (e.clientX - rect.left) / rect.width));
}

// Dragging, with a mouse, a pen or a finger: the timeline captures the pointer, so the drag is
// followed outside it, and lets go of it (and its listeners) when the pointer is lifted or the
// browser takes the touch over.
/** @param {PointerEvent} e */
function dragToSeek(e) {
  if (e.pointerType === "mouse" && e.button !== 0) return;
  const track = el.timeline;
  const id = e.pointerId;
  try { track.setPointerCapture(id); } catch (err) { /* a pointer that is already gone */ }
  seekFromEvent(e);
  /** @param {PointerEvent} m */
  const move = (m) => { if (m.pointerId === id) seekFromEvent(m); };
  /** @param {PointerEvent} u */
  const end = (u) => {
    if (u.pointerId !== id) return;
    track.removeEventListener("pointermove", move);
    track.removeEventListener("pointerup", end);
    track.removeEventListener("pointercancel", end);
    track.removeEventListener("lostpointercapture", end);
    if (track.hasPointerCapture(id)) track.releasePointerCapture(id);
  };
  track.addEventListener("pointermove", move);
  track.addEventListener("pointerup", end);
  track.addEventListener("pointercancel", end);
  track.addEventListener("lostpointercapture", end);
  e.preventDefault();
}

export function initTimeline() {
  el.timeline.addEventListener("pointerdown", dragToSeek);
}
