// Collapsible panels: every element with data-collapse is a panel header whose body is the
// element named by data-collapse-target, else its next sibling.  The state of each panel is kept
// in the session storage of the window, per page path and panel key.
//
// The panels of the page's markup are set up once the page's own modules have run; panels added
// later are set up by calling init() again.

export const PREFIX = "olvanta_collapse:";
export const prefix = PREFIX;
const INTERACTIVE = "button, a, input, select, label, textarea";

/** @param {string | null} key */
function storageKey(key) {
  return PREFIX + location.pathname + ":" + key;
}
/** @param {string | null} key */
function readState(key) {
  try {
    return sessionStorage.getItem(storageKey(key));
  } catch (e) {
    return null;
  }
}
/**
 * @param {string | null} key
 * @param {boolean} collapsed
 */
function writeState(key, collapsed) {
  try {
    sessionStorage.setItem(storageKey(key), collapsed ? "1" : "0");
  } catch (e) {
    /* storage unavailable: the panel still works for this page */
  }
}

/**
 * @param {Element} header
 * @returns {HTMLElement | null}
 */
function bodyOf(header) {
  const id = header.getAttribute("data-collapse-target");
  if (id) return document.getElementById(id);
  return /** @type {HTMLElement | null} */ (header.nextElementSibling);
}

/**
 * @param {Element} header
 * @returns {boolean}
 */
export function isCollapsed(header) {
  return header.classList.contains("collapsed");
}

/**
 * @param {Element} header
 * @param {boolean} collapsed
 * @param {boolean} record
 */
function setCollapsed(header, collapsed, record) {
  const body = bodyOf(header);
  if (!body) return;
  header.classList.toggle("collapsed", collapsed);
  header.setAttribute("aria-expanded", collapsed ? "false" : "true");
  body.classList.toggle("ov-collapsed", collapsed);
  if (collapsed) {
    body.hidden = true;
    body.style.display = "none";
  } else {
    body.hidden = false;
    body.style.display = "";
  }
  if (record) writeState(header.getAttribute("data-collapse"), collapsed);
}

/** @param {Element} header */
export function toggle(header) {
  setCollapsed(header, !isCollapsed(header), true);
}

/**
 * The recorded states, applied without recording them again.
 * @param {ParentNode} [root]
 */
export function apply(root) {
  (root || document).querySelectorAll("[data-collapse]").forEach((header) => {
    const state = readState(header.getAttribute("data-collapse"));
    if (state === "1") setCollapsed(header, true, false);
    else if (state === "0") setCollapsed(header, false, false);
  });
}

/**
 * Sets up every panel header under root (the whole page by default) that is not set up yet.
 * @param {ParentNode} [root]
 */
export function init(root) {
  (root || document).querySelectorAll("[data-collapse]").forEach((element) => {
    const header = /** @type {HTMLElement} */ (element);
    if (header.dataset.ovCollapseReady) return;
    const body = bodyOf(header);
    if (!body) return;
    header.dataset.ovCollapseReady = "1";
    if (!header.querySelector(".ov-collapse-icon")) {
      const icon = document.createElement("span");
      icon.className = "ov-collapse-icon";
      icon.setAttribute("aria-hidden", "true");
      icon.textContent = "▼";
      header.insertBefore(icon, header.firstChild);
    }
    if (!body.id) body.id = "ov-collapse-body-" + header.getAttribute("data-collapse");
    header.setAttribute("role", "button");
    header.setAttribute("tabindex", "0");
    header.setAttribute("aria-controls", body.id);
    header.setAttribute("aria-expanded", "true");
    if (!header.title) header.title = "Collapse / expand";
    header.style.cursor = "pointer";
    header.addEventListener("click", (e) => {
      if (header.hasAttribute("data-collapse-manual")) return;
      const target = /** @type {Element} */ (e.target);
      const inner = target.closest(INTERACTIVE);
      if (inner && inner !== header && header.contains(inner)) return;
      toggle(header);
    });
    header.addEventListener("keydown", (e) => {
      if (e.target !== header) return;
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        toggle(header);
      }
    });
  });
  apply(root);
}

const style = document.createElement("style");
style.textContent =
  ".ov-collapse-icon{display:inline-block;margin-right:6px;font-size:.75em;transition:transform .15s}" +
  "[data-collapse].collapsed .ov-collapse-icon{transform:rotate(-90deg)}";
(document.head || document.documentElement).appendChild(style);

// After the importing modules have run their first synchronous part, as a classic script at the
// end of the page did at DOMContentLoaded.
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => init());
else queueMicrotask(() => init());
