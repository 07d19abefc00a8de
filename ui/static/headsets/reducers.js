// What the page keeps of the answers it reads over and over (overview, readiness, run status).
// The page asks for their compact forms (?view=summary: no asset rows) and keeps a few figures of
// each headset; the run answers of a start or a cancel come whole and lose their per-file tables
// here.  Pure functions with no imports, so the reading worker and the page's own thread share
// them.

/** @typedef {import("../contracts.js").HeadsetStateSummary} HeadsetStateSummary */
/** @typedef {import("../contracts.js").HeadsetOverviewSummary} HeadsetOverviewSummary */
/** @typedef {import("../contracts.js").ReconciliationSummary} ReconciliationSummary */
/** @typedef {import("../contracts.js").CatalogueStatusRow} CatalogueStatusRow */
/** @typedef {import("../contracts.js").ReconciliationStatus} ReconciliationStatus */
/** @typedef {import("../contracts.js").ReconciliationCounts} ReconciliationCounts */
/** @typedef {import("../contracts.js").StorageSummary} StorageSummary */
/** @typedef {import("../contracts.js").SyncJobProgress} SyncJobProgress */
/** @typedef {import("../contracts.js").SyncDelivery} SyncDelivery */
/** @typedef {import("../contracts.js").SyncReadinessSummary} SyncReadinessSummary */
/** @typedef {import("../contracts.js").SyncPlanSummary} SyncPlanSummary */
/** @typedef {import("../contracts.js").Readiness} Readiness */
/** @typedef {import("../contracts.js").SyncRunStatus} SyncRunStatus */
/** @typedef {import("../contracts.js").SyncRunJob} SyncRunJob */
/** @typedef {import("../contracts.js").SyncRunSummary} SyncRunSummary */

/**
 * A job's progress without the per-file delivery table.
 * @template {SyncJobProgress} P
 * @typedef {import("../contracts.js").SlimProgress<P>} SlimProgress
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
/** @typedef {Omit<SyncReadinessSummary, "headsets"> & {headsets: ReadinessRow[]}} ReadinessView */
/** @typedef {Omit<SyncRunStatus, "headsets"> & {headsets: Record<string, SlimProgress<SyncRunJob>>}} RunView */
/** @typedef {"overview"|"readiness"|"run"|"plain"} ReaderKind */

/**
 * @template {SyncJobProgress} P
 * @param {P|SlimProgress<P>|null|undefined} p
 * @returns {SlimProgress<P>|null}
 */
function slimProgress(p) {
  if (!p) return null;
  const out = /** @type {SlimProgress<P> & {delivery: Partial<SyncDelivery>}} */ (Object.assign({}, p));
  if (p.delivery && "assets" in p.delivery) {
    out.delivery = Object.assign({}, p.delivery);
    delete out.delivery.assets;
  }
  return out;
}

/**
 * @param {HeadsetStateSummary} e
 * @returns {SlimEntry}
 */
function slimEntry(e) {
  const r = e.reconciliation || /** @type {Partial<ReconciliationSummary>} */ ({});
  return {
    headset_id: e.headset_id, label: e.label, connected: !!e.connected, battery: e.battery, charging: e.charging,
    assigned_catalogues: e.assigned_catalogues || [],
    status: r.status, needs_attention: !!r.needs_attention, inventory_known: !!r.inventory_known,
    inventory_reported_at: r.inventory_reported_at, counts: r.counts || {}, storage: r.storage || null,
    bytes_to_transfer: r.bytes_to_transfer, builtin: (r.counts && r.counts.builtin) || 0,
    sync: slimProgress(e.sync),
  };
}

/**
 * @param {HeadsetOverviewSummary|null} body
 * @returns {OverviewView}
 */
export function overview(body) {
  /** @type {Record<string, SlimEntry>} */
  const out = {};
  for (const [id, e] of Object.entries((body && body.headsets) || {})) out[id] = slimEntry(e);
  return { headsets: out };
}

/**
 * @param {SyncReadinessSummary|null} body
 * @returns {ReadinessView}
 */
export function readiness(body) {
  if (!body || !Array.isArray(body.headsets)) return /** @type {ReadinessView} */ (/** @type {unknown} */ (body));
  return Object.assign({}, body, { headsets: body.headsets.map((h) => {
    const plan = h.plan || /** @type {Partial<SyncPlanSummary>} */ ({});
    return Object.assign(slimEntry(h), {
      plan: { adds: plan.adds || 0, updates: plan.updates || 0, removals: plan.removals || 0, bytes_to_transfer: plan.bytes_to_transfer || 0 },
      readiness: h.readiness || {},
    });
  }) });
}

/**
 * @param {SyncRunStatus|SyncRunSummary|null} body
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
    case "overview": return overview(/** @type {HeadsetOverviewSummary|null} */ (body));
    case "readiness": return readiness(/** @type {SyncReadinessSummary|null} */ (body));
    case "run": return run(/** @type {SyncRunStatus|null} */ (body));
    default: return plain(body);
  }
}
