// The headset list and the bulk bar.  Rows are made once per headset and updated in place at
// the next frame: only rows out of place move, and the operator's own typing is never
// overwritten.
import { node } from "../frame.js";
import { $, setText, setTitle } from "./dom.js";
import { batteryView, fillBattery, plural } from "./format.js";
import { S, TERMINAL, sync, languageName, sortedIds } from "./state.js";

/** @typedef {import("./state.js").Headset} Headset */
/** @typedef {import("./state.js").ListRow} ListRow */
/** @typedef {import("./reducers.js").SlimEntry} SlimEntry */
/**
 * What the row controls do; main.js supplies them.
 * @typedef {object} ListActions
 * @property {(id: string) => void} edited      the label or the language was changed
 * @property {(id: string) => void} detail
 * @property {(id: string) => void} identify
 * @property {() => void} openRun               the live sync badge was clicked
 */

/** @type {ListActions} */
let actions = { edited() {}, detail() {}, identify() {}, openRun() {} };
/** @param {ListActions} a */
export function setListActions(a) { actions = a; }

let renderQueued = false;
let reorderWanted = false;
/** @type {Set<string>|null} rows to bring up to date at the next frame; null means every row */
let dirtyRows = null;

/**
 * Draws at the next frame.
 * @param {boolean} [reorder] the order may have changed
 * @param {string} [id] only this row changed
 */
export function scheduleRender(reorder, id) {
  if (reorder) reorderWanted = true;
  if (id === undefined || reorder) dirtyRows = null;
  else if (dirtyRows !== null || !renderQueued) { dirtyRows = dirtyRows || new Set(); dirtyRows.add(id); }
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => { renderQueued = false; render(); });
}

/** @param {string} id */
export function toggleSelection(id) {
  if (S.selection.has(id)) S.selection.delete(id); else S.selection.add(id);
  scheduleRender(false, id);
}

/** A row that is no longer listed leaves the table. */
export function dropRow(/** @type {string} */ id) {
  const row = S.rows.get(id);
  if (row) row.tr.remove();
  S.rows.delete(id);
  S.selection.delete(id);
}

/**
 * @param {string} id
 * @returns {ListRow}
 */
function makeRow(id) {
  const tr = node("tr", "row");
  tr.dataset.headset = id;
  const box = node("input", "sel-box");
  box.type = "checkbox";
  box.tabIndex = -1;
  box.setAttribute("aria-label", "Selected");
  const dot = node("span", "dot");
  const label = node("input", "label");
  label.type = "text";
  label.maxLength = 60;
  label.setAttribute("aria-label", "Label");
  const lang = node("select", "lang");
  lang.setAttribute("aria-label", "Language");
  const status = node("span", "badge status");
  const battery = batteryView(null, null);
  const syncBadge = node("span", "badge sync-badge");
  syncBadge.hidden = true;
  const syncCounts = node("span", "sync-counts");
  syncCounts.hidden = true;
  const detail = node("button", "detail-btn", "Detail");
  detail.type = "button";
  const identify = node("button", "identify-btn", "Identify");
  identify.type = "button";
  const idText = node("td", "id dim", id);
  idText.title = id;
  const cells = [node("td"), node("td"), node("td"), idText, node("td"), node("td", "dim"), node("td", "dim"), node("td"), node("td", "actions")];
  cells[0].append(box);
  cells[1].append(dot);
  cells[2].append(label);
  cells[4].append(lang);
  cells[5].append(status);
  cells[6].append(battery);
  cells[7].append(syncBadge, syncCounts);
  cells[8].append(detail, " ", identify);
  tr.append(...cells);
  /** @type {ListRow} */
  const row = { tr, box, dot, label, lang, status, battery, sync: syncBadge, syncCounts, detail, identify, pendingSave: null, langKey: null, syncLive: false };

  tr.addEventListener("click", (e) => {
    const target = /** @type {Element} */ (e.target);
    if (target.closest("input:not(.sel-box), select, button, a")) return;
    if (target === syncBadge && row.syncLive) return;
    toggleSelection(id);
  });
  label.addEventListener("input", () => actions.edited(id));
  lang.addEventListener("change", () => actions.edited(id));
  label.addEventListener("keydown", (e) => { if (e.key === "Enter") label.blur(); });
  syncBadge.addEventListener("click", (e) => { if (row.syncLive) { e.stopPropagation(); actions.openRun(); } });
  detail.addEventListener("click", () => actions.detail(id));
  identify.addEventListener("click", () => actions.identify(id));
  S.rows.set(id, row);
  return row;
}

function render() {
  const ids = sortedIds();
  const body = $("headsetRows");
  for (const id of ids) if (!S.rows.has(id)) { makeRow(id); reorderWanted = true; }
  if (reorderWanted || ids.length !== S.order.length || ids.some((id, i) => S.order[i] !== id)) {
    // Only rows out of place move; rows that stay keep their focus and their inputs.
    let at = body.firstElementChild;
    for (const id of ids) {
      const tr = /** @type {ListRow} */ (S.rows.get(id)).tr;
      if (tr === at) at = at.nextElementSibling;
      else body.insertBefore(tr, at);
    }
    S.order = ids;
    reorderWanted = false;
  }
  let online = 0;
  const only = dirtyRows;
  dirtyRows = null;
  for (const id of ids) {
    const h = /** @type {Headset} */ (S.headsets.get(id));
    if (h.connected) online++;
    if (!only || only.has(id)) updateRow(id, h, /** @type {ListRow} */ (S.rows.get(id)));
  }
  setText($("onlineCount"), online + " / " + ids.length + " online");
  $("emptyNote").hidden = ids.length > 0;
  renderBulk();
}

/**
 * @param {string} id
 * @param {Headset} h
 * @param {ListRow} row
 */
function updateRow(id, h, row) {
  row.tr.classList.toggle("offline", !h.connected);
  row.tr.classList.toggle("selected", S.selection.has(id));
  row.tr.classList.toggle("identifying", S.identifying === id);
  row.box.checked = S.selection.has(id);
  row.dot.className = "dot" + (h.connected ? " ok" : "");
  // The operator's own typing is never overwritten.
  if (!row.pendingSave && document.activeElement !== row.label && row.label.value !== (h.label || id)) row.label.value = h.label || id;
  const langKey = S.languages.length + ":" + h.language;
  if (row.langKey !== langKey && !row.pendingSave && document.activeElement !== row.lang) {
    row.langKey = langKey;
    const codes = S.languages.map((l) => l.code);
    if (h.language && !codes.includes(h.language)) codes.push(h.language);
    row.lang.replaceChildren(...codes.map((c) => { const o = node("option", null, c); o.value = c; o.title = languageName(c); return o; }));
    row.lang.value = h.language || "EN";
  }
  const statusText = h.connected ? (h.status || "idle") : "offline";
  setText(row.status, statusText);
  const statusClass = "badge status" + (!h.connected ? "" : statusText === "playing" ? " ok" : statusText === "error" ? " bad" : " info");
  if (row.status.className !== statusClass) row.status.className = statusClass;
  fillBattery(row.battery, h.battery, h.charging);
  row.identify.disabled = !h.connected;
  setText(row.identify, S.identifying === id ? "Stop" : "Identify");
  updateSyncBadge(row, S.overview.get(id));
}

/**
 * @param {ListRow} row
 * @param {SlimEntry|undefined} entry
 */
function updateSyncBadge(row, entry) {
  let text = "", title = "", cls = "badge sync-badge", live = false, counts = "";
  const job = entry && entry.sync;
  if (job && !TERMINAL.has(job.state)) {
    live = true;
    /** @type {string} */
    let what = job.state;
    if (job.state === "verifying") what = "verifying";
    else if (job.state === "cancelling") what = "cancelling";
    else if (job.state === "transferring" || job.progress_source === "studio_http")
      what = Math.round(job.percent || 0) + "%" + (job.progress_source === "studio_http" ? " sent" : "");
    text = "sync · " + what;
    title = "A sync is running on this headset — click to show its progress";
    cls += " live";
  } else if (entry) {
    const n = entry.assigned_catalogues.length;
    const c = entry.counts || {};
    if (n > 0 || (c.no_longer_required || 0) > 0) {
      const prefix = n > 0 ? n + " · " : "";
      if (entry.needs_attention) {
        text = prefix + "attention"; cls += " bad";
        title = "An assigned catalogue references media that no longer exists in the Media Library";
      } else if (entry.status === "up_to_date") {
        text = prefix + "synced"; cls += " ok";
        title = "Everything the assigned catalogues need is installed and current";
      } else if (entry.status === "needs_sync") {
        text = prefix + "needs sync"; cls += " warn";
        counts = (c.to_add || 0) + " to add · " + (c.to_update || 0) + " to update · " + (c.pending_removal || 0) + " to remove";
        title = "Needs sync: " + counts;
      } else {
        text = prefix + "inv. unknown";
        title = "The Player has not reported its inventory — press Refresh";
      }
    }
  }
  row.syncLive = live;
  row.sync.hidden = !text;
  setText(row.sync, text);
  setTitle(row.sync, title);
  // The counts are shown, not only in the tooltip: a tablet has no hover.
  row.syncCounts.hidden = !counts;
  setText(row.syncCounts, counts);
  if (row.sync.className !== cls) row.sync.className = cls;
}

/** The bulk bar: always shown; its controls need a selection, except Sync… while a run is shown. */
export function renderBulk() {
  const n = S.selection.size;
  let text;
  if (n > 0) text = plural(n, "headset") + " selected";
  else if (S.headsets.size === 0) text = "No headsets found — Sync needs at least one connected, selected headset";
  else text = "No headsets selected — select one or more headsets to assign catalogues or start a Sync";
  setText($("bulkText"), text);
  $("bulkBar").classList.toggle("active", n > 0);
  for (const id of ["bulkLang", "bulkApply", "catalogueBtn", "clearSelBtn"]) /** @type {HTMLButtonElement|HTMLSelectElement} */ ($(id)).disabled = n === 0;
  /** @type {HTMLButtonElement} */ ($("selectAllBtn")).disabled = S.headsets.size === 0;
  /** @type {HTMLButtonElement} */ ($("syncBtn")).disabled = n === 0 && !sync.runId;
}
