// The Chapters panel and its dialog.  A chapter is placed at the video's position; its time can
// also be typed when it is edited.
import { labelFor, modal, node } from "../frame.js";
import * as el from "./elements.js";
import { timeText } from "./format.js";
import { L, markDirty, videoDuration } from "./state.js";
import { toast } from "./toast.js";
import { renderMarkers } from "./view_timeline.js";

/** @typedef {import("../contracts.js").Chapter} Chapter */

export function renderChapters() {
  L.chapters.sort((a, b) => a.time_s - b.time_s);
  const list = el.chapterRows;
  if (L.chapters.length === 0) list.replaceChildren(node("li", "empty-rows", "No chapters yet"));
  else list.replaceChildren(...L.chapters.map((c) => {
    const li = node("li", "editable");
    li.append(node("span", "t", timeText(c.time_s)), node("span", "grow", c.name));
    li.addEventListener("click", () => chapterDialog(c));
    const x = node("button", "x", "×");
    x.type = "button";
    x.title = "Delete chapter";
    x.setAttribute("aria-label", "Delete chapter " + c.name);
    x.addEventListener("click", (e) => { e.stopPropagation(); L.chapters.splice(L.chapters.indexOf(c), 1); renderChapters(); });
    li.append(x);
    return li;
  }));
  renderMarkers();
  markDirty();
}

/** @param {Chapter|null} existing */
function chapterDialog(existing) {
  const video = el.video;
  if (!existing) video.pause();
  const at = existing ? existing.time_s : Math.round((video.currentTime || 0) * 10) / 10;
  const m = modal({ title: existing ? "Edit Chapter" : "Add Chapter", sub: existing ? "" : "At " + timeText(at), id: "chapterDialog", className: "dlg" });
  const name = node("input");
  name.type = "text"; name.id = "chapterName"; name.maxLength = 120;
  name.value = existing ? existing.name : "";
  const f1 = node("div", "field"); f1.append(labelFor(name, "Chapter name"), name);
  m.body.append(f1);
  /** @type {HTMLInputElement | null} */
  let time = null;
  if (existing) {
    m.body.append(node("p", "note", "Manual time editing is a secondary option — the timeline is the primary way to place a chapter."));
    time = node("input");
    time.type = "number"; time.step = "0.1"; time.min = "0"; time.id = "chapterTime";
    time.value = String(existing.time_s);
    const f2 = node("div", "field"); f2.append(labelFor(time, "Time (seconds)"), time);
    m.body.append(f2);
  }
  const err = node("div", "err");
  m.body.append(err);
  const cancel = node("button", null, "Cancel"); cancel.type = "button"; cancel.addEventListener("click", () => m.close());
  const save = node("button", "primary", "Save"); save.type = "button"; save.id = "chapterSave";
  const commit = () => {
    const n = name.value.trim();
    if (!n) { err.textContent = "Chapter name is required"; toast("Chapter name is required", "error"); return; }
    if (existing && time) {
      // Not a number or negative: 0; beyond the video (when its length is known): its end.
      let t = Number(time.value);
      if (time.value.trim() === "" || !isFinite(t) || t < 0) t = 0;
      const d = videoDuration();
      if (d && t > d) t = d;
      existing.name = n;
      existing.time_s = t;
    } else L.chapters.push({ name: n, time_s: at });
    m.close();
    renderChapters();
    toast("Chapter saved", "success");
  };
  save.addEventListener("click", commit);
  name.addEventListener("keydown", (e) => { if (e.key === "Enter") commit(); });
  m.actions.append(cancel, save);
  name.focus();
}

export function initChapters() {
  el.addChapterBtn.addEventListener("click", () => chapterDialog(null));
}
