// The page's display rules: sizes, rates, durations, ages, counts and the battery gauge.
import { node } from "../frame.js";

/**
 * @param {number|null|undefined} n
 * @returns {string}
 */
export function fmtBytes(n) {
  if (n === null || n === undefined || !isFinite(n)) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n), i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  if (i === 0) return Math.round(v) + " B";
  return (v < 100 ? v.toFixed(1) : String(Math.round(v))) + " " + units[i];
}

/**
 * @param {number|null|undefined} bps
 * @returns {string}
 */
export function fmtRate(bps) {
  if (!bps) return "—";
  const m = bps / 1048576;
  return (m >= 10 ? String(Math.round(m)) : m.toFixed(1)) + " MB/s";
}

/**
 * @param {number|null|undefined} s seconds
 * @returns {string}
 */
export function fmtDuration(s) {
  if (s === null || s === undefined || !isFinite(s)) return "—";
  const t = Math.max(0, Math.floor(s));
  if (t < 60) return t + "s";
  if (t < 3600) return Math.floor(t / 60) + "m " + String(t % 60).padStart(2, "0") + "s";
  return Math.floor(t / 3600) + "h " + String(Math.floor((t % 3600) / 60)).padStart(2, "0") + "m";
}

/**
 * @param {number|null|undefined} at epoch seconds
 * @returns {string}
 */
export function fmtAge(at) {
  if (!at) return "never";
  const d = Math.max(0, Date.now() / 1000 - at);
  if (d < 60) return Math.floor(d) + "s ago";
  if (d < 3600) return Math.floor(d / 60) + " min ago";
  return (d / 3600).toFixed(1) + " h ago";
}

/**
 * "1 headset", "2 headsets".
 * @param {number} n
 * @param {string} one
 * @param {string} [many]
 * @returns {string}
 */
export function plural(n, one, many) { return n + " " + (n === 1 ? one : (many || one + "s")); }

/**
 * @param {unknown} value as reported
 * @param {boolean|null|undefined} charging
 * @returns {HTMLSpanElement}
 */
export function batteryView(value, charging) {
  const box = node("span", "battery");
  fillBattery(box, value, charging);
  return box;
}

/**
 * Redraws the gauge only when the rounded value or the charging flag changed.
 * @param {HTMLElement} box
 * @param {unknown} value as reported
 * @param {boolean|null|undefined} charging
 */
export function fillBattery(box, value, charging) {
  const known = typeof value === "number" && isFinite(value);
  const key = known ? Math.round(value) + "/" + (charging === true) : "none";
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  if (!known) { box.className = "battery"; box.replaceChildren(node("span", "pct", "—")); return; }
  const pct = Math.max(0, Math.min(100, Math.round(value)));
  box.className = "battery" + (pct <= 20 ? " warn" : "");
  const outline = node("span", "outline");
  const fill = node("i");
  fill.style.width = (100 * Math.round(15 * pct / 100) / 15) + "%";
  outline.append(fill);
  const colour = pct <= 15 ? "red" : pct <= 35 ? "amber" : "green";
  box.replaceChildren(outline, node("span", "pct " + colour, pct + "%"));
  if (charging === true) box.append(node("span", "bolt", "⚡"));
}
