// When the pre-show check is asked for.  The Studio checks the selected clip against what it
// already knows of the headsets and the scent side.  The page asks again when the clip changes,
// when a headset comes, goes or reports its inventory, and every few seconds while nothing plays
// (battery, clock offsets, bridge and cartridge change without an event) — never more than once
// a second.
import * as api from "./api.js";
import { S } from "./state.js";
import { renderPreflight } from "./view_preflight.js";
/** @typedef {import("../contracts.js").PreflightReport} PreflightReport */

const PREFLIGHT_MIN_INTERVAL_MS = 1000;
export const PREFLIGHT_REFRESH_MS = 5000;

/**
 * @typedef {object} PreflightState
 * @property {PreflightReport|null} result   the last answer for the selected clip
 * @property {boolean} failed                the last request got no usable answer
 * @property {boolean} inFlight
 * @property {boolean} again                 asked for while a request was out
 * @property {ReturnType<typeof setTimeout>|null} timer
 * @property {number} lastAt                 when the last request went out, ms
 */
/** @type {PreflightState} */
export const PF = { result: null, failed: false, inFlight: false, again: false, timer: null, lastAt: 0 };

/** The selected clip's number, or null when none is selected or it has none. */
export function preflightClipNumber() {
  return S.clip && S.clip.clip_number !== null && S.clip.clip_number !== undefined ? S.clip.clip_number : null;
}

/**
 * The check's answer, or null when there is none usable.
 * @param {number} number
 * @returns {Promise<PreflightReport|null>}
 */
export async function fetchPreflight(number) {
  try {
    const r = await api.preflight(number);
    return r.ok && r.body && typeof r.body.verdict === "string" ? r.body : null;
  } catch (e) { return null; }
}
export function requestPreflight() {
  if (PF.timer) return;
  if (PF.inFlight) { PF.again = true; return; }
  const wait = Math.max(0, PF.lastAt + PREFLIGHT_MIN_INTERVAL_MS - Date.now());
  PF.timer = setTimeout(() => { PF.timer = null; runPreflight(); }, wait);
}
async function runPreflight() {
  const number = preflightClipNumber();
  if (number === null) { PF.result = null; PF.failed = false; renderPreflight(); return; }
  PF.inFlight = true;
  PF.lastAt = Date.now();
  const result = await fetchPreflight(number);
  PF.inFlight = false;
  if (preflightClipNumber() === number) {
    PF.result = result;
    PF.failed = result === null;
    renderPreflight();
  }
  if (PF.again) { PF.again = false; requestPreflight(); }
}
/** A new clip: its check starts afresh. */
export function resetPreflight() {
  PF.result = null;
  PF.failed = false;
  renderPreflight();
  requestPreflight();
}
/**
 * Shows a check made elsewhere (the one before a start).
 * @param {PreflightReport} result
 */
export function showPreflight(result) {
  PF.result = result;
  PF.failed = false;
  renderPreflight();
}
