// The update indicator in the header: a dot while an update is available; its menu offers
// "Update Olvanta", which downloads, verifies and starts the installer.
import * as api from "./api.js";
import { el } from "./dom.js";
import { S } from "./state.js";
import { log } from "./view_log.js";

/** The indicator's box, put into the header by the page frame. */
export const updateBox = document.createElement("div");
updateBox.className = "update";
updateBox.hidden = true;

/** Whether the outcome of an installation an earlier Studio handed over was already logged. */
let lastInstallTold = false;

export async function updatePoll() {
  try {
    const r = await api.getUpdateStatus();
    // No update service in this build answers 404: no update.
    S.update = r.ok && r.body && r.body.available ? r.body : null;
    if (r.ok && r.body) tellLastInstall(r.body);
  } catch (e) { S.update = null; }
  renderUpdate();
}
/**
 * An installation that did not happen is said once, with its reason, after the Studio that asked
 * for it came back (or stayed).
 * @param {import("../contracts.js").UpdateStatus} status
 */
function tellLastInstall(status) {
  const last = status.last_install;
  if (lastInstallTold || !last) return;
  lastInstallTold = true;
  if (!last.installed)
    log("error", "Update to " + last.version + " was not installed: " + (last.reason || "no reason given"));
}
function renderUpdate() {
  updateBox.replaceChildren();
  updateBox.hidden = !S.update;
  if (!S.update) return;
  const dot = el("button", "update-dot");
  dot.type = "button";
  dot.title = "Update available";
  dot.setAttribute("aria-label", "Update available");
  const menu = el("div", "update-menu");
  const action = el("button", "primary", "Update Olvanta");
  action.type = "button";
  action.addEventListener("click", installUpdate);
  menu.append(el("p", "", "Update available"), el("p", "muted", "Version " + (S.update.latest_version || "")), action);
  dot.addEventListener("click", (e) => { e.stopPropagation(); updateBox.classList.toggle("open"); });
  updateBox.append(dot, menu);
}
/** @param {MouseEvent} e */
async function installUpdate(e) {
  const button = /** @type {HTMLButtonElement} */ (e.currentTarget);
  button.disabled = true;
  button.textContent = "Downloading and verifying…";
  try {
    const r = await api.installUpdate();
    if (!r.ok || (r.body && r.body.ok === false)) throw r;
    const final = el("div", "olv-sd-final", "Installing update…");
    document.body.replaceChildren(final);
  } catch (err) {
    // A show is never ended by an update: the operator stops the program first.
    const message = messageOf(err);
    if (refusalOf(err) === "program_running")
      log("error", "The update can be installed once the program has stopped.");
    else if (message)
      log("error", "Update not installed: " + message);
    else
      log("error", "Could not install the update — please try again later.");
    button.disabled = false;
    button.textContent = "Update Olvanta";
  }
}
/**
 * Why an install was refused (the answer's `error`), or null for a failure without an answer.
 * @param {unknown} failure
 * @returns {string|null}
 */
function refusalOf(failure) {
  if (!failure || typeof failure !== "object" || !("body" in failure)) return null;
  const body = failure.body;
  return body && typeof body === "object" && "error" in body && typeof body.error === "string" ? body.error : null;
}

/**
 * The reason an install answer gives for the operator ("authorisation cancelled", …), or null.
 * @param {unknown} failure
 * @returns {string|null}
 */
function messageOf(failure) {
  if (!failure || typeof failure !== "object" || !("body" in failure)) return null;
  const body = failure.body;
  return body && typeof body === "object" && "message" in body && typeof body.message === "string" && body.message
    ? body.message : null;
}

export function wireUpdate() {
  document.addEventListener("click", () => updateBox.classList.remove("open"));
}
