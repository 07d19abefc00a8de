// The timeline across the bottom: time marks, a marker per scent cue (active, fired, next) and
// the playhead.  Its length is the longer of the reference video and the last cue's end plus
// 20 s, else 300 s.
import { $, el } from "./dom.js";
import { fmt } from "./format.js";
import { S } from "./state.js";
import { refreshChapterNav } from "./view_chapters.js";

/** @typedef {import("../contracts.js").Cue} Cue */

/** @param {Cue} cue */
function cueEnd(cue) { return cue.time_s + (typeof cue.duration_s === "number" ? cue.duration_s : 5); }
/** @returns {Cue[]} */
function cuesOf() {
  /** @type {Cue[]} */
  const cues = S.clip && Array.isArray(S.clip.cues) ? S.clip.cues : [];
  return cues.filter((c) => typeof c.time_s === "number").slice().sort((a, b) => a.time_s - b.time_s);
}

export function buildTimeline() {
  const cues = cuesOf();
  const lastEnd = cues.length ? Math.max(...cues.map(cueEnd)) + 20 : 0;
  S.timelineLength = Math.max(S.videoDuration || 0, lastEnd) || 300;
  const marks = $("timelineMarks");
  marks.replaceChildren();
  for (let i = 0; i < 7; i++) {
    const t = (S.timelineLength * i) / 6;
    const mark = el("div", "mark", fmt(t));
    mark.style.left = (100 * i / 6) + "%";
    marks.append(mark);
  }
  const box = $("timelineCues");
  box.replaceChildren();
  cues.forEach((cue, index) => {
    const node = el("div", "cue");
    node.dataset.index = String(index);
    node.style.left = Math.min(100, 100 * cue.time_s / S.timelineLength) + "%";
    node.title = (cue.scent || cue.type || "cue") + " @ " + fmt(cue.time_s);
    const label = el("span", "lbl");
    label.append(el("span", "name", cue.scent || cue.type || "cue"), el("span", "at", fmt(cue.time_s)));
    node.append(el("span", "stem"), el("span", "pin"), label);
    box.append(node);
  });
  layoutCueLabels();
  setPlayhead(S.playhead);
}

// Places each cue's label in the first of the rows above the track where it does not run into
// the label before it, centred over its pin as far as the timeline's edges allow.  A label that
// finds no free row goes to the row whose last label ends earliest.
const CUE_ROWS = 3;
const CUE_ROW_PX = 13;
export function layoutCueLabels() {
  const width = $("timeline").clientWidth;
  if (!width) return;
  const rowEnds = new Array(CUE_ROWS).fill(-Infinity);
  document.querySelectorAll("#timelineCues .cue").forEach((node) => {
    const label = /** @type {HTMLElement} */ (node.querySelector(".lbl"));
    const stem = /** @type {HTMLElement} */ (node.querySelector(".stem"));
    const centre = width * parseFloat(/** @type {HTMLElement} */ (node).style.left) / 100;
    const w = label.offsetWidth;
    const left = Math.max(0, Math.min(width - w, centre - w / 2));
    let row = rowEnds.findIndex((end) => end + 4 <= left);
    if (row < 0) row = rowEnds.indexOf(Math.min(...rowEnds));
    rowEnds[row] = left + w;
    label.style.left = (left - centre) + "px";
    label.style.top = (CUE_ROW_PX * (CUE_ROWS - 1 - row)) + "px";
    stem.style.top = (CUE_ROW_PX * (CUE_ROWS - row)) + "px";
  });
}

/**
 * Moves the playhead (and the cue markers' states) to a position the Studio reported.
 * @param {unknown} position seconds
 */
export function setPlayhead(position) {
  S.playhead = Math.max(0, Number(position) || 0);
  $("playhead").style.left = Math.min(100, 100 * S.playhead / (S.timelineLength || 300)) + "%";
  const cues = cuesOf();
  let nextMarked = false;
  document.querySelectorAll("#timelineCues .cue").forEach((node) => {
    const cue = cues[Number(/** @type {HTMLElement} */ (node).dataset.index)];
    const active = S.playhead >= cue.time_s && S.playhead < cueEnd(cue);
    const fired = S.playhead >= cueEnd(cue);
    const next = !nextMarked && cue.time_s > S.playhead;
    if (next) nextMarked = true;
    node.classList.toggle("active", active);
    node.classList.toggle("fired", fired);
    node.classList.toggle("next", next);
  });
  refreshChapterNav();
}
