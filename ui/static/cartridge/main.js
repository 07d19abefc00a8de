// The twelve channels of the scent cartridge: load the Studio's layout and scent names, edit a
// copy, and make a layout active by saving or loading a profile.
import "../collapse.js";
import * as OlvFrame from "../frame.js";
import { activate, readCatalog, readConfig, readProfile, readProfiles, saveProfile, scentNames } from "./api.js";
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

async function loadChosenProfile() {
  const name = profileSelect().value;
  if (!name) return;
  /** @type {CartridgeProfile} */
  let profile;
  try {
    profile = await readProfile(name);
  } catch (e) {
    toast("Failed to load cartridge", true);
    return;
  }
  C.layout = Object.assign({}, profile.scent_cartridge || {});
  render();
  try { await activate(C.layout); } catch (e) { /* shown as loaded all the same */ }
  const shown = profile.name || name;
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
  if (!response.ok) { toast("Save failed", true); return; }
  try { await activate(map); } catch (e) { /* the profile is saved */ }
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
