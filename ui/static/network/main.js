// The venue's network profile: filled from the Studio on every load and saved whole.
import "../collapse.js";
import * as OlvFrame from "../frame.js";
import { readProfile, saveProfile } from "./api.js";

/** @typedef {import("../contracts.js").NetworkProfile} NetworkProfile */

/** @param {string} id */
function byId(id) {
  const found = document.getElementById(id);
  if (!found) throw new Error("the page has no element #" + id);
  return found;
}
/** @param {string} id */
const field = (id) => /** @type {HTMLInputElement} */ (byId(id));

function showWifi() { byId("wifiFields").hidden = !field("useLock").checked; }
/**
 * @param {string} text
 * @param {"ok" | "error"} [kind]
 */
function status(text, kind) {
  byId("status").textContent = text;
  byId("status").className = kind || "";
}

// Save stays off until the stored profile has been read: saving over a profile the page could
// not read would write blanks over the venue's Wi-Fi name and password.
async function load() {
  const saveButton = /** @type {HTMLButtonElement} */ (byId("save"));
  saveButton.disabled = true;
  try {
    const p = await readProfile();
    if (!p) throw new Error("refused");
    field("friendlyName").value = p.friendly_name ?? "";
    field("ssid").value = p.target_ssid ?? "";
    field("password").value = p.target_password ?? "";
    field("useLock").checked = p.use_network_lock === true;
    saveButton.disabled = false;
    status("");
  } catch (e) {
    status("Could not read the network profile from the Studio — saving is off. Reload the page to try again.", "error");
  } finally {
    showWifi();
  }
}

async function save() {
  /** @type {NetworkProfile} */
  const profile = {
    friendly_name: field("friendlyName").value,
    target_ssid: field("ssid").value,
    target_password: field("password").value,
    use_network_lock: field("useLock").checked,
  };
  if (profile.use_network_lock && (!profile.target_ssid || !profile.target_password)) {
    status("SSID and password are required when using the offline network lock.", "error");
    return;
  }
  /** @type {string | null} */
  let refusal;
  try {
    refusal = await saveProfile(profile);
  } catch (e) {
    status("Network error saving profile.", "error");
    return;
  }
  if (refusal === null) status("Saved.", "ok");
  else status("Error: " + refusal, "error");
}

field("useLock").addEventListener("change", showWifi);
byId("showPassword").addEventListener("click", () => {
  const hidden = field("password").type === "password";
  field("password").type = hidden ? "text" : "password";
  byId("showPassword").textContent = hidden ? "Hide" : "Show";
});
byId("save").addEventListener("click", save);

OlvFrame.mountHeader(byId("header"), { current: "/network" });
OlvFrame.registerServiceWorker();
load();
