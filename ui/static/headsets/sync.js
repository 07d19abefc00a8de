// The Sync dialog: an active run is shown rather than started twice; otherwise readiness for
// the scope, the start, and the run's progress polled every second while the dialog is open.
import * as OlvFrame from "../frame.js";
import * as api from "./api.js";
import { toast } from "./dom.js";
import { plural } from "./format.js";
import { loadOverview } from "./load.js";
import { S, sync } from "./state.js";
import { renderBulk } from "./view_list.js";
import { showProgress } from "./view_progress.js";
import { renderReadiness } from "./view_readiness.js";

/** @typedef {import("./reducers.js").RunView} RunView */

/** @returns {import("../frame.js").ModalHandle} */
function syncDialog() {
  if (sync.dialog && !sync.dialog.closed) return sync.dialog;
  sync.dialog = OlvFrame.modal({ title: "Sync", id: "syncDialog", className: "wide", escape: false, onClose: stopPolling });
  sync.progress = null;
  return sync.dialog;
}
function closeSync() { if (sync.dialog) sync.dialog.close(); sync.dialog = null; }
function stopPolling() {
  if (sync.timer) clearTimeout(sync.timer);
  sync.timer = null;
  sync.polling = false;
}

/** @type {import("./view_progress.js").ProgressActions} */
const progressActions = {
  cancel: cancelClick,
  close(allDone) {
    closeSync();
    if (!allDone) toast("Sync continues in the background — press Sync… to reopen");
  },
  recheck() { sync.progress = null; openSync(true); },
};

/** @param {RunView|null} run */
function progress(run) { showProgress(syncDialog(), run, progressActions); }

/**
 * Sync…: shows the active run if there is one (unless a re-check was asked for), else the
 * readiness of the selection, or of the earlier scope.
 * @param {boolean} [recheck]
 */
export async function openSync(recheck) {
  if (!recheck) {
    try {
      const a = await api.activeRun();
      if (a.ok && a.body && a.body.active && a.body.run_id) {
        sync.runId = a.body.run_id;
        if (!sync.scope.length && Array.isArray(a.body.headset_ids)) sync.scope = a.body.headset_ids.slice();
        progress(null);
        poll(0);
        return;
      }
    } catch (e) { /* fall through to readiness */ }
  }
  if (!recheck || sync.scope.length === 0) {
    if (S.selection.size === 0 && sync.scope.length === 0) { toast("Select one or more headsets first", "error"); return; }
    if (S.selection.size > 0) sync.scope = [...S.selection];
  }
  await checkReadiness();
}

/**
 * A run that is already going when the page loads (or is started elsewhere) is the one Sync…
 * reopens, with or without a selection.
 */
export async function adoptActiveRun() {
  if (sync.runId || adopting) return;
  adopting = true;
  try {
    const a = await api.activeRun();
    if (!sync.runId && a.ok && a.body && a.body.active && a.body.run_id) {
      sync.runId = a.body.run_id;
      renderBulk();
    }
  } catch (e) { /* Sync… asks again when pressed */ }
  finally { adopting = false; }
}
let adopting = false;

async function checkReadiness() {
  stopPolling();
  let r;
  try { r = await api.readiness(sync.scope); } catch (e) { r = null; }
  if (!r || !r.ok || !r.body) { toast("Readiness check failed: " + (r ? OlvFrame.detailOf(r) : "Cannot reach server"), "error"); return; }
  sync.runId = null;
  renderBulk();
  renderReadiness(syncDialog(), r.body, { close: closeSync, recheck: checkReadiness, start: startSync });
}

/**
 * @param {boolean} acknowledged
 * @param {HTMLButtonElement} button
 */
async function startSync(acknowledged, button) {
  button.disabled = true;
  let r;
  try { r = await api.startSync(sync.scope, acknowledged); } catch (e) { r = null; }
  if (!r || !r.ok || !r.body) {
    toast((r && !r.ok ? api.startRefusalMessage(r.body) : null) || (r ? "Start refused" : "Cannot reach server"), "error");
    await checkReadiness();
    return;
  }
  sync.runId = r.body.run_id;
  renderBulk();
  progress(r.body);
  toast("Sync started on " + plural((r.body.started || []).length, "headset"), "success");
  poll(1000);
}

/** @param {number} delay ms */
function poll(delay) {
  if (sync.timer) clearTimeout(sync.timer);
  sync.polling = true;
  sync.timer = setTimeout(pollOnce, delay);
}

// One run-status request at a time: events that ask for a poll meanwhile get one right after it,
// so a busy run never piles up requests (a browser sends only a few at once to one server, and
// a Cancel must not wait behind them).
let pollInFlight = false;
let pollAgain = false;
async function pollOnce() {
  sync.timer = null;
  if (pollInFlight) { pollAgain = true; return; }
  if (!sync.runId || !sync.dialog || sync.dialog.closed) { sync.polling = false; return; }
  pollInFlight = true;
  pollAgain = false;
  let r;
  try { r = await api.runStatus(sync.runId); } catch (e) { r = null; }
  pollInFlight = false;
  if (!sync.dialog || sync.dialog.closed) { sync.polling = false; return; }
  if (!r || !r.ok || !r.body) { if (sync.polling) poll(3000); return; }
  progress(r.body);
  const agg = r.body.aggregate || {};
  if (!agg.all_done || (agg.complete || 0) > (agg.verified || 0)) { if (sync.polling) poll(pollAgain ? 0 : 1000); }
  else { sync.polling = false; loadOverview(); }
}

/**
 * Polls the shown run at once (when `runId` is given, only if it is that run).
 * @param {string|null} runId
 */
export function pollNowIf(runId) {
  if (sync.polling && sync.runId && (!runId || runId === sync.runId)) poll(0);
}

/**
 * Cancel Sync needs two clicks within 5 s; the first arms it.
 * @param {HTMLButtonElement} button
 */
function cancelClick(button) {
  const now = Date.now();
  if (!sync.armedAt || now - sync.armedAt > 5000) {
    sync.armedAt = now;
    button.textContent = "Click again to cancel";
    if (sync.armTimer) clearTimeout(sync.armTimer);
    sync.armTimer = setTimeout(() => { sync.armedAt = 0; button.textContent = "Cancel Sync"; }, 5200);
    return;
  }
  sync.armedAt = 0;
  if (sync.armTimer) clearTimeout(sync.armTimer);
  button.textContent = "Cancelling…";
  button.disabled = true;
  sendCancel(button);
}

/** @param {HTMLButtonElement} button */
async function sendCancel(button) {
  let r;
  try { r = await api.cancelRun(/** @type {string} */ (sync.runId)); } catch (e) { r = null; }
  button.disabled = false;
  button.textContent = "Cancel Sync";
  if (!r || !r.ok || !r.body) { toast("Cancel failed: " + (r ? OlvFrame.detailOf(r) : "Cannot reach server"), "error"); return; }
  progress(r.body);
  const c = r.body.cancel || {};
  toast("Cancel requested — " + (c.signalled || []).length + " headsets signalled, " + (c.queued_cancelled || []).length + " queued jobs cancelled");
  poll(500);
}
