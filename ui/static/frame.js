// The page frame shared by the operator pages: header (logo, navigation with the current page
// marked), the fullscreen control, the Shut Down button, the service worker, and the helpers
// every page uses (elements, same-origin requests, toasts, dialogs).
//
//   import * as OlvFrame from "../frame.js";
//   OlvFrame.mountHeader(element, {current: "/studio", fullscreen: true, shutdown: true})
//
// The desktop window offers native functions on window.olvantaNative; a page in a plain browser
// falls back to the browser's own behaviour.
import { promptShutdown } from "./shutdown.js";

/**
 * A function of the desktop window's bridge; what it resolves to depends on the function.
 * @typedef {(...args: any[]) => Promise<any>} NativeFunction
 */

/**
 * @typedef {Object} HeaderOptions
 * @property {string} [current] path of the page to mark in the navigation (default: this page)
 * @property {boolean} [fullscreen] show the fullscreen control (default true)
 * @property {boolean} [shutdown] show the Shut Down button (default true)
 * @property {Node} [extra] put in front of the header's buttons
 */

/**
 * The answer of a same-origin request.  The body is the parsed JSON, or null when the answer has
 * none; a page says what it expects by casting it to the answer's type in contracts.js.
 * @typedef {Object} ApiResult
 * @property {boolean} ok
 * @property {number} status
 * @property {unknown} body
 * @property {Headers} headers
 */

/** @typedef {RequestInit & {json?: unknown, timeoutMs?: number}} ApiOptions */

/**
 * @typedef {Object} ModalOptions
 * @property {string} [title]
 * @property {string} [sub]
 * @property {string} [id] id of the dialog's outer element
 * @property {string} [className] classes added to the dialog's box
 * @property {boolean} [escape] false: Escape does not close the dialog
 * @property {() => void} [onClose]
 */

/**
 * @typedef {Object} ModalHandle
 * @property {HTMLDivElement} root
 * @property {HTMLDivElement} box
 * @property {HTMLHeadingElement} title
 * @property {HTMLDivElement} sub
 * @property {HTMLDivElement} body
 * @property {HTMLDivElement} actions
 * @property {() => void} close
 * @property {boolean} closed
 */

/**
 * @template T
 * @typedef {Object} AskButton
 * @property {string} text
 * @property {T} value
 * @property {boolean} [cancel] the value when the dialog is dismissed
 * @property {string} [className]
 * @property {string} [id]
 */

/**
 * @template T
 * @typedef {Object} AskOptions
 * @property {string} [title]
 * @property {string} [sub]
 * @property {string} [id]
 * @property {string} [className]
 * @property {string} [message]
 * @property {Node} [content]
 * @property {AskButton<T>[]} buttons
 */

const FULLSCREEN_KEY = "olvanta_desktop_fullscreen";
const NAV = [
  { href: "/studio", text: "Dashboard" },
  { href: "/library", text: "Media Library" },
];
const SETUP = [
  { href: "/cartridge", text: "Cartridge Setup" },
  { href: "/headsets", text: "Headset Setup" },
  { href: "/network", text: "Network Setup" },
];

/**
 * Reads (no value) or writes a session value; storage that is unavailable reads as empty.
 * @param {string} key
 * @param {string} [value]
 * @returns {string | null}
 */
export function session(key, value) {
  try {
    if (value === undefined) return sessionStorage.getItem(key);
    sessionStorage.setItem(key, value);
  } catch (e) {
    /* storage unavailable: treated as empty */
  }
  return null;
}

/**
 * The desktop window's native function of that name, or null in a plain browser.
 * @param {string} name
 * @returns {NativeFunction | null}
 */
export function nativeFunction(name) {
  const bridge = /** @type {{olvantaNative?: Record<string, unknown>}} */ (/** @type {unknown} */ (window))
    .olvantaNative;
  const fn = bridge ? bridge[name] : undefined;
  return bridge && typeof fn === "function" ? /** @type {NativeFunction} */ (fn.bind(bridge)) : null;
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {Partial<HTMLElementTagNameMap[K]>} [props]
 * @param {(Node | string)[]} [children]
 * @returns {HTMLElementTagNameMap[K]}
 */
function el(tag, props, children) {
  const n = document.createElement(tag);
  Object.assign(n, props || {});
  for (const child of children || []) n.append(child);
  return n;
}

// ---- fullscreen
/** @type {HTMLButtonElement | null} */
let fullscreenButton = null;
function desktopFullscreen() {
  return session(FULLSCREEN_KEY) === "true";
}
function browserFullscreen() {
  return !!document.fullscreenElement;
}
// Corner brackets pointing out (enter) or in (exit), drawn so no font has to carry them.
const ICON_PATHS = {
  enter: "M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5",
  exit: "M9 4v5H4M20 9h-5V4M15 20v-5h5M4 15h5v5",
};
/** @param {keyof typeof ICON_PATHS} kind */
function icon(kind) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "18");
  svg.setAttribute("height", "18");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", ICON_PATHS[kind]);
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "2");
  path.setAttribute("stroke-linecap", "round");
  svg.append(path);
  return svg;
}
/** @param {boolean} on */
function showFullscreen(on) {
  if (!fullscreenButton) return;
  fullscreenButton.replaceChildren(icon(on ? "exit" : "enter"));
  fullscreenButton.title = on ? "Exit fullscreen" : "Enter fullscreen";
  fullscreenButton.setAttribute("aria-label", fullscreenButton.title);
}

/** @returns {Promise<void>} */
export async function toggleFullscreen() {
  const native = nativeFunction("toggle_fullscreen");
  if (native) {
    const before = desktopFullscreen();
    session(FULLSCREEN_KEY, before ? "false" : "true");
    showFullscreen(!before);
    try {
      await native();
    } catch (e) {
      session(FULLSCREEN_KEY, before ? "true" : "false");
      showFullscreen(before);
    }
    return;
  }
  try {
    if (browserFullscreen()) await document.exitFullscreen();
    else await document.documentElement.requestFullscreen();
  } catch (e) {
    /* the browser refused: its change event never comes, the button stays */
  }
}
document.addEventListener("fullscreenchange", () => {
  if (!nativeFunction("toggle_fullscreen")) showFullscreen(browserFullscreen());
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && nativeFunction("toggle_fullscreen") && desktopFullscreen()) toggleFullscreen();
});

// ---- header
function logo() {
  const box = el("a", { className: "ov-logo", href: "/studio" });
  const img = el("img", { src: "/static/Olvanta_Logo_Dark.png", alt: "Olvanta" });
  img.addEventListener("error", () => box.replaceChildren(el("span", { className: "ov-logo-text", textContent: "Olvanta" })));
  box.append(img);
  return box;
}

/**
 * Fills host with the header: logo, navigation, and the page's buttons.
 * @param {HTMLElement} host
 * @param {HeaderOptions} [options]
 */
export function mountHeader(host, options) {
  /** @type {Required<Omit<HeaderOptions, "extra">> & HeaderOptions} */
  const opts = Object.assign({ current: location.pathname, fullscreen: true, shutdown: true }, options || {});
  const nav = el("nav", { className: "ov-nav" });
  for (const item of NAV) {
    const a = el("a", { href: item.href, textContent: item.text });
    if (item.href === opts.current) { a.classList.add("current"); a.setAttribute("aria-current", "page"); }
    nav.append(a);
  }
  const menu = el("div", { className: "ov-menu" });
  const menuButton = el("button", { type: "button", className: "ov-menu-button", textContent: "Setup ▾" });
  menuButton.setAttribute("aria-haspopup", "true");
  const list = el("div", { className: "ov-menu-list" });
  for (const item of SETUP) {
    const a = el("a", { href: item.href, textContent: item.text });
    if (item.href === opts.current) {
      a.classList.add("current");
      a.setAttribute("aria-current", "page");
      menuButton.classList.add("current");
    }
    list.append(a);
  }
  menuButton.addEventListener("click", (e) => { e.stopPropagation(); menu.classList.toggle("open"); });
  document.addEventListener("click", () => menu.classList.remove("open"));
  menu.append(menuButton, list);
  nav.append(menu);

  const actions = el("div", { className: "ov-header-actions" });
  if (opts.extra) actions.append(opts.extra);
  if (opts.fullscreen) {
    fullscreenButton = el("button", { type: "button", className: "ov-icon-button", id: "fullscreenBtn" });
    fullscreenButton.addEventListener("click", toggleFullscreen);
    showFullscreen(nativeFunction("toggle_fullscreen") ? desktopFullscreen() : browserFullscreen());
    actions.append(fullscreenButton);
  }
  if (opts.shutdown) {
    const off = el("button", { type: "button", className: "danger", id: "shutdownBtn", textContent: "Shut Down" });
    off.addEventListener("click", () => promptShutdown());
    actions.append(off);
  }
  host.classList.add("ov-header");
  host.replaceChildren(logo(), nav, actions);
}

export function registerServiceWorker() {
  if (!("serviceWorker" in navigator)) return;
  navigator.serviceWorker.register("/sw.js").catch(() => {});
}

// ---- helpers the pages share
/**
 * An element with a class and a text; outside text always goes in as text, never as markup.
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {string | null} [className]
 * @param {unknown} [text]
 * @returns {HTMLElementTagNameMap[K]}
 */
export function node(tag, className, text) {
  const n = document.createElement(tag);
  if (className) n.className = className;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

/**
 * The visible label of a form field, tied to it so that a screen reader names the field and a tap
 * on the label reaches it.
 * @param {HTMLElement} field an element with an id
 * @param {string} text
 * @returns {HTMLLabelElement}
 */
export function labelFor(field, text) {
  const label = node("label", null, text);
  label.htmlFor = field.id;
  return label;
}

/**
 * A same-origin JSON request; a network failure, or no answer within `timeoutMs`, throws.
 * @param {string} path
 * @param {ApiOptions} [options] `json` is sent as the JSON body (POST unless a method is given);
 *   `timeoutMs` abandons a request the Studio does not answer in time
 * @returns {Promise<ApiResult>}
 */
export async function api(path, options) {
  /** @type {ApiOptions} */
  const init = Object.assign({}, options || {});
  const timeoutMs = init.timeoutMs;
  delete init.timeoutMs;
  if (init.json !== undefined) {
    init.method = init.method || "POST";
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(init.json);
    delete init.json;
  }
  const controller = timeoutMs ? new AbortController() : null;
  const timer = controller ? setTimeout(() => controller.abort(), timeoutMs) : 0;
  if (controller) init.signal = controller.signal;
  try {
    const response = await fetch(path, init);
    /** @type {unknown} */
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    return { ok: response.ok, status: response.status, body, headers: response.headers };
  } finally {
    if (timer) clearTimeout(timer);
  }
}

/** @typedef {import("./contracts.js").ErrorAnswer} ErrorAnswer */

/**
 * The message of an error answer: a text detail, an object's message, the request-model
 * validation list, or the fallback.
 * @param {{status?: number, body?: unknown} | null | undefined} result
 * @param {string} [fallback]
 * @returns {string}
 */
export function detailOf(result, fallback) {
  const body = /** @type {ErrorAnswer | null | undefined} */ (result && result.body);
  const d = body && typeof body === "object" ? body.detail : undefined;
  if (typeof d === "string" && d) return d;
  if (Array.isArray(d) && d.length) return d.map((e) => (e && e.msg) || String(e)).join("; ");
  if (d && typeof d === "object" && !Array.isArray(d)) return d.message || JSON.stringify(d);
  return fallback !== undefined ? fallback : "HTTP " + (result ? result.status : "?");
}

// Short messages at the bottom of the page; kind is "error", "success" or neutral.
/** @type {HTMLDivElement | null} */
let toastBox = null;
/**
 * @param {unknown} text
 * @param {string | null} [kind] "error", "success" or neutral
 * @param {number} [ms]
 * @returns {HTMLDivElement}
 */
export function toast(text, kind, ms) {
  if (!toastBox || !toastBox.isConnected) {
    toastBox = node("div", "ov-toasts");
    toastBox.setAttribute("role", "status");
    toastBox.setAttribute("aria-live", "polite");
    document.body.append(toastBox);
  }
  const item = node("div", "ov-toast" + (kind ? " " + kind : ""), text);
  toastBox.append(item);
  while (toastBox.children.length > 3 && toastBox.firstElementChild) toastBox.firstElementChild.remove();
  setTimeout(() => item.remove(), ms || 2800);
  return item;
}

let modalCount = 0;
/**
 * A modal dialog: title, optional subtitle, a body the caller fills and a row of buttons.
 * Escape and onClose go through close().
 * @param {ModalOptions} [opts]
 * @returns {ModalHandle}
 */
export function modal(opts) {
  const o = opts || {};
  const root = node("div", "ov-modal");
  const box = node("div", "box" + (o.className ? " " + o.className : ""));
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  const title = node("h2", null, o.title || "");
  // The heading names the dialog for a screen reader.
  title.id = "ov-modal-title-" + ++modalCount;
  box.setAttribute("aria-labelledby", title.id);
  const sub = node("div", "sub", o.sub || "");
  sub.hidden = !o.sub;
  const body = node("div", "body");
  const actions = node("div", "actions");
  box.append(title, sub, body, actions);
  root.append(box);
  if (o.id) root.id = o.id;
  let closed = false;
  /** @param {KeyboardEvent} e */
  const onKey = (e) => { if (e.key === "Escape" && o.escape !== false) close(); };
  function close() {
    if (closed) return;
    closed = true;
    document.removeEventListener("keydown", onKey);
    root.remove();
    if (o.onClose) o.onClose();
  }
  document.addEventListener("keydown", onKey);
  document.body.append(root);
  return { root, box, title, sub, body, actions, close, get closed() { return closed; } };
}

/**
 * A question answered by one of its buttons: resolves the chosen value, or the value of the
 * button marked cancel (null without one) when the dialog is dismissed.
 * @template T
 * @param {AskOptions<T>} opts
 * @returns {Promise<T | null>}
 */
export function ask(opts) {
  return new Promise((resolve) => {
    /** @type {{value: T} | null} */
    let answer = null;
    const cancelButton = opts.buttons.find((b) => b.cancel);
    const cancelValue = cancelButton ? cancelButton.value ?? null : null;
    const m = modal({ title: opts.title, sub: opts.sub, id: opts.id, className: opts.className,
      onClose: () => resolve(answer === null || answer.value === null ? cancelValue : answer.value) });
    if (opts.message) m.body.append(node("p", null, opts.message));
    if (opts.content) m.body.append(opts.content);
    if (!opts.message && !opts.content) m.body.hidden = true;
    for (const b of opts.buttons) {
      const button = node("button", b.className || "", b.text);
      button.type = "button";
      if (b.id) button.id = b.id;
      button.addEventListener("click", () => { answer = { value: b.value }; m.close(); });
      m.actions.append(button);
    }
  });
}
