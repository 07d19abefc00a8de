// Every request of the Studio page and its dashboard channel: the only module that knows the
// Studio's addresses and the shapes of its answers.  Requests are same-origin; a network failure
// throws, an answer of the Studio (refusals included) resolves.
import * as OlvFrame from "../frame.js";
/** @typedef {import("../frame.js").ApiResult} ApiResult */
/** @typedef {import("../contracts.js").ClipSummary} ClipSummary */
/** @typedef {import("../contracts.js").ClipDocument} ClipDocument */
/** @typedef {import("../contracts.js").CatalogueSummary} CatalogueSummary */
/** @typedef {import("../contracts.js").CatalogueDetail} CatalogueDetail */
/** @typedef {import("../contracts.js").Health} Health */
/** @typedef {import("../contracts.js").HeadsetsStatusSummary} HeadsetsStatusSummary */
/** @typedef {import("../contracts.js").ProgramStatus} ProgramStatus */
/** @typedef {import("../contracts.js").PreflightReport} PreflightReport */
/** @typedef {import("../contracts.js").ShowList} ShowList */
/** @typedef {import("../contracts.js").ShowRecord} ShowRecord */
/** @typedef {import("../contracts.js").UpdateStatus} UpdateStatus */
/** @typedef {import("../contracts.js").UpdateInstallAnswer} UpdateInstallAnswer */
/** @typedef {import("../contracts.js").WaitingRoomAnswer} WaitingRoomAnswer */
/** @typedef {import("../contracts.js").DashboardEvent} DashboardEvent */

/**
 * An answer whose body, when the request succeeded, is of type T.
 * @template T
 * @typedef {{ok: true, status: number, body: T} | {ok: false, status: number, body: unknown}} Answer
 */

/**
 * @template T
 * @param {string} path
 * @param {import("../frame.js").ApiOptions} [options]
 * @returns {Promise<Answer<T>>}
 */
async function request(path, options) {
  const r = await OlvFrame.api(path, options);
  return r.ok ? { ok: true, status: r.status, body: /** @type {T} */ (r.body) } : { ok: false, status: r.status, body: r.body };
}
const POST = { method: "POST" };

// ---- library

/** @returns {Promise<Answer<ClipSummary[]>>} */
export const getClips = () => request("/clips");
/** @param {string} id @returns {Promise<Answer<ClipDocument>>} */
export const getClip = (id) => request("/clips/" + encodeURIComponent(id));
/** @returns {Promise<Answer<CatalogueSummary[]>>} */
export const getCatalogues = () => request("/catalogues");
/** @param {string} id @returns {Promise<Answer<CatalogueDetail>>} */
export const getCatalogue = (id) => request("/catalogues/" + encodeURIComponent(id));
/** @param {string} clipId the reference video's address, for the video element */
export const previewVideoUrl = (clipId) => "/preview-video/" + encodeURIComponent(clipId);

// ---- monitors

/** @returns {Promise<Answer<Health>>} */
export const getHealth = () => request("/health");
/**
 * Every headset's live record without its inventory: the monitor shows none, and at a large venue
 * the inventories are nearly all of the full answer.
 * @returns {Promise<Answer<HeadsetsStatusSummary>>}
 */
export const getHeadsetsStatus = () => request("/headsets/status?view=summary");
/** No update service in this build answers 404. @returns {Promise<Answer<UpdateStatus>>} */
export const getUpdateStatus = () => request("/api/update/status");
/** A refusal is a 200 answer with `ok` false. @returns {Promise<Answer<UpdateInstallAnswer>>} */
export const installUpdate = () => request("/api/update/install", POST);

// ---- program

/** @returns {Promise<Answer<ProgramStatus>>} */
export const getProgramStatus = () => request("/program/status");
/**
 * Play from idle, else pause or resume.  The page follows the dashboard events, not this answer.
 * @param {number} clipNumber
 * @returns {Promise<Answer<import("../contracts.js").ToggleAnswer>>}
 */
export const toggle = (clipNumber) => request("/program/toggle", { json: { clip_number: clipNumber } });
/** @returns {Promise<Answer<import("../contracts.js").PauseAnswer>>} */
export const pause = () => request("/program/pause", POST);
/** @returns {Promise<Answer<import("../contracts.js").StopAnswer>>} */
export const stop = () => request("/program/stop", POST);
/**
 * @param {number} target seconds
 * @returns {Promise<Answer<import("../contracts.js").SeekAnswer>>}
 */
export const seek = (target) => request("/program/seek", { json: { time_s: target } });
/**
 * Sends the audience to the Waiting Room, or brings it back.
 * @param {boolean} hold
 * @returns {Promise<Answer<WaitingRoomAnswer>>}
 */
export const waitingRoom = (hold) => request(hold ? "/program/waiting-room/hold" : "/program/waiting-room/resume", POST);
/**
 * @param {number} clipNumber
 * @returns {Promise<Answer<PreflightReport>>}
 */
export const preflight = (clipNumber) => request("/program/preflight", { json: { clip_number: clipNumber } });

/**
 * Brings a connected headset that is not part of the running show into it.
 * @param {string} headsetId
 * @returns {Promise<Answer<{ok: boolean}>>}
 */
export const join = (headsetId) => request("/program/join", { json: { headset_id: headsetId } });

// ---- shows

/** The newest show first. @returns {Promise<Answer<ShowList>>} */
export const getLatestShows = () => request("/shows?limit=1");
/** @param {string} showId @returns {Promise<Answer<ShowRecord>>} */
export const getShow = (showId) => request("/shows/" + encodeURIComponent(showId));
/** @param {string} showId */
export const showCsvUrl = (showId) => "/shows/" + encodeURIComponent(showId) + "/export?format=csv";

// ---- dashboard channel

/**
 * @typedef {object} ChannelHandlers
 * @property {() => void} open
 * @property {(event: DashboardEvent) => void} event   every parsed event (one with a name)
 * @property {() => void} lost
 */
/**
 * Keeps the dashboard channel open: reopened 3 s after it closes (an error closes it).
 * @param {ChannelHandlers} on
 */
export function openDashboard(on) {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new WebSocket(scheme + location.host + "/ws/dashboard");
  socket.addEventListener("open", () => on.open());
  socket.addEventListener("message", (message) => {
    /** @type {unknown} */
    let ev;
    try { ev = JSON.parse(message.data); } catch (e) { return; }
    if (!ev || typeof ev !== "object" || typeof (/** @type {{event?: unknown}} */ (ev)).event !== "string") return;
    on.event(/** @type {DashboardEvent} */ (ev));
  });
  socket.addEventListener("close", () => {
    on.lost();
    setTimeout(() => openDashboard(on), 3000);
  });
  socket.addEventListener("error", () => { try { socket.close(); } catch (e) { /* closing */ } });
}
