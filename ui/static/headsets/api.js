// Every request of the Headsets page and its dashboard WebSocket: the only place that knows the
// Studio's addresses and the shapes of its answers.  The big answers (overview, readiness, run
// status) go through the reading worker and come back reduced (see reducers.js).
import * as OlvFrame from "../frame.js";
import { read } from "./reader.js";

/** @typedef {import("../contracts.js").ErrorAnswer} ErrorAnswer */
/** @typedef {import("../contracts.js").LanguagesAnswer} LanguagesAnswer */
/** @typedef {import("../contracts.js").HeadsetsStatusSummary} HeadsetsStatusSummary */
/** @typedef {import("../contracts.js").HeadsetConfig} HeadsetConfig */
/** @typedef {import("../contracts.js").HeadsetConfigSaved} HeadsetConfigSaved */
/** @typedef {import("../contracts.js").HeadsetProfile} HeadsetProfile */
/** @typedef {import("../contracts.js").ProfileSaved} ProfileSaved */
/** @typedef {import("../contracts.js").ProfileLoaded} ProfileLoaded */
/** @typedef {import("../contracts.js").HeadsetCommandAnswer} HeadsetCommandAnswer */
/** @typedef {import("../contracts.js").AssignmentSummary} AssignmentSummary */
/** @typedef {import("../contracts.js").RemovalImpact} RemovalImpact */
/** @typedef {import("../contracts.js").AssignmentsUpdated} AssignmentsUpdated */
/** @typedef {import("../contracts.js").HeadsetDetail} HeadsetDetail */
/** @typedef {import("../contracts.js").CleanupIntentsCleared} CleanupIntentsCleared */
/** @typedef {import("../contracts.js").SyncActiveRun} SyncActiveRun */
/** @typedef {import("../contracts.js").SyncStarted} SyncStarted */
/** @typedef {import("../contracts.js").SyncCancelled} SyncCancelled */
/** @typedef {import("../contracts.js").SyncStartRefusal} SyncStartRefusal */
/** @typedef {import("../contracts.js").DashboardEvent} DashboardEvent */
/** @typedef {import("./reducers.js").OverviewView} OverviewView */
/** @typedef {import("./reducers.js").ReadinessView} ReadinessView */
/** @typedef {import("./reducers.js").RunView} RunView */

/**
 * An answer: the expected body when `ok`, the error answer (or null) otherwise.
 * @template T
 * @typedef {{ok: true, status: number, body: T} | {ok: false, status: number, body: ErrorAnswer|null}} Answer
 */
/**
 * A run answer reduced by the reader; the sync start and cancel answers carry their own fields
 * beside the run's.
 * @template {object} Extra
 * @typedef {Answer<RunView & Omit<Extra, keyof RunView>>} RunAnswer
 */

/**
 * @template T
 * @param {string} path
 * @param {OlvFrame.ApiOptions} [options]
 * @returns {Promise<Answer<T>>}
 */
async function request(path, options) {
  return /** @type {Answer<T>} */ (await OlvFrame.api(path, options));
}

/**
 * @template T
 * @param {string} path
 * @param {OlvFrame.ApiOptions | null} options
 * @param {import("./reducers.js").ReaderKind} kind
 * @returns {Promise<Answer<T>>}
 */
async function readBig(path, options, kind) {
  return /** @type {Answer<T>} */ (await read(path, options, kind));
}

/** @param {string} part */
const seg = (part) => encodeURIComponent(part);

// ---- languages, live status, configuration

/** @returns {Promise<Answer<LanguagesAnswer>>} */
export const languages = () => request("/config/languages");
/** Every headset's live record without its inventory. @returns {Promise<Answer<HeadsetsStatusSummary>>} */
export const headsetStatus = () => request("/headsets/status?view=summary");
/** @returns {Promise<Answer<HeadsetConfig>>} */
export const headsetConfig = () => request("/headset-config");
/** @returns {Promise<Answer<OverviewView>>} */
export const overview = () => readBig("/headsets/overview?view=summary", null, "overview");

/**
 * Saves a headset's label and language (and tells the headset when it is connected).
 * @param {string} hostname the headset id
 * @param {string} label
 * @param {string} language
 * @returns {Promise<Answer<HeadsetConfigSaved>>}
 */
export const saveHeadset = (hostname, label, language) =>
  request("/headset-config/headset", { json: { hostname, label, language } });

/**
 * A command to one headset or to "all"; a refused request throws with its message.
 * @param {{command: string, headset_id: string}} body
 * @returns {Promise<HeadsetCommandAnswer>}
 */
export async function command(body) {
  const r = await request("/headset/command", { json: body });
  if (!r.ok) throw new Error(OlvFrame.detailOf(r));
  return /** @type {HeadsetCommandAnswer} */ (r.body);
}

// ---- group profiles

/**
 * @param {string} name
 * @param {HeadsetProfile} assignments
 * @returns {Promise<Answer<ProfileSaved>>}
 */
export const saveProfile = (name, assignments) => request("/headset-config/profiles", { json: { name, assignments } });
/**
 * @param {string} name
 * @returns {Promise<Answer<ProfileLoaded>>}
 */
export const loadProfile = (name) => request("/headset-config/profiles/" + seg(name) + "/load", { method: "POST" });
/**
 * @param {string} name
 * @returns {Promise<Answer<HeadsetConfigSaved>>}
 */
export const deleteProfile = (name) => request("/headset-config/profiles/" + seg(name), { method: "DELETE" });

// ---- catalogue assignment and the detail

/**
 * @param {string[]} headsetIds
 * @returns {Promise<Answer<AssignmentSummary>>}
 */
export const assignmentSummary = (headsetIds) => request("/headsets/assignment-summary", { json: { headset_ids: headsetIds } });
/**
 * What unassigning the catalogue from the headsets would leave unused or keep.
 * @param {string} catalogueId
 * @param {string[]} headsetIds
 * @returns {Promise<Answer<RemovalImpact>>}
 */
export const unassignImpact = (catalogueId, headsetIds) =>
  request("/catalogues/" + seg(catalogueId) + "/removal-impact", { json: { operation: "unassign", headset_ids: headsetIds } });
/**
 * @param {string[]} headsetIds
 * @param {string[]} add catalogue ids
 * @param {string[]} remove catalogue ids
 * @param {"keep"|"remove"} cleanup
 * @returns {Promise<Answer<AssignmentsUpdated>>}
 */
export const updateAssignments = (headsetIds, add, remove, cleanup) =>
  request("/headsets/assignments", { json: { headset_ids: headsetIds, add, remove, cleanup } });
/**
 * @param {string} headsetId
 * @returns {Promise<Answer<HeadsetDetail>>}
 */
export const headsetDetail = (headsetId) => request("/headsets/" + seg(headsetId) + "/detail");
/**
 * @param {string} headsetId
 * @returns {Promise<Answer<CleanupIntentsCleared>>}
 */
export const clearCleanupIntents = (headsetId) => request("/headsets/" + seg(headsetId) + "/cleanup-intents", { method: "DELETE" });

// ---- sync runs

/** @returns {Promise<Answer<SyncActiveRun>>} */
export const activeRun = () => request("/sync/runs/active");
/**
 * @param {string[]} headsetIds
 * @returns {Promise<Answer<ReadinessView>>}
 */
export const readiness = (headsetIds) => readBig("/sync/readiness?view=summary", { json: { headset_ids: headsetIds } }, "readiness");
/**
 * @param {string[]} headsetIds
 * @param {boolean} acknowledgeWarnings
 * @returns {Promise<RunAnswer<SyncStarted>>}
 */
export const startSync = (headsetIds, acknowledgeWarnings) =>
  readBig("/sync/start", { json: { headset_ids: headsetIds, acknowledge_warnings: acknowledgeWarnings } }, "run");
/**
 * @param {string} runId
 * @returns {Promise<Answer<RunView>>}
 */
export const runStatus = (runId) => readBig("/sync/runs/" + seg(runId) + "?view=summary", null, "run");
/**
 * @param {string} runId
 * @returns {Promise<RunAnswer<SyncCancelled>>}
 */
export const cancelRun = (runId) => readBig("/sync/runs/" + seg(runId) + "/cancel", { method: "POST" }, "run");

/**
 * The message of a refused start: the refusal's message, a text detail, else null.
 * @param {ErrorAnswer|null} body
 * @returns {string|null}
 */
export function startRefusalMessage(body) {
  const d = body && body.detail;
  return (d && typeof d === "object" ? /** @type {SyncStartRefusal} */ (/** @type {unknown} */ (d)).message : typeof d === "string" ? d : null) || null;
}

// ---- dashboard events

/**
 * Opens the dashboard channel and reopens it 3 s after it closes.
 * @param {(ev: DashboardEvent) => void} onEvent called for every event with a name
 */
export function connectDashboard(onEvent) {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new WebSocket(scheme + location.host + "/ws/dashboard");
  socket.addEventListener("message", (message) => {
    /** @type {unknown} */
    let ev;
    try { ev = JSON.parse(message.data); } catch (e) { return; }
    if (ev && typeof ev === "object" && typeof (/** @type {{event?: unknown}} */ (ev)).event === "string") onEvent(/** @type {DashboardEvent} */ (ev));
  });
  socket.addEventListener("close", () => setTimeout(() => connectDashboard(onEvent), 3000));
  socket.addEventListener("error", () => { try { socket.close(); } catch (e) { /* closing */ } });
}
