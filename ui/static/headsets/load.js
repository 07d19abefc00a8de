// Loading what the page shows: the languages once, the live status with the saved
// configuration, and the overview — one overview request at a time, and after a burst of
// events 250 ms after its last one (at least every two seconds while they keep coming).
import { node } from "../frame.js";
import * as api from "./api.js";
import { $ } from "./dom.js";
import { FLAGS, S, mergeHeadsets, takeOverview } from "./state.js";
import { dropRow, scheduleRender } from "./view_list.js";
import { renderProfiles } from "./view_profiles.js";

const OVERVIEW_DELAY_MS = 250;
// Under a steady stream of events the overview still refreshes this often.
const OVERVIEW_MAX_WAIT_MS = 2000;

/** Fills the bulk language list; on failure the lists stay empty. */
export async function loadLanguages() {
  try {
    const r = await api.languages();
    S.languages = r.ok && r.body && Array.isArray(r.body.languages) ? r.body.languages : [];
  } catch (e) { S.languages = []; }
  const bulk = $("bulkLang");
  for (const l of S.languages) {
    const o = node("option", null, (FLAGS[l.code] ? FLAGS[l.code] + " " : "") + l.name);
    o.value = l.code;
    bulk.append(o);
  }
}

export async function loadHeadsets() {
  /** @type {api.HeadsetsStatusSummary["headsets"]} */
  let live = {};
  /** @type {Partial<api.HeadsetConfig>} */
  let config = {};
  try {
    const r = await api.headsetStatus();
    if (r.ok && r.body && r.body.headsets) live = r.body.headsets;
  } catch (e) { live = {}; }
  try {
    const r = await api.headsetConfig();
    if (r.ok && r.body) config = r.body;
  } catch (e) { config = {}; }
  const saved = config.headsets || {};
  S.profiles = config.profiles || {};
  const next = mergeHeadsets(live, saved);
  S.headsets = next;
  for (const [id, row] of S.rows) {
    if (!next.has(id)) dropRow(id);
    else { row.pendingSave = null; row.langKey = null; }
  }
  renderProfiles();
  scheduleRender(true);
}

/** @type {Promise<void>|null} */
let overviewBusy = null;
let overviewAgain = false;
/** @type {number|null} */
let overviewTimer = null;
let overviewFirst = 0;

/**
 * One overview request at a time: a refresh asked for meanwhile runs once it has answered.
 * @returns {Promise<void>}
 */
export function loadOverview() {
  overviewTimer = null;
  overviewFirst = 0;
  if (overviewBusy) { overviewAgain = true; return overviewBusy; }
  overviewBusy = fetchOverview().finally(() => {
    overviewBusy = null;
    if (overviewAgain) { overviewAgain = false; loadOverview(); }
  });
  return overviewBusy;
}

async function fetchOverview() {
  let r;
  try { r = await api.overview(); } catch (e) { return; }
  if (!r.ok || !r.body) return;
  scheduleRender(takeOverview(r.body.headsets || {}));
}

/** 250 ms after the last of a burst of events, and at least every two seconds while they keep coming. */
export function refreshOverviewSoon() {
  const now = Date.now();
  if (!overviewFirst) overviewFirst = now;
  if (overviewTimer) clearTimeout(overviewTimer);
  const wait = Math.max(0, Math.min(OVERVIEW_DELAY_MS, overviewFirst + OVERVIEW_MAX_WAIT_MS - now));
  overviewTimer = setTimeout(loadOverview, wait);
}

export async function reloadAll() {
  await loadOverview();
  await loadHeadsets();
}
