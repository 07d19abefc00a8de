// The Sync dialog's progress view: the run's figures, a row per headset updated in place, and
// the notes and buttons that follow the run's state.
import { node } from "../frame.js";
import { button, setText } from "./dom.js";
import { fmtBytes, fmtDuration, fmtRate, plural } from "./format.js";
import { labelOf, sync } from "./state.js";

/** @typedef {import("../frame.js").ModalHandle} ModalHandle */
/** @typedef {import("./state.js").ProgressView} ProgressView */
/** @typedef {import("./state.js").ProgressRow} ProgressRow */
/** @typedef {import("./reducers.js").RunView} RunView */
/** @typedef {RunView["headsets"][string]} RunJob */
/**
 * @typedef {object} ProgressActions
 * @property {(cancel: HTMLButtonElement) => void} cancel  a click on Cancel Sync
 * @property {(allDone: boolean) => void} close            Hide, or Close once all done
 * @property {() => void} recheck
 */

/** @type {Record<string, string>} */
const STATE_TEXT = { queued: "Queued", sent: "Starting…", preparing: "Preparing", transferring: "Transferring", waiting: "Waiting (asset in use)",
  failed: "Failed", disconnected: "Disconnected", cancelled: "Cancelled" };

/** @param {RunJob} p */
function jobStateText(p) {
  if (p.state === "complete") return p.verified ? "Verified · up to date" : "Complete · awaiting inventory";
  if (p.state === "verifying") return "100% received · verifying";
  if (p.state === "cancelling") return "Cancelling…";
  if (!p.terminal && p.progress_source === "studio_http")
    return p.delivery && p.delivery.fully_sent ? "100% sent · awaiting headset verification" : "Sending (headset telemetry idle)";
  return STATE_TEXT[p.state] || p.state;
}

/**
 * @param {ProgressView} P
 * @param {string} id
 * @returns {ProgressRow}
 */
function progressRow(P, id) {
  let row = P.rows.get(id);
  if (row) return row;
  const tr = node("tr");
  tr.dataset.headset = id;
  const cells = /** @type {ProgressRow["cells"]} */ ({});
  for (const k of /** @type {const} */ (["name", "state", "file", "bytes", "rate", "eta", "files"])) cells[k] = node("td", k === "name" || k === "state" || k === "file" ? k : "num " + k);
  const bar = node("div", "bar");
  const fill = node("i");
  bar.append(fill);
  const bytesText = node("div");
  cells.bytes.append(bytesText, bar);
  const stateText = node("div");
  const idle = node("div", "idle");
  cells.state.append(stateText, idle);
  tr.append(cells.name, cells.state, cells.file, cells.bytes, cells.rate, cells.eta, cells.files);
  row = { tr, cells, fill, bytesText, stateText, idle };
  P.rows.set(id, row);
  return row;
}

/**
 * Builds the view in the dialog unless it shows it already.
 * @param {ModalHandle} m
 * @param {ProgressActions} actions
 * @returns {ProgressView}
 */
function progressView(m, actions) {
  if (sync.progress) return sync.progress;
  m.title.textContent = "Sync — in progress";
  m.sub.hidden = false;
  m.sub.textContent = "Loading…";
  const overall = node("div", "overall");
  const bar = node("div", "bar");
  const fill = node("i");
  bar.append(fill);
  const pct = node("b", null, "0%");
  const figs = node("div", "figs");
  overall.append(bar, pct, figs);
  const table = node("table", "sy progress");
  const head = node("tr");
  for (const t of ["Headset", "State", "Current file", "Received", "Rate", "Time left", "Files"]) head.append(node("th", null, t));
  const thead = node("thead");
  thead.append(head);
  const tbody = node("tbody");
  table.append(thead, tbody);
  const notes = node("div");
  m.body.replaceChildren(overall, table, notes);
  m.actions.replaceChildren();
  const cancel = button("danger", "Cancel Sync");
  cancel.id = "cancelSync";
  cancel.addEventListener("click", () => actions.cancel(cancel));
  const close = button(null, "Hide");
  close.id = "syncClose";
  /** @type {ProgressView} */
  const P = { bar, fill, pct, figs, tbody, notes, allDone: false, buttons: { cancel, close, recheck: button("primary", "Re-check") }, rows: new Map() };
  close.addEventListener("click", () => actions.close(P.allDone));
  const recheck = P.buttons.recheck;
  recheck.id = "syncRecheck";
  recheck.hidden = true;
  recheck.addEventListener("click", actions.recheck);
  m.actions.append(cancel, close, recheck);
  sync.progress = P;
  return P;
}

/**
 * Shows the progress view, and the run when there is one.
 * @param {ModalHandle} m the Sync dialog
 * @param {RunView|null} run
 * @param {ProgressActions} actions
 */
export function showProgress(m, run, actions) {
  const P = progressView(m, actions);
  if (!run) return;
  sync.lastRun = run;
  const agg = run.aggregate || {};
  const ids = Object.keys(run.headsets || {});
  setText(m.sub, plural(ids.length, "headset") + " · " + (agg.in_flight || 0) + " transferring now (max " + (agg.max_concurrent || 2) + ") · elapsed " + fmtDuration(agg.elapsed_s));
  const percent = Math.max(0, Math.min(100, Number(agg.percent) || 0));
  P.fill.style.width = percent + "%";
  P.bar.className = "bar" + (agg.all_done ? ((agg.failed || 0) > 0 ? " failed" : (agg.verified || 0) === ids.length - (agg.cancelled || 0) ? " verified" : " complete") : "");
  setText(P.pct, percent.toFixed(1).replace(/\.0$/, "") + "%");
  const awaiting = Math.max(0, (agg.complete || 0) - (agg.verified || 0));
  const figs = [fmtBytes(agg.bytes_done) + " of " + fmtBytes(agg.bytes_total) + " received", fmtRate(agg.rate_bps) + " now",
    "ETA " + (agg.all_done ? "—" : fmtDuration(agg.eta_s)), (agg.verified || 0) + " verified · " + awaiting + " awaiting inventory · " + (agg.failed || 0) + " failed"];
  if (P.figs.dataset.key !== figs.join("|")) {
    P.figs.dataset.key = figs.join("|");
    P.figs.replaceChildren(...figs.map((f) => node("span", null, f)));
  }
  let order = 0;
  for (const id of ids) {
    const p = run.headsets[id];
    const row = progressRow(P, id);
    if (P.tbody.children[order] !== row.tr) P.tbody.insertBefore(row.tr, P.tbody.children[order] || null);
    order++;
    updateJobRow(row, id, p);
  }
  renderNotes(P, run, ids);
  P.allDone = !!agg.all_done;
  P.buttons.close.textContent = agg.all_done ? "Close" : "Hide";
  P.buttons.cancel.hidden = !!agg.all_done;
  P.buttons.recheck.hidden = !agg.all_done;
}

/**
 * @param {ProgressRow} row
 * @param {string} id
 * @param {RunJob} p
 */
function updateJobRow(row, id, p) {
  setText(row.cells.name, (p.label || labelOf(id)) + (p.connected === false ? " (offline)" : ""));
  setText(row.stateText, jobStateText(p));
  const idleNow = !p.terminal && (p.progress_source === "studio_http" || p.progress_source === "player_stale");
  let idleText = "";
  if (idleNow) {
    idleText = "Headset telemetry idle" + (p.telemetry_age_s !== null && p.telemetry_age_s !== undefined ? " for " + fmtDuration(p.telemetry_age_s) : "")
      + (p.progress_source === "studio_http" ? " — showing bytes sent by Studio (" + ((p.delivery && p.delivery.percent_sent) || 0) + "% sent)" : " — transfer may still be running");
  }
  setText(row.idle, idleText);
  const ca = p.current_asset;
  const fileKey = ca ? [ca.display_name, ca.language, ca.filename, ca.label].join("|") : "";
  if (row.cells.file.dataset.key !== fileKey) {
    row.cells.file.dataset.key = fileKey;
    if (!ca) row.cells.file.replaceChildren(node("span", "muted", "—"));
    else if (ca.display_name) {
      const sub = node("small", null, (ca.filename || "") + (ca.label ? " · " + ca.label : ""));
      row.cells.file.replaceChildren(node("span", null, ca.display_name + " · " + ca.language), sub);
    } else row.cells.file.replaceChildren(node("span", null, ca.filename || (ca.clip_id + " · " + ca.language)));
  }
  const pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
  row.fill.style.width = pct + "%";
  setText(row.bytesText, fmtBytes(p.bytes_done) + " / " + fmtBytes(p.bytes_total) + " · " + pct + "%" + (p.progress_source === "studio_http" ? " sent" : ""));
  let rate = fmtRate(p.rate_bps) + " (avg " + fmtRate(p.avg_rate_bps) + ")";
  if (p.retries) rate += " · " + plural(p.retries, "retry", "retries");
  if (p.errors) rate += " · " + plural(p.errors, "error");
  setText(row.cells.rate, rate);
  setText(row.cells.eta, fmtDuration(p.eta_s));
  setText(row.cells.files, (p.completed_assets || 0) + " / " + (p.total_assets || 0) + (p.remove_count ? " (+" + p.remove_count + " to remove)" : ""));
}

/**
 * The notes below the table: skipped and up-to-date headsets, then how the run ended, or the
 * headsets whose telemetry went idle.
 * @param {ProgressView} P
 * @param {RunView} run
 * @param {string[]} ids
 */
function renderNotes(P, run, ids) {
  const agg = run.aggregate || {};
  /** @type {[string, string][]} */
  const notes = [];
  const blocked = Object.keys(run.blocked || {});
  if (blocked.length) notes.push(["", "Skipped (blocked): " + blocked.map(labelOf).join(", ")]);
  if ((run.nothing_to_do || []).length) notes.push(["", "Already up to date: " + run.nothing_to_do.map(labelOf).join(", ")]);
  if (agg.all_done) {
    const cancelled = agg.cancelled || 0;
    const unfinished = ids.filter((id) => { const s = run.headsets[id].state; return s === "failed" || s === "disconnected"; }).length;
    let text = cancelled ? plural(cancelled, "headset") + " cancelled by the operator. " : "";
    if (unfinished) text += plural(unfinished, "headset") + " did not finish — see the state column.";
    else if ((agg.verified || 0) === (agg.complete || 0) && (agg.complete || 0) > 0) text += "All transfers verified by the Players and confirmed against fresh inventory.";
    else if ((agg.complete || 0) > 0) text += "Transfers finished — waiting for the Player inventory report to confirm.";
    if (text) notes.push(["", text.trim()]);
  } else if ((agg.telemetry_idle || 0) > 0) {
    notes.push(["warn", plural(agg.telemetry_idle, "headset") + " stopped sending telemetry (unworn/idle headset?). Studio keeps serving the file and shows what it has sent; completion still needs the headset to verify and report inventory."]);
  }
  const key = JSON.stringify(notes);
  if (P.notes.dataset.key !== key) {
    P.notes.dataset.key = key;
    P.notes.replaceChildren(...notes.map(([cls, t]) => node("p", "sync-note" + (cls ? " " + cls : ""), t)));
  }
}
