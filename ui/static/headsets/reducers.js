// What the page keeps of the big answers (overview, readiness, run status): they grow with
// headsets × assets, and the page shows only a few figures of each headset.  Pure functions with
// no imports, so the reading worker and the page's own thread share them.

/** @typedef {import("../contracts.js").HeadsetStateEntry} HeadsetStateEntry */
/** @typedef {import("../contracts.js").HeadsetOverview} HeadsetOverview */
/** @typedef {import("../contracts.js").CatalogueStatusRow} CatalogueStatusRow */
/** @typedef {import("../contracts.js").ReconciliationStatus} ReconciliationStatus */
/** @typedef {import("../contracts.js").ReconciliationCounts} ReconciliationCounts */
/** @typedef {import("../contracts.js").StorageSummary} StorageSummary */
/** @typedef {import("../contracts.js").SyncJobProgress} SyncJobProgress */
/** @typedef {import("../contracts.js").SyncDelivery} SyncDelivery */
/** @typedef {import("../contracts.js").SyncReadiness} SyncReadiness */
/** @typedef {import("../contracts.js").Readiness} Readiness */
/** @typedef {import("../contracts.js").SyncRunStatus} SyncRunStatus */
/** @typedef {import("../contracts.js").SyncRunJob} SyncRunJob */

/**
 * A job's progress without the per-file delivery table.
 * @template {SyncJobProgress} P
 * @typedef {Omit<P, "delivery"> & {delivery: Omit<SyncDelivery, "assets">}} SlimProgress
 */
/**
 * What the page keeps of a headset's state entry.
 * @typedef {object} SlimEntry
 * @property {string} headset_id
 * @property {string} label
 * @property {boolean} connected
 * @property {unknown} battery
 * @property {boolean|null} charging
 * @property {CatalogueStatusRow[]} assigned_catalogues
 * @property {ReconciliationStatus|undefined} status
 * @property {boolean} needs_attention
 * @property {boolean} inventory_known
 * @property {number|null|undefined} inventory_reported_at
 * @property {Partial<ReconciliationCounts>} counts
 * @property {StorageSummary|null} storage
 * @property {number|undefined} bytes_to_transfer
 * @property {number} builtin                 how many assets the player carries built in
 * @property {SlimProgress<SyncJobProgress>|null} sync
 */
/** @typedef {{headsets: Record<string, SlimEntry>}} OverviewView */
/**
 * A readiness row: the slim entry, the plan's counts and the readiness itself.
 * @typedef {SlimEntry & {plan: {adds: number, updates: number, removals: number, bytes_to_transfer: number},
 *   readiness: Partial<Readiness>}} ReadinessRow
 */
/** @typedef {Omit<SyncReadiness, "headsets"> & {headsets: ReadinessRow[]}} ReadinessView */
/** @typedef {Omit<SyncRunStatus, "headsets"> & {headsets: Record<string, SlimProgress<SyncRunJob>>}} RunView */
/** @typedef {"overview"|"readiness"|"run"|"plain"} ReaderKind */

/**
 * @template {SyncJobProgress} P
 * @param {P|null|undefined} p
 * @returns {SlimProgress<P>|null}
 */
function slimProgress(p) {
  if (!p) return null;
  const out = /** @type {SlimProgress<P> & {delivery: Partial<SyncDelivery>}} */ (Object.assign({}, p));
  if (p.delivery) {
    out.delivery = Object.assign({}, p.delivery);
    delete out.delivery.assets;
  }
  return out;
}

/**
 * @param {HeadsetStateEntry} e
 * @returns {SlimEntry}
 */
function slimEntry(e) {
  const r = e.reconciliation || /** @type {Partial<HeadsetStateEntry["reconciliation"]>} */ ({});
  return {
    headset_id: e.headset_id, label: e.label, connected: !!e.connected, battery: e.battery, charging: e.charging,
    assigned_catalogues: e.assigned_catalogues || [],
    status: r.status, needs_attention: !!r.needs_attention, inventory_known: !!r.inventory_known,
    inventory_reported_at: r.inventory_reported_at, counts: r.counts || {}, storage: r.storage || null,
    bytes_to_transfer: r.bytes_to_transfer, builtin: (r.builtin || []).length,
    sync: slimProgress(e.sync),
  };
}

/**
 * @param {HeadsetOverview|null} body
 * @returns {OverviewView}
 */
export function overview(body) {
  /** @type {Record<string, SlimEntry>} */
  const out = {};
  for (const [id, e] of Object.entries((body && body.headsets) || {})) out[id] = slimEntry(e);
  return { headsets: out };
}

/**
 * @param {SyncReadiness|null} body
 * @returns {ReadinessView}
 */
export function readiness(body) {
  if (!body || !Array.isArray(body.headsets)) return /** @type {ReadinessView} */ (/** @type {unknown} */ (body));
  return Object.assign({}, body, { headsets: body.headsets.map((h) => {
    const plan = h.plan || {};
    const assets = plan.assets || [];
    return Object.assign(slimEntry(h), {
      plan: { adds: assets.filter((a) => a.action !== "update").length, updates: assets.filter((a) => a.action === "update").length,
        removals: (plan.remove || []).length, bytes_to_transfer: plan.bytes_to_transfer || 0 },
      readiness: h.readiness || {},
    });
  }) });
}

/**
 * @param {SyncRunStatus|null} body
 * @returns {RunView}
 */
export function run(body) {
  if (!body || !body.headsets) return /** @type {RunView} */ (/** @type {unknown} */ (body));
  /** @type {Record<string, SlimProgress<SyncRunJob>>} */
  const headsets = {};
  for (const [id, p] of Object.entries(body.headsets)) headsets[id] = /** @type {SlimProgress<SyncRunJob>} */ (slimProgress(p));
  return Object.assign({}, body, { headsets });
}

/**
 * @param {unknown} body
 * @returns {unknown}
 */
export function plain(body) { return body; }

/**
 * The reducer of a kind of answer, applied to a successful answer's parsed body.
 * @param {ReaderKind} kind
 * @param {unknown} body
 * @returns {unknown}
 */
export function reduce(kind, body) {
  switch (kind) {
    case "overview": return overview(/** @type {HeadsetOverview|null} */ (body));
    case "readiness": return readiness(/** @type {SyncReadiness|null} */ (body));
    case "run": return run(/** @type {SyncRunStatus|null} */ (body));
    default: return plain(body);
  }
}
