// Element look-ups for the Studio page's modules, and the frame's element and storage helpers.
import * as OlvFrame from "../frame.js";

/**
 * The page's element with this id; the markup always has it.
 * @param {string} id
 * @returns {HTMLElement}
 */
export function $(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error("The Studio page has no element #" + id);
  return node;
}

/**
 * @template {HTMLElement} T
 * @param {string} id
 * @param {{new (): T, prototype: T}} kind
 * @returns {T}
 */
function typed(id, kind) {
  const node = $(id);
  if (!(node instanceof kind)) throw new Error("#" + id + " is not a " + kind.name);
  return node;
}
/** @param {string} id */
export const $button = (id) => typed(id, HTMLButtonElement);
/** @param {string} id */
export const $select = (id) => typed(id, HTMLSelectElement);
/** @param {string} id */
export const $input = (id) => typed(id, HTMLInputElement);
/** @param {string} id */
export const $video = (id) => typed(id, HTMLVideoElement);
/** @param {string} id */
export const $link = (id) => typed(id, HTMLAnchorElement);

// An element with a class and a text; outside text always goes in as text.
export const el = OlvFrame.node;
export const session = OlvFrame.session;
