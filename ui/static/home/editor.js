// The Clip Editor tab: a local video with cue markers and a cue list, saved to and loaded from a
// working file of the page.  Nothing here is sent to the Studio.
import { byId, el, inputById, option, selectById, toast } from "./dom.js";
import { CHANNELS, H } from "./state.js";

/** @typedef {import("./state.js").LocalCue} LocalCue */
const PROJECTIONS = ["180sbs", "360tb", "mono360"];

const video = () => /** @type {HTMLVideoElement} */ (byId("editorVideo"));

/**
 * m:ss.mmm
 * @param {unknown} t seconds
 */
function fmtMs(t) {
  const ms = Math.max(0, Math.round((Number(t) || 0) * 1000));
  return Math.floor(ms / 60000) + ":" + String(Math.floor(ms / 1000) % 60).padStart(2, "0") + "." + String(ms % 1000).padStart(3, "0");
}
/** @param {number} t */
function round1(t) { return Math.round(t * 10) / 10; }
/** @param {string} scent */
function channelOf(scent) { return CHANNELS.find((ch) => H.cartridge[ch] === scent) || null; }

export function renderScentOptions() {
  const select = selectById("cueScent");
  select.replaceChildren();
  for (const name of H.scents) select.append(option(name, name));
}

export function renderCues() {
  H.cues.sort((a, b) => a.time_s - b.time_s);
  const list = byId("cueList");
  list.replaceChildren();
  H.cues.forEach((cue, i) => {
    const item = el("li");
    const ch = channelOf(cue.scent);
    item.append(el("span", "t", fmtMs(cue.time_s)), el("span", "s", cue.scent + " · " + cue.duration_s + " s"),
                el("span", ch ? "" : "unmapped", ch ? "CH " + ch : "⚠ unmapped"));
    const remove = el("button", "x", "×");
    remove.type = "button";
    remove.title = "Delete cue";
    remove.setAttribute("aria-label", "Delete cue");
    remove.addEventListener("click", (e) => { e.stopPropagation(); H.cues.splice(i, 1); renderCues(); });
    item.append(remove);
    item.addEventListener("click", () => openCueForm(i));
    list.append(item);
  });
  byId("noCues").hidden = H.cues.length > 0;
  renderMarkers();
}

function renderMarkers() {
  const bar = byId("progress");
  bar.querySelectorAll(".cue-mark").forEach((m) => m.remove());
  const d = video().duration;
  if (!isFinite(d) || d <= 0) return;
  for (const cue of H.cues) {
    const mark = el("div", "cue-mark");
    mark.style.left = Math.min(100, 100 * cue.time_s / d) + "%";
    mark.title = cue.scent + " @ " + fmtMs(cue.time_s);
    bar.append(mark);
  }
}

function updateTime() {
  const v = video();
  byId("timeDisplay").textContent = fmtMs(v.currentTime);
  const d = v.duration;
  byId("progressFill").style.width = isFinite(d) && d > 0 ? (100 * v.currentTime / d) + "%" : "0%";
  byId("playToggle").textContent = v.paused ? "▶ Play" : "⏸ Pause";
}

/** @param {number} index the cue to edit, -1 for a new one */
function openCueForm(index) {
  H.editing = index;
  const cue = index >= 0 ? H.cues[index] : null;
  byId("cueFormTitle").textContent = cue ? "Edit cue" : "New cue";
  selectById("cueScent").value = cue ? cue.scent : (H.selectedScent || H.scents[0] || "");
  inputById("cueTime").value = String(cue ? cue.time_s : round1(video().currentTime || 0));
  inputById("cueDuration").value = String(cue ? cue.duration_s : 5);
  byId("cueForm").hidden = false;
}

function acceptCue() {
  const time = round1(Number(inputById("cueTime").value));
  const duration = Math.round(Number(inputById("cueDuration").value));
  if (!isFinite(time) || time < 0) { toast("Invalid time value"); return; }
  if (!isFinite(duration) || duration < 1 || duration > 30) { toast("Invalid duration"); return; }
  /** @type {LocalCue} */
  const cue = { time_s: time, type: "scent", scent: selectById("cueScent").value, duration_s: duration };
  if (H.editing >= 0) H.cues[H.editing] = cue; else H.cues.push(cue);
  byId("cueForm").hidden = true;
  renderCues();
}

/** @param {string} id */
function displayNameOf(id) {
  return id.split("_").filter(Boolean).map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(" ");
}

function saveClip() {
  const id = inputById("clipId").value.trim();
  if (!id) { toast("Enter a clip ID first"); return; }
  /** @type {{clip_id: string, display_name: string, cues: LocalCue[], video?: {filename: string, projection?: string}}} */
  const doc = { clip_id: id, display_name: displayNameOf(id), cues: H.cues.map((c) => ({ time_s: c.time_s, type: "scent", scent: c.scent, duration_s: c.duration_s })) };
  const name = inputById("videoName").value.trim();
  if (name) {
    doc.video = { filename: name };
    const projection = selectById("projection").value;
    if (projection) doc.video.projection = projection;
  }
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([JSON.stringify(doc, null, 2)], { type: "application/json" }));
  link.download = id + ".olvanta";
  document.body.append(link);
  link.click();
  link.remove();
}

/**
 * A working file as read back: any JSON, so every field is checked before use.
 * @typedef {{clip_id?: unknown, video?: {filename?: unknown, projection?: unknown}, cues?: unknown}} LoadedClip
 */

async function loadClipFile() {
  const input = inputById("loadClipFile");
  const file = input.files && input.files[0];
  input.value = "";
  if (!file) return;
  /** @type {LoadedClip | null} */
  let doc;
  try { doc = JSON.parse(await file.text()); } catch (e) { toast("Invalid clip file"); return; }
  if (!doc || typeof doc !== "object") { toast("Invalid clip file"); return; }
  const v = doc.video;
  inputById("clipId").value = typeof doc.clip_id === "string" ? doc.clip_id : "";
  inputById("videoName").value = v && typeof v.filename === "string" ? v.filename : "";
  selectById("projection").value = v && typeof v.projection === "string" && PROJECTIONS.includes(v.projection) ? v.projection : "";
  /** @type {unknown[]} */
  const cues = Array.isArray(doc.cues) ? doc.cues : [];
  H.cues = cues
    .filter(/** @returns {c is {time_s: number, scent: string, duration_s?: unknown}} */
      (c) => !!c && typeof c === "object" && "time_s" in c && typeof c.time_s === "number" && "scent" in c && typeof c.scent === "string")
    .map((c) => ({ time_s: round1(c.time_s), type: "scent", scent: c.scent, duration_s: Math.max(1, Math.round(Number(c.duration_s) || 5)) }));
  renderCues();
}

export function wireEditor() {
  const v = video();
  v.controls = false;
  const fileInput = inputById("videoFile");
  fileInput.addEventListener("change", () => {
    const file = fileInput.files && fileInput.files[0];
    if (!file) return;
    v.src = URL.createObjectURL(file);
    if (!inputById("videoName").value) inputById("videoName").value = file.name;
  });
  v.addEventListener("timeupdate", updateTime);
  v.addEventListener("loadedmetadata", () => { updateTime(); renderMarkers(); });
  v.addEventListener("play", updateTime);
  v.addEventListener("pause", updateTime);
  byId("back5").addEventListener("click", () => { v.currentTime = Math.max(0, v.currentTime - 5); });
  byId("fwd5").addEventListener("click", () => { v.currentTime = Math.min(v.duration || 0, v.currentTime + 5); });
  byId("playToggle").addEventListener("click", () => { if (v.paused) v.play().catch(() => {}); else v.pause(); });
  const bar = byId("progress");
  bar.addEventListener("click", (e) => {
    const d = v.duration;
    if (!isFinite(d) || d <= 0) return;
    const rect = bar.getBoundingClientRect();
    v.currentTime = d * Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width));
  });
  byId("addCue").addEventListener("click", () => { v.pause(); openCueForm(-1); });
  byId("cueCancel").addEventListener("click", () => { byId("cueForm").hidden = true; });
  byId("cueOk").addEventListener("click", acceptCue);
  byId("saveClip").addEventListener("click", saveClip);
  byId("loadClip").addEventListener("click", () => inputById("loadClipFile").click());
  inputById("loadClipFile").addEventListener("change", loadClipFile);
}
