// The page frame shared by the operator pages: header (logo, navigation with the current page
// marked), the fullscreen control, the Shut Down button and the service worker.
//
//   OlvFrame.mountHeader(element, {current: "/studio", fullscreen: true, shutdown: true})
//
// The desktop window offers native functions on window.olvantaNative; a page in a plain browser
// falls back to the browser's own behaviour.
(function () {
  "use strict";
  if (window.OlvFrame) return;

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

  function session(key, value) {
    try {
      if (value === undefined) return sessionStorage.getItem(key);
      sessionStorage.setItem(key, value);
    } catch (e) {
      /* storage unavailable: treated as empty */
    }
    return null;
  }

  function nativeFunction(name) {
    const bridge = window.olvantaNative;
    return bridge && typeof bridge[name] === "function" ? bridge[name].bind(bridge) : null;
  }

  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const child of children || []) node.append(child);
    return node;
  }

  // ---- fullscreen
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
  function showFullscreen(on) {
    if (!fullscreenButton) return;
    fullscreenButton.replaceChildren(icon(on ? "exit" : "enter"));
    fullscreenButton.title = on ? "Exit fullscreen" : "Enter fullscreen";
    fullscreenButton.setAttribute("aria-label", fullscreenButton.title);
  }
  async function toggleFullscreen() {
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

  function mountHeader(host, options) {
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
      off.addEventListener("click", () => window.promptShutdown && window.promptShutdown());
      actions.append(off);
    }
    host.classList.add("ov-header");
    host.replaceChildren(logo(), nav, actions);
  }

  function registerServiceWorker() {
    if (!("serviceWorker" in navigator)) return;
    navigator.serviceWorker.register("/sw.js").catch(() => {});
  }

  // ---- helpers the pages share
  // An element with a class and a text; outside text always goes in as text, never as markup.
  function node(tag, className, text) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }

  // A same-origin JSON request: {ok, status, body}; a network failure throws.
  async function api(path, options) {
    const init = Object.assign({}, options || {});
    if (init.json !== undefined) {
      init.method = init.method || "POST";
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(init.json);
      delete init.json;
    }
    const response = await fetch(path, init);
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    return { ok: response.ok, status: response.status, body, headers: response.headers };
  }

  // The message of an error answer: a text detail, an object's message, the request-model
  // validation list, or the fallback.
  function detailOf(result, fallback) {
    const d = result && result.body && result.body.detail;
    if (typeof d === "string" && d) return d;
    if (Array.isArray(d) && d.length) return d.map((e) => (e && e.msg) || String(e)).join("; ");
    if (d && typeof d === "object") return d.message || JSON.stringify(d);
    return fallback !== undefined ? fallback : "HTTP " + (result ? result.status : "?");
  }

  // Short messages at the bottom of the page; kind is "error", "success" or neutral.
  let toastBox = null;
  function toast(text, kind, ms) {
    if (!toastBox || !toastBox.isConnected) {
      toastBox = node("div", "ov-toasts");
      toastBox.setAttribute("role", "status");
      toastBox.setAttribute("aria-live", "polite");
      document.body.append(toastBox);
    }
    const item = node("div", "ov-toast" + (kind ? " " + kind : ""), text);
    toastBox.append(item);
    while (toastBox.children.length > 3) toastBox.firstElementChild.remove();
    setTimeout(() => item.remove(), ms || 2800);
    return item;
  }

  // A modal dialog: title, optional subtitle, a body the caller fills and a row of buttons.
  // Returns {root, title, sub, body, actions, close}; Escape and onClose go through close().
  function modal(opts) {
    const o = opts || {};
    const root = node("div", "ov-modal");
    const box = node("div", "box" + (o.className ? " " + o.className : ""));
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    const title = node("h2", null, o.title || "");
    const sub = node("div", "sub", o.sub || "");
    sub.hidden = !o.sub;
    const body = node("div", "body");
    const actions = node("div", "actions");
    box.append(title, sub, body, actions);
    root.append(box);
    if (o.id) root.id = o.id;
    let closed = false;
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

  // A question answered by one of its buttons: resolves the chosen value, or the value of the
  // button marked cancel when the dialog is dismissed.
  function ask(opts) {
    return new Promise((resolve) => {
      let answer = null;
      const cancelValue = (opts.buttons.find((b) => b.cancel) || {}).value ?? null;
      const m = modal({ title: opts.title, sub: opts.sub, id: opts.id, className: opts.className,
        onClose: () => resolve(answer === null ? cancelValue : answer) });
      if (opts.message) m.body.append(node("p", null, opts.message));
      if (opts.content) m.body.append(opts.content);
      if (!opts.message && !opts.content) m.body.hidden = true;
      for (const b of opts.buttons) {
        const button = node("button", b.className || "", b.text);
        button.type = "button";
        if (b.id) button.id = b.id;
        button.addEventListener("click", () => { answer = b.value; m.close(); });
        m.actions.append(button);
      }
    });
  }

  window.OlvFrame = { mountHeader, toggleFullscreen, registerServiceWorker, nativeFunction, session,
    node, api, detailOf, toast, modal, ask };
})();
