// The twelve channels of the scent cartridge: load the Studio's layout and scent names, edit a
// copy, and make a layout active by saving or loading a profile.
import "../collapse.js";
import * as OlvFrame from "../frame.js";
import { activate, readCatalog, readConfig, readProfile, readProfiles, refusalText, saveProfile } from "./api.js";
import { scentNames } from "../scent_catalog.js";
import { C } from "./state.js";
import { byId, collect, el, render, setStatus, toast } from "./view.js";

/** @typedef {import("./api.js").CartridgeProfile} CartridgeProfile */

const profileSelect = () => /** @type {HTMLSelectElement} */ (byId("profiles"));
const nameField = () => /** @type {HTMLInputElement} */ (byId("name"));

/** @param {string} text */
function option(text) {
  const o = el("option", "", text);
  o.value = text;
  return o;
}

/** @param {string} [select] the profile to select afterwards, if the list has it */
async function loadProfiles(select) {
  try {
    const body = await readProfiles();
    const box = profileSelect();
    box.replaceChildren(Object.assign(el("option", "", "— load profile —"), { value: "" }));
    for (const name of Array.isArray(body.profiles) ? body.profiles : []) box.append(option(name));
    box.value = select && Array.from(box.options).some((o) => o.value === select) ? select : "";
  } catch (e) { /* the list stays */ }
}

/**
 * Makes the layout the Studio's active cartridge: null when it is, else what to tell the operator.
 * @param {import("./api.js").Layout} layout
 * @returns {Promise<string | null>}
 */
async function makeActive(layout) {
  let response;
  try { response = await activate(layout); } catch (e) { return "Cannot reach server"; }
  return response.ok ? null : await refusalText(response);
}

// A profile shows as active only once the Studio has taken its layout; when it refuses, the grid,
// the name and the status stay as they were.
async function loadChosenProfile() {
  const box = profileSelect();
  const name = box.value;
  if (!name) return;
  /** @type {CartridgeProfile} */
  let profile;
  try {
    profile = await readProfile(name);
  } catch (e) {
    toast("Failed to load cartridge", true);
    box.value = "";
    return;
  }
  const layout = Object.assign({}, profile.scent_cartridge || {});
  const shown = profile.name || name;
  const refusal = await makeActive(layout);
  if (refusal !== null) {
    toast("Could not make " + shown + " active: " + refusal, true);
    box.value = "";
    return;
  }
  C.layout = layout;
  render();
  setStatus("Active: " + shown, true);
  nameField().value = shown;
  toast("Loaded: " + shown);
}

async function save() {
  const name = nameField().value.trim();
  if (!name) { toast("Enter a cartridge name", true); return; }
  const map = collect();
  let response;
  try {
    response = await saveProfile(name, map);
  } catch (e) {
    toast("Cannot reach server", true);
    return;
  }
  if (!response.ok) { toast("Save failed: " + await refusalText(response), true); return; }
  const refusal = await makeActive(map);
  if (refusal !== null) {
    // The profile is stored; the active cartridge is still the one before.
    toast("Saved " + name + ", but it is not active: " + refusal, true);
    await loadProfiles(name);
    return;
  }
  C.layout = map;
  setStatus("Active: " + name, true);
  toast("Saved & active: " + name);
  await loadProfiles(name);
}

async function start() {
  OlvFrame.mountHeader(byId("header"), { current: "/cartridge" });
  OlvFrame.registerServiceWorker();
  const [catalog, config] = await Promise.allSettled([readCatalog(), readConfig()]);
  C.scents = catalog.status === "fulfilled" ? scentNames(catalog.value) : [];
  C.layout = config.status === "fulfilled" && config.value.scent_cartridge ? Object.assign({}, config.value.scent_cartridge) : {};
  render();
  // Saving writes the active cartridge: it stays off unless the stored layout and the scent
  // names were both read, so a failed read is never saved over the Studio's own data.
  const readable = catalog.status === "fulfilled" && config.status === "fulfilled";
  /** @type {HTMLButtonElement} */ (byId("save")).disabled = !readable;
  setStatus(readable ? "Cartridge loaded" : "Could not read the cartridge from the Studio — saving is off");
  await loadProfiles();
}

profileSelect().addEventListener("change", loadChosenProfile);
byId("save").addEventListener("click", save);
start();
