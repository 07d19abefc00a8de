// The Cues panel and its dialog.  Scent cues are edited here; a cue of any other type is shown
// read-only and kept with all its members, so a save never drops it.
import { labelFor, modal, node } from "../frame.js";
import * as el from "./elements.js";
import { timeText } from "./format.js";
import { L, markDirty } from "./state.js";
import { toast } from "./toast.js";
import { renderMarkers } from "./view_timeline.js";

/** @typedef {import("../contracts.js").Cue} Cue */

/** The live cartridge's channel that holds the scent, or null. @param {unknown} scent */
function channelOf(scent) {
  for (const [ch, name] of Object.entries(L.cartridge)) if (name === scent) return ch;
  return null;
}

export function renderCues() {
  L.cues.sort((a, b) => a.time_s - b.time_s);
  const list = el.cueRows;
  if (L.cues.length === 0) {
    const empty = node("li", "empty-rows");
    const inner = node("div");
    inner.append(node("div", null, "No cues yet"), node("div", null, "Load a video and click Add Cue Here"));
    empty.append(inner);
    list.replaceChildren(empty);
  } else {
    list.replaceChildren(...L.cues.map((cue) => {
      const scent = cue.type === "scent";
      const li = node("li", scent ? "editable" : "readonly");
      li.append(node("span", "t", timeText(cue.time_s)));
      if (scent) {
        li.append(node("span", null, "Scent"), node("span", "grow", cue.scent), node("span", null, cue.duration_s + "s"));
        const ch = channelOf(cue.scent);
        if (ch) li.append(node("span", "ch", "CH " + ch));
        else {
          // Said on the row, not only in a hover: a tablet has none.
          const w = node("span", "warnsign", "⚠ not in cartridge");
          w.title = "No channel of the active cartridge holds this scent";
          li.append(w);
        }
        li.addEventListener("click", () => cueDialog(cue));
      } else {
        li.title = "Not editable in this version";
        const type = cue.type ? String(cue.type).charAt(0).toUpperCase() + String(cue.type).slice(1) : "Unknown";
        li.append(node("span", null, type), node("span", "grow note", "not editable in this version"), node("span", null, "—"));
      }
      const x = node("button", "x", "×");
      x.type = "button";
      x.title = "Delete cue";
      x.setAttribute("aria-label", "Delete cue at " + timeText(cue.time_s));
      x.addEventListener("click", (e) => { e.stopPropagation(); L.cues.splice(L.cues.indexOf(cue), 1); renderCues(); });
      li.append(x);
      return li;
    }));
  }
  renderMarkers();
  markDirty();
}

/**
 * "Add Scent Cue" at the video's position (rounded to 0.1 s), or "Edit Scent Cue", which keeps
 * the cue's time.
 * @param {Cue|null} existing
 */
function cueDialog(existing) {
  const video = el.video;
  if (!existing) video.pause();
  const at = existing ? existing.time_s : Math.round((video.currentTime || 0) * 10) / 10;
  const m = modal({ title: existing ? "Edit Scent Cue" : "Add Scent Cue", sub: "At " + timeText(at), id: "cueDialog", className: "dlg" });
  const scent = node("select");
  scent.id = "cueScent";
  const names = L.scents.slice();
  if (existing && existing.scent && !names.includes(existing.scent)) names.unshift(existing.scent);
  for (const n of names) { const o = node("option", null, n); o.value = n; scent.append(o); }
  if (existing) scent.value = existing.scent ?? "";
  const dur = node("input");
  dur.type = "number"; dur.min = "1"; dur.max = "60"; dur.step = "1"; dur.id = "cueDuration";
  dur.value = existing ? String(existing.duration_s) : "5";
  const f1 = node("div", "field"); f1.append(labelFor(scent, "Scent"), scent);
  const f2 = node("div", "field"); f2.append(labelFor(dur, "Duration (seconds)"), dur);
  m.body.append(f1, f2);
  if (names.length === 0) m.body.append(node("div", "err", "The scent list is empty — check the cartridge setup"));
  const cancel = node("button", null, "Cancel"); cancel.type = "button"; cancel.addEventListener("click", () => m.close());
  const save = node("button", "primary", "Save"); save.type = "button"; save.id = "cueSave";
  save.addEventListener("click", () => {
    if (!scent.value) return;
    // A duration that is not a positive whole number is stored as 1.
    const n = Number(dur.value);
    const d = Number.isInteger(n) && n > 0 ? Math.min(60, n) : 1;
    if (existing) { existing.scent = scent.value; existing.duration_s = d; }
    else L.cues.push({ time_s: at, type: "scent", scent: scent.value, duration_s: d });
    m.close();
    renderCues();
    toast("Cue saved", "success");
  });
  m.actions.append(cancel, save);
}

export function initCues() {
  el.addCueBtn.addEventListener("click", () => cueDialog(null));
}
