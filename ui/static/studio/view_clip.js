// The Active Clip panel: the catalogue filter (browsing only; it never changes assignments), the
// clip list, and selecting a clip, which loads its document and rebuilds the rest of the page.
import * as api from "./api.js";
import { $, $select, el, session } from "./dom.js";
import { S, CATALOGUE_KEY, clipName } from "./state.js";
import { log } from "./view_log.js";
import { setStatus } from "./view_transport.js";
import { buildTimeline } from "./view_timeline.js";
import { renderChapters } from "./view_chapters.js";
import { loadVideo } from "./view_video.js";
import { resetPreflight } from "./preflight.js";
/** @typedef {import("../contracts.js").Chapter} Chapter */

export async function loadClips() {
  try {
    const r = await api.getClips();
    if (!r.ok || !Array.isArray(r.body)) { log("error", "Failed to load clip list (" + r.status + ")"); return; }
    S.clips = r.body;
  } catch (e) {
    log("error", "Failed to load clip list (" + (e instanceof Error && e.message ? e.message : "no answer") + ")");
  }
}

// No catalogue: every clip is offered.  One: used, its selector disabled.  Several: the one
// chosen last in this run if it still exists, else the first.
export async function loadCatalogues() {
  /** @type {import("./state.js").CatalogueSummary[]} */
  let list = [];
  try {
    const r = await api.getCatalogues();
    if (r.ok && Array.isArray(r.body)) list = r.body;
  } catch (e) { list = []; }
  S.catalogues = list;
  const row = $("catalogueRow");
  const select = $select("catalogueSelect");
  select.replaceChildren();
  if (list.length === 0) {
    row.hidden = true;
    S.catalogueId = null;
    S.members = null;
    renderClipSelect();
    return;
  }
  for (const c of list) {
    const option = el("option", null, c.name + (c.needs_attention ? " ⚠" : ""));
    option.value = c.catalogue_id;
    select.append(option);
  }
  row.hidden = false;
  select.disabled = list.length === 1;
  const remembered = session(CATALOGUE_KEY);
  const chosen = list.length === 1 ? list[0]
    : (list.find((c) => c.catalogue_id === remembered) || list[0]);
  select.value = chosen.catalogue_id;
  await chooseCatalogue(chosen.catalogue_id);
}

/** @param {string} id */
export async function chooseCatalogue(id) {
  S.catalogueId = id;
  session(CATALOGUE_KEY, id);
  try {
    const r = await api.getCatalogue(id);
    if (!r.ok || !r.body || !Array.isArray(r.body.clips)) throw r;
    const inLibrary = new Set(S.clips.map((c) => c.clip_id));
    S.members = new Set(r.body.clips.filter((c) => c.exists !== false && inLibrary.has(c.clip_id)).map((c) => c.clip_id));
  } catch (e) {
    const status = e && typeof e === "object" && "status" in e ? e.status : undefined;
    log("warning", "Failed to load catalogue (" + (status !== undefined ? status : "no answer") + ") — showing all clips");
    S.members = null;
  }
  renderClipSelect();
}

export function renderClipSelect() {
  const select = $select("clipSelect");
  const keep = S.clipId;
  select.replaceChildren();
  const none = el("option", null, "— select clip —");
  none.value = "";
  select.append(none);
  for (const clip of S.clips) {
    const member = !S.members || S.members.has(clip.clip_id);
    if (!member && clip.clip_id !== keep) continue;
    const option = el("option", null, clipName(clip) + (member ? "" : " (not in catalogue)"));
    option.value = clip.clip_id;
    select.append(option);
  }
  // The selected clip stays offered even when it is not in the library list (yet).
  if (keep && !S.clips.some((c) => c.clip_id === keep) && S.clip) {
    const option = el("option", null, clipName(S.clip) + (S.members ? " (not in catalogue)" : ""));
    option.value = keep;
    select.append(option);
  }
  select.value = keep || "";
}

/**
 * Selects a clip by id ("" clears the selection); a clip that cannot be loaded leaves the
 * previous selection.  Resolves whether the clip is now selected.
 * @param {string} id
 */
export async function selectClip(id) {
  if (!id) { clearClip(); return true; }
  /** @type {api.Answer<import("./state.js").ClipDocument> | {ok: false}} */
  let r;
  try {
    r = await api.getClip(id);
  } catch (e) { r = { ok: false }; }
  if (!r.ok || !r.body) {
    log("error", "Failed to load clip: " + id);
    $select("clipSelect").value = S.clipId || "";
    return false;
  }
  const clip = r.body;
  S.clipId = id;
  S.clip = clip;
  /** @type {Chapter[]} */
  const chapters = Array.isArray(clip.chapters) ? clip.chapters.slice() : [];
  S.chapters = chapters
    .filter((c) => typeof c.time_s === "number")
    .sort((a, b) => a.time_s - b.time_s);
  S.videoDuration = 0;
  renderClipSelect();
  $("nowClip").textContent = clipName(S.clip);
  loadVideo();
  buildTimeline();
  renderChapters();
  setStatus(clipName(S.clip));
  resetPreflight();
  return true;
}

function clearClip() {
  S.clipId = null;
  S.clip = null;
  S.chapters = [];
  S.videoDuration = 0;
  renderClipSelect();
  $("nowClip").textContent = "No clip selected";
  loadVideo();
  buildTimeline();
  renderChapters();
  setStatus("No clip loaded");
  resetPreflight();
}
