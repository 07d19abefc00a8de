// The clip editor as a whole: opening a clip, a new clip, saving and deleting.  Each panel draws
// itself; this fills the model and the Clip Info fields and keeps the snapshot.
import { ask, detailOf } from "../frame.js";
import * as api from "./api.js";
import * as el from "./elements.js";
import { identity } from "./format.js";
import { L, ensureRow, payload, setStatus, takeSnapshot } from "./state.js";
import { toast } from "./toast.js";
import { reloadBrowser, renderClipList } from "./view_browser.js";
import { renderChapters } from "./view_chapters.js";
import { renderCues } from "./view_cues.js";
import { closePicker } from "./view_langpicker.js";
import { renderRows } from "./view_media.js";
import { renderThumb } from "./view_thumbnail.js";
import { setVideo } from "./view_video.js";

/** @typedef {import("../contracts.js").ClipDocument} ClipDocument */

/** @param {ClipDocument|null} clip null for a new clip */
function fillEditor(clip) {
  L.activeId = clip ? clip.clip_id : null;
  L.number = clip && clip.clip_number !== undefined ? clip.clip_number : null;
  el.clipNumber.value = L.number !== null && L.number !== undefined ? String(L.number) : "";
  el.clipName.value = clip ? clip.display_name || "" : "";
  el.projection.value = clip ? clip.projection : "equirect180";
  el.stereo.value = clip ? clip.stereo : "sbs";
  el.refField.value = clip && clip.reference_media ? clip.reference_media.filename || "" : "";
  L.thumbnail = clip && clip.thumbnail ? Object.assign({}, clip.thumbnail) : null;
  L.rows = clip ? (clip.languages || []).map((a) => ({ language: a.language, source_path: a.source_path, filename: a.filename,
    size_bytes: a.size_bytes ?? null, sha256: a.sha256 ?? null, status: /** @type {const} */ ("available") })) : [];
  L.chapters = clip ? (clip.chapters || []).map((c) => Object.assign({}, c)) : [];
  L.cues = clip ? (clip.cues || []).map((c) => Object.assign({}, c)) : [];
  ensureRow("EN");
  renderThumb();
  renderRows();
  renderCues();
  renderChapters();
  el.deleteBtn.disabled = !clip;
  el.exportBtn.disabled = !clip;
  renderClipList();
}

/**
 * Opens a stored clip; false (with the reason shown) when it cannot be read.  Resolves once the
 * source statuses are in.
 * @param {string} id
 * @returns {Promise<boolean>}
 */
export async function openClip(id) {
  closePicker();
  let r;
  try { r = await api.getClip(id); } catch (e) { toast("Failed to load clip", "error"); return false; }
  if (!r.ok) { toast("Failed to load clip " + String(id).slice(0, 8) + ": " + detailOf(r, "HTTP " + r.status), "error"); return false; }
  if (!r.body || !r.body.clip_id) { toast("Failed to load clip: invalid response", "error"); return false; }
  const clip = r.body;
  const seq = ++L.openSeq;
  L.stored = clip;
  fillEditor(clip);
  if (clip.reference_media && clip.reference_media.filename) setVideo(api.previewVideoUrl(clip.clip_id), "saved");
  else setVideo(null);
  setStatus("Loaded: " + identity(clip));
  takeSnapshot();
  await refreshStatuses(seq);
  return true;
}

/**
 * Shows the stored sources' statuses on the rows that have a file (the Studio answers one per
 * stored language, in order).  With `seq`, an answer for a clip opened meanwhile is ignored.
 * @param {number} [seq]
 */
export async function refreshStatuses(seq) {
  if (!L.activeId) return;
  const id = L.activeId;
  try {
    const r = await api.sourceStatuses(id);
    if (seq !== undefined && seq !== L.openSeq) return;
    if (L.activeId !== id || !r.ok || !r.body || !Array.isArray(r.body.statuses)) return;
    const withFiles = L.rows.filter((row) => (row.source_path || "").trim());
    r.body.statuses.forEach((s, i) => { if (withFiles[i] && withFiles[i].status !== "mismatch") withFiles[i].status = s; });
    renderRows();
  } catch (e) { /* the badges stay as they are */ }
}

export function newClip() {
  closePicker();
  L.openSeq++;
  L.stored = null;
  fillEditor(null);
  setVideo(null);
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
  setStatus("New clip");
  takeSnapshot();
  el.clipName.focus();
}

/** The editor as the page starts: a new clip, before the browser is read. */
export function startEditor() {
  L.stored = null;
  fillEditor(null);
  setStatus("New clip");
  takeSnapshot();
}

/**
 * Drops the edits: the editor shows the clip as last loaded or saved again (the empty form for a
 * new clip).  The reference video is reloaded only when the edits had changed it.
 */
export function discardEdits() {
  closePicker();
  const seq = ++L.openSeq;
  const clip = L.stored;
  const videoBefore = el.refField.value;
  fillEditor(clip);
  if (el.refField.value !== videoBefore || el.video.dataset.kind !== "saved") {
    if (clip && el.refField.value) setVideo(api.previewVideoUrl(clip.clip_id), "saved");
    else setVideo(null);
  }
  setStatus(clip ? "Changes discarded — " + identity(clip) : "New clip");
  takeSnapshot();
  if (clip) refreshStatuses(seq);
}

/**
 * Saves the clip (a new one is created); true when it was saved.  A second save while one runs
 * is ignored.
 * @returns {Promise<boolean>}
 */
export async function saveClip() {
  if (L.saving) return false;
  const body = payload();
  if (!body.display_name) { toast("Clip Name is required", "error"); return false; }
  L.saving = true;
  el.saveBtn.disabled = true;
  let r;
  try {
    r = await api.saveClip(L.activeId, body);
  } catch (e) {
    L.saving = false; el.saveBtn.disabled = false;
    toast("Cannot reach Olvanta server", "error");
    setStatus("Save failed", "error");
    return false;
  }
  L.saving = false;
  el.saveBtn.disabled = false;
  if (!r.ok || !r.body || !r.body.clip_id) {
    const d = detailOf(r, "");
    toast(d || "Save failed", "error");
    setStatus("Save failed: " + (d || "HTTP " + r.status), "error");
    return false;
  }
  const clip = r.body;
  L.stored = clip;
  L.activeId = clip.clip_id;
  L.number = clip.clip_number ?? null;
  el.clipNumber.value = L.number !== null ? String(L.number) : "";
  history.replaceState(null, "", "#" + clip.clip_id);
  el.deleteBtn.disabled = false;
  el.exportBtn.disabled = false;
  setStatus("Saved — " + identity(clip), "");
  toast("Saved: " + (clip.display_name || clip.clip_id), "success");
  takeSnapshot();
  await reloadBrowser();
  refreshStatuses();
  return true;
}

/**
 * Deletes a clip after its confirmation; the open clip is replaced by a new one.
 * @param {string} id
 * @param {string} name
 */
export async function deleteClip(id, name) {
  const answer = await ask({ title: "Delete \"" + name + "\"?", message: "This cannot be undone.", id: "confirmDialog",
    buttons: [{ text: "Cancel", value: false, cancel: true }, { text: "Delete", value: true, className: "danger", id: "confirmYes" }] });
  if (!answer) return;
  let r;
  try { r = await api.deleteClip(id); } catch (e) { toast("Cannot reach server", "error"); return; }
  if (!r.ok) { toast(detailOf(r, "Delete failed"), "error"); return; }
  toast("Deleted: " + name, "success");
  if (id === L.activeId) newClip();
  await reloadBrowser();
}
