// The page's model: the headsets as listed, the overview entries, the selection, the languages
// and profiles, the run the Sync dialog shows, and how the dashboard events change them.
// Per-headset state is kept in maps keyed by the headset's own id (ids such as "a.b" and "a_b"
// stay apart).

/** @typedef {import("../contracts.js").HeadsetProfile} HeadsetProfile */
/** @typedef {import("../contracts.js").HeadsetsStatusSummary} HeadsetsStatusSummary */
/** @typedef {import("../contracts.js").HeadsetConfig} HeadsetConfig */
/** @typedef {import("../contracts.js").DashboardEvent} DashboardEvent */
/** @typedef {import("../frame.js").ModalHandle} ModalHandle */
/** @typedef {import("./reducers.js").SlimEntry} SlimEntry */
/** @typedef {import("./reducers.js").RunView} RunView */

/**
 * A listed headset.  `battery` is kept as reported; the gauge shows only a number.
 * @typedef {object} Headset
 * @property {boolean} connected
 * @property {string} status
 * @property {unknown} [battery]
 * @property {boolean|null} [charging]
 * @property {unknown} [clips_ready]
 * @property {string} language
 * @property {string} label
 */
/**
 * The elements of a headset's row, and what the row waits for.
 * @typedef {object} ListRow
 * @property {HTMLTableRowElement} tr
 * @property {HTMLInputElement} box
 * @property {HTMLSpanElement} dot
 * @property {HTMLInputElement} label
 * @property {HTMLSelectElement} lang
 * @property {HTMLSpanElement} status
 * @property {HTMLSpanElement} battery
 * @property {HTMLSpanElement} sync
 * @property {HTMLSpanElement} syncCounts  the needs-sync counts beneath the badge
 * @property {HTMLButtonElement} detail
 * @property {HTMLButtonElement} identify
 * @property {number|null} pendingSave   timer of the label or language save
 * @property {string|null} langKey       what the language list was last drawn from
 * @property {boolean} syncLive          the badge shows a running job (and reopens its run)
 */
/** @typedef {{code: string, name: string}} Language */

export const FLAGS = /** @type {Record<string, string>} */ ({ EN: "🇬🇧", NL: "🇳🇱", ES: "🇪🇸", HE: "🇮🇱", FR: "🇫🇷", DE: "🇩🇪", IT: "🇮🇹", PT: "🇵🇹", JA: "🇯🇵", ZH: "🇨🇳" });
export const TERMINAL = new Set(["complete", "failed", "cancelled"]);

export const S = {
  /** @type {Map<string, Headset>} */
  headsets: new Map(),
  /** @type {Map<string, SlimEntry>} */
  overview: new Map(),
  /** @type {Map<string, ListRow>} */
  rows: new Map(),
  /** @type {Set<string>} */
  selection: new Set(),
  /** @type {string|null} the headset identifying (at most one) */
  identifying: null,
  /** @type {Language[]} */
  languages: [],
  /** @type {Record<string, HeadsetProfile>} */
  profiles: {},
  /** @type {string[]} the row order last drawn */
  order: [],
};

/**
 * The run the Sync dialog shows, its scope and the dialog's polling.
 * @typedef {object} ProgressView
 * @property {HTMLDivElement} bar
 * @property {HTMLElement} fill
 * @property {HTMLElement} pct
 * @property {HTMLDivElement} figs
 * @property {HTMLTableSectionElement} tbody
 * @property {HTMLDivElement} notes
 * @property {boolean} allDone
 * @property {{cancel: HTMLButtonElement, close: HTMLButtonElement, recheck: HTMLButtonElement}} buttons
 * @property {Map<string, ProgressRow>} rows  per headset id
 */
/**
 * @typedef {object} ProgressRow
 * @property {HTMLTableRowElement} tr
 * @property {Record<"name"|"state"|"file"|"bytes"|"rate"|"eta"|"files", HTMLTableCellElement>} cells
 * @property {HTMLElement} fill
 * @property {HTMLDivElement} bytesText
 * @property {HTMLDivElement} stateText
 * @property {HTMLDivElement} idle
 */
export const sync = {
  /** @type {string[]} */
  scope: [],
  /** @type {string|null} */
  runId: null,
  /** @type {ModalHandle|null} */
  dialog: null,
  /** @type {ProgressView|null} the progress view of the dialog, when it shows one */
  progress: null,
  /** @type {number|null} */
  timer: null,
  polling: false,
  armedAt: 0,
  /** @type {number|null} */
  armTimer: null,
  /** @type {RunView|null} */
  lastRun: null,
};

export const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** @param {string} code */
export function languageName(code) {
  const hit = S.languages.find((l) => l.code === code);
  return hit ? hit.name : code;
}

/** @param {string} id */
export function labelOf(id) { const h = S.headsets.get(id); return (h && h.label) || id; }

/** Connected first, then by label. */
export function sortedIds() {
  return [...S.headsets.keys()].sort((a, b) => {
    const ha = /** @type {Headset} */ (S.headsets.get(a)), hb = /** @type {Headset} */ (S.headsets.get(b));
    if (!!ha.connected !== !!hb.connected) return ha.connected ? -1 : 1;
    return collator.compare(ha.label || a, hb.label || b) || (a < b ? -1 : a > b ? 1 : 0);
  });
}

/**
 * A headset known only from the overview (an assignment, not seen since start-up): offline.
 * @param {string} id
 * @param {SlimEntry} entry
 * @param {string} [language]
 * @returns {Headset}
 */
function offlineFromOverview(id, entry, language) {
  return { connected: false, status: "offline", language: language || "EN", label: entry.label || id, battery: null, charging: null };
}

/**
 * The list from the live status and the saved configuration: language the configured one, else
 * the live one, else "EN"; label the configured one, else the live one, else the id.  Headsets
 * of the overview that are not live are kept, offline.
 * @param {HeadsetsStatusSummary["headsets"]} live
 * @param {HeadsetConfig["headsets"]} saved
 * @returns {Map<string, Headset>}
 */
export function mergeHeadsets(live, saved) {
  /** @type {Map<string, Headset>} */
  const next = new Map();
  for (const [id, h] of Object.entries(live)) {
    const c = saved[id] || {};
    next.set(id, {
      connected: h.connected !== undefined ? !!h.connected : true,
      status: h.status || "idle",
      battery: h.battery,
      charging: h.charging,
      clips_ready: h.clips_ready,
      language: c.language || h.language || "EN",
      label: c.label || h.label || id,
    });
  }
  for (const [id, e] of S.overview) {
    if (!next.has(id)) next.set(id, offlineFromOverview(id, e, saved[id] && saved[id].language));
  }
  return next;
}

/**
 * Takes a fresh overview; returns whether it listed headsets the page did not know.
 * @param {Record<string, SlimEntry>} entries
 * @returns {boolean}
 */
export function takeOverview(entries) {
  S.overview = new Map(Object.entries(entries));
  let added = false;
  for (const [id, e] of S.overview) {
    if (!S.headsets.has(id)) {
      S.headsets.set(id, offlineFromOverview(id, e));
      added = true;
    }
  }
  return added;
}

/**
 * @template T
 * @param {T} v
 * @returns {v is Exclude<T, null|undefined>}
 */
const present = (v) => v !== undefined && v !== null && v !== "";

/**
 * What an event asks of the page besides the model change.
 * @typedef {object} EventEffect
 * @property {boolean} [render]      draw the list
 * @property {boolean} [reorder]     the row order may have changed
 * @property {string} [row]          only this row changed
 * @property {boolean} [overview]    refresh the overview soon
 * @property {boolean} [poll]        poll the shown run now
 * @property {string|null} [pollRun] only when it is this run (null: any)
 * @property {boolean} [redrawLanguages] the row's language list is drawn again
 */

/**
 * Applies a dashboard event to the model.
 * @param {DashboardEvent} ev
 * @returns {EventEffect}
 */
export function applyEvent(ev) {
  switch (ev.event) {
    case "headset_connected": {
      const id = ev.headset;
      const h = S.headsets.get(id);
      if (h) Object.assign(h, { connected: true, label: ev.label || h.label, language: ev.language || h.language });
      else S.headsets.set(id, { connected: true, status: "idle", label: ev.label || id, language: ev.language || "EN", battery: null, charging: null });
      const row = S.rows.get(id);
      if (row) row.langKey = null;
      return { render: true, reorder: true, overview: true };
    }
    case "headset_disconnected": {
      const id = ev.headset;
      const h = S.headsets.get(id);
      if (h) { h.connected = false; h.status = "offline"; }
      if (S.identifying === id) S.identifying = null;
      return { render: true, reorder: true, overview: true };
    }
    case "headset_status": {
      const id = ev.headset;
      let h = S.headsets.get(id);
      const fresh = !h;
      if (!h) { h = { connected: true, status: "idle", label: ev.label || id, language: ev.language || "EN" }; S.headsets.set(id, h); }
      const moved = !h.connected || !!(ev.label && ev.label !== h.label);
      h.connected = true;
      // The row shows and saves the configured language: what the headset reports playing is
      // not the operator's choice, so a report never replaces it (only a new headset starts
      // from it, as on load).
      if (present(ev.status)) h.status = ev.status;
      if (present(ev.battery)) h.battery = ev.battery;
      if (present(ev.label)) h.label = ev.label;
      if (present(ev.clips_ready)) h.clips_ready = ev.clips_ready;
      if (present(ev.charging)) h.charging = ev.charging;
      return { render: true, reorder: fresh || moved, row: id };
    }
    case "headset_inventory":
      return { overview: true, poll: true, pollRun: null };
    case "headset_sync":
      return { overview: true, poll: true, pollRun: ev.run_id };
    default:
      return {};
  }
}
