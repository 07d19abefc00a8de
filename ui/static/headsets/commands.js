// What the operator does to the listed headsets: a row's label and language saving themselves,
// a language for the whole selection, identify, Refresh and Get Logs.
import { detailOf } from "../frame.js";
import * as api from "./api.js";
import { $, toast } from "./dom.js";
import { plural } from "./format.js";
import { reloadAll } from "./load.js";
import { S, languageName } from "./state.js";
import { scheduleRender } from "./view_list.js";

const SAVE_DELAY_MS = 800;

/**
 * Saves the row 800 ms after its last edit.
 * @param {string} id
 */
export function queueSave(id) {
  const row = S.rows.get(id);
  if (!row) return;
  if (row.pendingSave) clearTimeout(row.pendingSave);
  row.pendingSave = setTimeout(() => saveRow(id), SAVE_DELAY_MS);
}

/** @param {string} id */
async function saveRow(id) {
  const row = S.rows.get(id);
  if (!row) return;
  row.pendingSave = null;
  const label = row.label.value.trim() || id;
  const language = row.lang.value || "EN";
  try {
    const r = await api.saveHeadset(id, label, language);
    if (!r.ok) { toast("Save failed: " + detailOf(r), "error"); return; }
    const h = S.headsets.get(id);
    if (h) { const moved = h.label !== label; h.label = label; h.language = language; scheduleRender(moved); }
    toast(label + " saved", "success");
  } catch (e) {
    toast("Save failed: Cannot reach server", "error");
  }
}

/** The bulk language: saved for every selected headset, then the selection is cleared. */
export async function bulkApply() {
  const code = /** @type {HTMLSelectElement} */ ($("bulkLang")).value;
  if (!code) { toast("Select a language first", "error"); return; }
  const ids = [...S.selection];
  /** @type {string|null} */
  let failure = null;
  for (const id of ids) {
    const row = S.rows.get(id);
    const h = S.headsets.get(id);
    const label = (row ? row.label.value.trim() : "") || (h && h.label) || id;
    try {
      const r = await api.saveHeadset(id, label, code);
      if (!r.ok) { failure = failure || detailOf(r); continue; }
      if (h) { h.language = code; h.label = label; }
      if (row) { row.langKey = null; if (row.pendingSave) { clearTimeout(row.pendingSave); row.pendingSave = null; } }
    } catch (e) { failure = failure || "Cannot reach server"; }
  }
  if (failure) toast("Partial failure: " + failure, "error");
  else toast(languageName(code) + " → " + ids.length, "success");
  S.selection.clear();
  scheduleRender();
}

/**
 * Identify on one headset first stops the one identifying.
 * @param {string} id
 */
export async function toggleIdentify(id) {
  try {
    if (S.identifying === id) {
      S.identifying = null;
      scheduleRender();
      const a = await api.command({ command: "stop_identify", headset_id: id });
      if (a && a.ok === false) throw new Error("headset not reachable");
      return;
    }
    const previous = S.identifying;
    if (previous) {
      S.identifying = null;
      await api.command({ command: "stop_identify", headset_id: previous }).catch(() => null);
    }
    const a = await api.command({ command: "identify", headset_id: id });
    if (a && a.ok === false) throw new Error("headset not reachable");
    S.identifying = id;
    scheduleRender();
  } catch (e) {
    scheduleRender();
    toast("Command failed: " + (e instanceof Error ? e.message : String(e)), "error");
  }
}

/** Asks every connected headset for its inventory, then reloads everything. */
export async function refresh() {
  const anyConnected = [...S.headsets.values()].some((h) => h.connected);
  if (anyConnected) { try { await api.command({ command: "report_inventory", headset_id: "all" }); } catch (e) { /* the reload below still runs */ } }
  await reloadAll();
  toast("Refreshed");
}

export async function getLogs() {
  const n = [...S.headsets.values()].filter((h) => h.connected).length;
  if (n === 0) { toast("No headsets connected"); return; }
  try {
    await api.command({ command: "send_log", headset_id: "all" });
    toast("Requested logs from " + plural(n, "headset") + " — uploads will arrive over the next few seconds", "success");
  } catch (e) {
    toast("Failed to request logs: " + (e instanceof Error ? e.message : String(e)), "error");
  }
}
