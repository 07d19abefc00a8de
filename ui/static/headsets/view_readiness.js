// The Sync dialog's readiness view: counts, a row per headset with its blockers, warnings and
// information, and the Start Sync button (with the warnings acknowledged).
import { node } from "../frame.js";
import { button } from "./dom.js";
import { batteryView, fmtBytes, plural } from "./format.js";
import { sync } from "./state.js";

/** @typedef {import("../frame.js").ModalHandle} ModalHandle */
/** @typedef {import("../contracts.js").Readiness} Readiness */
/** @typedef {import("./reducers.js").ReadinessView} ReadinessView */
/**
 * @typedef {object} ReadinessActions
 * @property {() => void} close
 * @property {() => void} recheck
 * @property {(acknowledged: boolean, start: HTMLButtonElement) => void} start
 */

/**
 * The messages shown under a headset's badge; the information "charging" is not listed.
 * @param {Partial<Readiness>} readiness
 * @returns {[string, string][]} class and text
 */
function messagesOf(readiness) {
  /** @type {[string, string][]} */
  const out = [];
  for (const b of readiness.blockers || []) out.push(["blocker", b.message]);
  for (const w of readiness.warnings || []) out.push(["warning", w.message]);
  for (const i of readiness.info || []) if (i.code !== "charging") out.push(["info", i.message]);
  return out;
}

/**
 * @param {ModalHandle} m the Sync dialog
 * @param {ReadinessView} body
 * @param {ReadinessActions} actions
 */
export function renderReadiness(m, body, actions) {
  const agg = body.aggregate || {};
  const max = (body.config && body.config.max_concurrent) || 2;
  m.title.textContent = "Sync — readiness";
  m.sub.hidden = false;
  m.sub.textContent = "Scope: " + plural(sync.scope.length, "selected headset") + " · up to " + max + " transfers at a time (HTTP unicast)";
  const counts = node("div", "counts");
  /**
   * @param {number|string} n
   * @param {string} text
   */
  const add = (n, text) => { const d = node("div"); d.append(node("b", null, n), text); counts.append(d); };
  add(agg.ready || 0, "ready");
  add(agg.blocked || 0, "blocked");
  add(agg.nothing_to_do || 0, "up to date");
  add(agg.assets_to_transfer || 0, "files");
  add(fmtBytes(agg.bytes_to_transfer || 0), "to transfer");
  add(agg.assets_to_remove || 0, "files to remove");
  add(agg.warnings || 0, "warnings");
  const table = node("table", "sy ready");
  const head = node("tr");
  for (const t of ["Headset", "Readiness", "Add", "Update", "Remove", "Transfer", "Free", "Battery"]) head.append(node("th", null, t));
  const thead = node("thead");
  thead.append(head);
  const tbody = node("tbody");
  let anyWarnings = false, anyReady = false;
  for (const h of body.headsets || []) {
    const rd = h.readiness || {};
    const tr = node("tr");
    tr.dataset.headset = h.headset_id;
    const name = node("td", null, (h.label || h.headset_id) + (h.connected ? "" : " (offline)"));
    const warned = (rd.warnings || []).length > 0;
    if (rd.ready) anyReady = true;
    if (warned && rd.ready) anyWarnings = true;
    const badgeText = (rd.blockers || []).length ? "Blocked" : rd.nothing_to_do ? "Up to date" : warned ? "Ready · warnings" : "Ready";
    const badgeCls = badgeText === "Blocked" ? " bad" : badgeText === "Ready · warnings" ? " warn" : " ok";
    const state = node("td");
    state.append(node("span", "badge" + badgeCls, badgeText));
    const msgs = node("div", "msgs");
    for (const [kind, text] of messagesOf(rd)) msgs.append(node("div", kind, text));
    state.append(msgs);
    const st = h.storage || /** @type {Partial<import("../contracts.js").StorageSummary>} */ ({});
    tr.append(name, state, node("td", "num", h.plan.adds), node("td", "num", h.plan.updates), node("td", "num", h.plan.removals),
      node("td", "num", fmtBytes(h.plan.bytes_to_transfer)), node("td", "num", st.free_bytes !== null && st.free_bytes !== undefined ? fmtBytes(st.free_bytes) : "unknown"));
    const bat = node("td");
    bat.append(batteryView(typeof rd.battery === "number" ? rd.battery : h.battery, h.charging));
    tr.append(bat);
    tbody.append(tr);
  }
  table.append(thead, tbody);
  /** @type {HTMLElement[]} */
  const parts = [counts, table];
  if (!anyReady) {
    parts.push(node("p", "sync-note warn", (agg.nothing_to_do || 0) === (agg.headset_count || sync.scope.length)
      ? "Nothing to transfer — all selected headsets are up to date."
      : "No selected headset is ready to sync. Resolve the blockers above and re-check."));
  }
  m.body.replaceChildren(...parts);

  m.actions.replaceChildren();
  /** @type {HTMLInputElement|null} */
  let ack = null;
  if (anyWarnings && anyReady) {
    const label = node("label", "ack");
    ack = node("input");
    ack.type = "checkbox";
    ack.id = "ackWarnings";
    label.append(ack, "I understand the warnings above and want to sync anyway");
    m.actions.append(label);
  }
  const close = button(null, "Cancel");
  close.addEventListener("click", actions.close);
  const recheck = button(null, "Re-check");
  recheck.addEventListener("click", actions.recheck);
  const start = button("primary", "Start Sync");
  start.id = "startSync";
  const box = ack;
  const enable = () => { start.disabled = !anyReady || (box !== null && !box.checked); };
  if (box) box.addEventListener("change", enable);
  enable();
  start.addEventListener("click", () => actions.start(box ? box.checked : false, start));
  m.actions.append(close, recheck, start);
}
