// Shutdown confirmation shared by every page: promptShutdown, closeShutdownConfirm,
// confirmShutdown.  The desktop window's close button runs `promptShutdown()` in the page, so the
// three are also on window.  A page with unsaved work hooks in with setLeaveGuard.

const STYLE_ID = "olv-shutdown-style";
const OVERLAY_ID = "olv-shutdown-overlay";
const CSS = `
#${OVERLAY_ID} { position: fixed; inset: 0; z-index: 10000; display: flex; align-items: center;
  justify-content: center; background: rgba(0, 0, 0, 0.6); }
#${OVERLAY_ID} .olv-sd-box { min-width: 320px; max-width: 90vw; padding: 22px 24px; border-radius: 10px;
  background: var(--panel, #161c30); color: var(--text, #e8ecf4);
  border: 1px solid var(--border, #2a3350); box-shadow: 0 10px 40px rgba(0, 0, 0, 0.5);
  font-family: var(--font, system-ui, "DejaVu Sans", sans-serif); }
#${OVERLAY_ID} h2 { margin: 0 0 18px; font-size: 18px; }
#${OVERLAY_ID} .olv-sd-actions { display: flex; gap: 10px; justify-content: flex-end; }
#${OVERLAY_ID} button { min-height: 40px; min-width: 40px; padding: 8px 16px; border-radius: 6px; cursor: pointer; font: inherit;
  border: 1px solid var(--border, #2a3350); background: var(--panel-2, #1e2640); color: inherit; }
#${OVERLAY_ID} button.olv-sd-go { background: #bf3b3b; border-color: #bf3b3b; color: #fff; }
.olv-sd-error { position: fixed; left: 50%; bottom: 24px; transform: translateX(-50%); z-index: 10001;
  padding: 10px 16px; border-radius: 8px; background: #bf3b3b; color: #fff;
  font-family: var(--font, system-ui, "DejaVu Sans", sans-serif); box-shadow: 0 6px 24px rgba(0,0,0,.4); }
.olv-sd-final { position: fixed; inset: 0; display: flex; align-items: center; justify-content: center;
  background: var(--bg, #0d1120); color: var(--text, #e8ecf4); font-size: 20px;
  font-family: var(--font, system-ui, "DejaVu Sans", sans-serif); text-align: center; padding: 24px; }
`;

/**
 * Called before the confirmation opens, with the function that opens it.  Returning true means
 * the guard took over (for example to ask about unsaved changes) and calls `proceed` itself.
 * @typedef {(proceed: () => void) => boolean} LeaveGuard
 */

/** @type {LeaveGuard | null} */
let leaveGuard = null;

/**
 * Installs (or, with null, removes) the page's guard for unsaved work.
 * @param {LeaveGuard | null} fn
 */
export function setLeaveGuard(fn) {
  leaveGuard = fn;
}

function injectStyle() {
  if (document.getElementById(STYLE_ID)) return;
  const style = document.createElement("style");
  style.id = STYLE_ID;
  style.textContent = CSS;
  (document.head || document.documentElement).appendChild(style);
}

export function closeShutdownConfirm() {
  const overlay = document.getElementById(OVERLAY_ID);
  if (overlay) overlay.remove();
}

/** @param {string} text */
function showError(text) {
  document.querySelectorAll(".olv-sd-error").forEach((el) => el.remove());
  const box = document.createElement("div");
  box.className = "olv-sd-error";
  box.setAttribute("role", "alert");
  box.textContent = text;
  document.body.appendChild(box);
  setTimeout(() => box.remove(), 8000);
}

function showShuttingDown() {
  const final = document.createElement("div");
  final.className = "olv-sd-final";
  final.textContent = "Collecting headset logs, then shutting down…";
  document.body.replaceChildren(final);
}

/**
 * The page is replaced only once the Studio took the request, or when nothing answers at all
 * (the process may already be ending).  A Studio that answers with an error keeps running, so
 * the page stays and shows why.
 * @returns {Promise<void>}
 */
export async function confirmShutdown() {
  closeShutdownConfirm();
  let response;
  try {
    response = await fetch("/shutdown", { method: "POST" });
  } catch (e) {
    showShuttingDown();
    return;
  }
  if (response.ok) {
    showShuttingDown();
    return;
  }
  let detail = "";
  try {
    const body = /** @type {import("./contracts.js").ErrorAnswer | null} */ (await response.json());
    if (body && typeof body.detail === "string") detail = body.detail;
    else if (body && body.detail !== undefined) detail = JSON.stringify(body.detail);
  } catch (e) {
    /* a body that is not JSON: the status says enough */
  }
  showError("Could not shut down (" + response.status + ")" + (detail ? ": " + detail : ""));
}

export function promptShutdown() {
  if (document.getElementById(OVERLAY_ID)) return;
  if (leaveGuard && leaveGuard(promptShutdown) === true) return;
  injectStyle();
  const overlay = document.createElement("div");
  overlay.id = OVERLAY_ID;
  overlay.setAttribute("role", "dialog");
  overlay.setAttribute("aria-modal", "true");
  const box = document.createElement("div");
  box.className = "olv-sd-box";
  const title = document.createElement("h2");
  title.id = OVERLAY_ID + "-title";
  title.textContent = "Shut down Olvanta Studio?";
  overlay.setAttribute("aria-labelledby", title.id);
  const actions = document.createElement("div");
  actions.className = "olv-sd-actions";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.textContent = "Cancel";
  cancel.addEventListener("click", closeShutdownConfirm);
  const go = document.createElement("button");
  go.type = "button";
  go.className = "olv-sd-go";
  go.textContent = "Shut down";
  go.addEventListener("click", confirmShutdown);
  actions.append(cancel, go);
  box.append(title, actions);
  overlay.appendChild(box);
  overlay.addEventListener("keydown", (e) => { if (e.key === "Escape") closeShutdownConfirm(); });
  document.body.appendChild(overlay);
  cancel.focus();
}

injectStyle();
// The desktop window's close button and the page tests call these by name.
Object.assign(window, { promptShutdown, closeShutdownConfirm, confirmShutdown });
