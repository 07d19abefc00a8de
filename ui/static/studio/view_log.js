// The events log: newest entry first, at most 80, each with an icon by kind and the local time.
import { $, el } from "./dom.js";

const LOG_LIMIT = 80;
const ICONS = { scent: "✿", play: "▶", stop: "⏹", headset: "◉", info: "ℹ", warning: "⚠", error: "✖" };
/** @typedef {keyof typeof ICONS} LogKind */

/**
 * @param {LogKind} kind
 * @param {string} text
 */
export function log(kind, text) {
  const list = $("eventLog");
  const item = el("li", kind);
  const now = new Date();
  item.append(el("span", "icon", ICONS[kind] || ICONS.info),
              el("span", "time", String(now.getHours()).padStart(2, "0") + ":" + String(now.getMinutes()).padStart(2, "0")),
              el("span", "text", text));
  list.prepend(item);
  while (list.children.length > LOG_LIMIT) list.lastElementChild?.remove();
}
