// Collapsible panels: every element with data-collapse is a panel header whose body is the
// element named by data-collapse-target, else its next sibling.  The state of each panel is kept
// in the session storage of the window, per page path and panel key.
(function () {
  "use strict";
  if (window.ovCollapse) return;

  const PREFIX = "olvanta_collapse:";
  const INTERACTIVE = "button, a, input, select, label, textarea";

  function storageKey(key) {
    return PREFIX + location.pathname + ":" + key;
  }
  function readState(key) {
    try {
      return sessionStorage.getItem(storageKey(key));
    } catch (e) {
      return null;
    }
  }
  function writeState(key, collapsed) {
    try {
      sessionStorage.setItem(storageKey(key), collapsed ? "1" : "0");
    } catch (e) {
      /* storage unavailable: the panel still works for this page */
    }
  }

  function bodyOf(header) {
    const id = header.getAttribute("data-collapse-target");
    if (id) return document.getElementById(id);
    return header.nextElementSibling;
  }

  function isCollapsed(header) {
    return header.classList.contains("collapsed");
  }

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

  function toggle(header) {
    setCollapsed(header, !isCollapsed(header), true);
  }

  // The recorded states, applied without recording them again.
  function apply(root) {
    (root || document).querySelectorAll("[data-collapse]").forEach((header) => {
      const state = readState(header.getAttribute("data-collapse"));
      if (state === "1") setCollapsed(header, true, false);
      else if (state === "0") setCollapsed(header, false, false);
    });
  }

  function init(root) {
    (root || document).querySelectorAll("[data-collapse]").forEach((header) => {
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
        const inner = e.target.closest(INTERACTIVE);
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

  window.ovCollapse = { init, toggle, isCollapsed, apply, PREFIX, prefix: PREFIX };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => init());
  else init();
})();
