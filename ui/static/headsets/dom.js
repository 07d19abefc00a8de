// Small element helpers of the page: lookup by id, text and tooltip set only when they change,
// and the page's toasts (2.6 s).
import * as OlvFrame from "../frame.js";

/**
 * An element of the page's own markup, which is always there.
 * @param {string} id
 * @returns {HTMLElement}
 */
export const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

/**
 * @param {HTMLElement} elm
 * @param {unknown} text
 */
export function setText(elm, text) { const t = String(text); if (elm.textContent !== t) elm.textContent = t; }

/**
 * @param {HTMLElement} elm
 * @param {string} text
 */
export function setTitle(elm, text) { if (elm.title !== text) elm.title = text; }

/**
 * @param {unknown} text
 * @param {string} [kind] "error", "success" or neutral
 */
export const toast = (text, kind) => OlvFrame.toast(text, kind, 2600);

/**
 * A button of a dialog or list.
 * @param {string|null} className
 * @param {string} text
 * @returns {HTMLButtonElement}
 */
export function button(className, text) {
  const b = OlvFrame.node("button", className, text);
  b.type = "button";
  return b;
}
