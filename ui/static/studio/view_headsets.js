// The Headset Monitor: the headsets in the order first seen, with battery, language, sync error
// against the program, connection, a playing mark and the seek badge.
import * as api from "./api.js";
import { $, el } from "./dom.js";
import * as OlvFrame from "../frame.js";
import { S, mergeHeadset } from "./state.js";
import { log } from "./view_log.js";
/** @typedef {import("./state.js").HeadsetView} HeadsetView */

// A headset's sync error against the program, coloured by the drift correction's threshold: under
// half of it is fine, up to it is a warning, beyond it a correcting seek follows.
export const DRIFT_THRESHOLD_MS = 500;

let renderScheduled = false;
// Many status reports arrive per second with a large fleet: the table is redrawn at most once
// per animation frame.
export function scheduleHeadsetRender() {
  if (renderScheduled) return;
  renderScheduled = true;
  requestAnimationFrame(() => { renderScheduled = false; renderHeadsets(); });
}

/** @param {HeadsetView} h */
function syncCell(h) {
  const error = Number(h.sync_error_ms);
  if (!h.connected || h.status !== "playing" || h.sync_error_ms == null || !Number.isFinite(error)) {
    return el("td", "num sync", "–");
  }
  const size = Math.abs(error);
  const cell = el("td", "num sync " + (size < DRIFT_THRESHOLD_MS / 2 ? "good" : size < DRIFT_THRESHOLD_MS ? "warn" : "bad"),
                  (error > 0 ? "+" : error < 0 ? "−" : "") + Math.round(size) + " ms");
  cell.title = "Sync error against the program: " + (error > 0 ? "ahead" : error < 0 ? "behind" : "in step");
  return cell;
}
// A reported level as a whole percent from 0 to 100, or null when the headset has not reported one
// (or reported something that is not a number): unknown is never shown as empty.
/** @param {unknown} level */
export function batteryLevel(level) {
  if (level === null || level === undefined || level === "" || typeof level === "boolean") return null;
  const value = Number(level);
  return Number.isFinite(value) ? Math.max(0, Math.min(100, value)) : null;
}
export const BATTERY_SEGMENTS = 15;
/** Red up to 15 %, amber up to 35 %, green above; unknown grey with "?". @param {unknown} level */
function batteryCell(level) {
  const value = batteryLevel(level);
  const box = el("span", "battery " + (value === null ? "unknown" : value <= 15 ? "red" : value <= 35 ? "amber" : "green"));
  const cells = el("span", "cells");
  const on = value === null ? 0 : Math.round(value / 100 * BATTERY_SEGMENTS);
  for (let i = 0; i < BATTERY_SEGMENTS; i++) cells.append(el("i", i < on ? "on" : ""));
  box.append(cells, el("span", "pct", value === null ? "?" : Math.round(value) + "%"));
  box.setAttribute("aria-label", value === null ? "battery unknown" : "battery " + Math.round(value) + "%");
  return box;
}
// The status column: connection dot, playing mark, and the seek badge ("S2" with the reported
// seek phase, or "no S2" for a connected headset without seek_v2).
/**
 * @param {string} id
 * @param {HeadsetView} h
 */
function joinButton(id, h) {
  const button = el("button", "join", "Join show");
  button.type = "button";
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      const r = await api.join(id);
      if (!r.ok) log("error", (h.label || id) + ": " + OlvFrame.detailOf(r, "Join show failed"));
    } catch (e) { log("error", (h.label || id) + ": Join show failed"); }
    button.disabled = false;
  });
  return button;
}
/** @param {HeadsetView} h */
function statusCell(h) {
  const status = el("td");
  const dot = el("span", "dot " + (h.connected ? "ok" : "bad"));
  dot.title = h.connected ? "connected" : "disconnected";
  status.append(dot);
  if (h.connected && h.status === "playing") status.append(el("span", "playing-mark", "▶"));
  if (Array.isArray(h.caps) && h.caps.includes("seek_v2")) status.append(el("span", "badge", "S2" + (h.seek_phase ? "·" + h.seek_phase : "")));
  else if (Array.isArray(h.caps) && h.connected) status.append(el("span", "badge no", "no S2"));
  return status;
}
// Rows are kept per headset and a row is rebuilt only when what it shows has changed, so a frame
// with a hundred reports touches only the rows whose battery, status or phase moved.
/** @type {Map<string, {row: HTMLTableRowElement, shown: string}>} */
const headsetRowCache = new Map();
/**
 * @param {string} id
 * @param {HeadsetView} h
 * @param {number} n
 */
function headsetRow(id, h, n) {
  const row = el("tr", h.connected ? "" : "offline");
  row.dataset.headset = id;
  const label = el("td", "label", h.label || id);
  label.title = id;
  // The headset's place in the running show, under its name (the status column is narrow).
  if (h.connected && h.show_part === "not_playing") label.append(el("span", "part bad", "not playing"));
  if (h.connected && h.show_part === "returning") label.append(el("span", "part", "returning"));
  if (h.connected && h.can_join) label.append(joinButton(id, h));
  const battery = el("td");
  battery.append(batteryCell(h.battery));
  row.append(el("td", "num", String(n).padStart(2, "0")), label, battery, el("td", "", h.language || "EN"),
             syncCell(h), statusCell(h));
  return row;
}
export function renderHeadsets() {
  const body = $("headsetRows");
  let n = 0;
  /** @type {HTMLTableRowElement|null} */
  let previous = null;
  for (const [id, h] of S.headsets) {
    n += 1;
    const shown = JSON.stringify([n, h.connected, h.status === "playing", h.caps, h.seek_phase, h.label || id,
                                  batteryLevel(h.battery), h.language || "EN",
                                  h.status === "playing" && h.sync_error_ms != null ? Math.round(Number(h.sync_error_ms)) : null,
                                  h.show_part || null, !!h.can_join]);
    let entry = headsetRowCache.get(id);
    if (!entry || entry.shown !== shown) {
      const row = headsetRow(id, h, n);
      if (entry) entry.row.replaceWith(row);
      entry = { row, shown };
      headsetRowCache.set(id, entry);
    }
    /** @type {ChildNode|null} */
    const expected = previous ? previous.nextSibling : body.firstChild;
    if (expected !== entry.row) body.insertBefore(entry.row, expected);
    previous = entry.row;
  }
  for (const [id, entry] of headsetRowCache) {
    if (!S.headsets.has(id)) { entry.row.remove(); headsetRowCache.delete(id); }
  }
  $("noHeadsets").hidden = n > 0;
}

// GET /headsets/status sets label, language, battery, status, connection and sync error of every
// headset it returns, each only when it carries a value.
export async function headsetPoll() {
  try {
    const askedAbout = [...S.headsets.keys()];
    const r = await api.getHeadsetsStatus();
    if (!r.ok || !r.body || typeof r.body.headsets !== "object") return;
    // The registry answers every headset it knows, connected or not: one it no longer knows has
    // moved to another id (it announced its own), and its old row goes.  Only headsets the page
    // knew before asking: one that connected meanwhile may be newer than the answer.
    for (const id of askedAbout) {
      if (!Object.hasOwn(r.body.headsets, id)) { S.headsets.delete(id); scheduleHeadsetRender(); }
    }
    for (const [id, rec] of Object.entries(r.body.headsets)) {
      const known = S.headsets.get(id);
      mergeHeadset(id, { label: rec.label, language: rec.language, battery: rec.battery, status: rec.status,
                         connected: typeof rec.connected === "boolean" ? rec.connected : undefined,
                         sync_error_ms: rec.sync_error_ms, show_part: rec.show_part, can_join: rec.can_join,
                         // Capabilities come from the status events; the poll only fills them in
                         // while the page has not heard them yet (a page opened mid-show).
                         caps: known && Array.isArray(known.caps) ? undefined : rec.caps });
    }
  } catch (e) { /* the server monitor shows an unreachable Studio */ }
}
