// The Group Profiles panel: saved names and languages of the listed headsets, by profile name.
import { detailOf, node } from "../frame.js";
import * as api from "./api.js";
import { $, button, toast } from "./dom.js";
import { S, collator } from "./state.js";

/** @type {() => Promise<void>} */
let reloadHeadsets = async () => {};

/**
 * Wires the panel's Save controls.
 * @param {() => Promise<void>} reload reloads the headsets after a profile was loaded
 */
export function initProfiles(reload) {
  reloadHeadsets = reload;
  $("profileSave").addEventListener("click", saveProfile);
  $("profileName").addEventListener("keydown", (e) => { if (e.key === "Enter") saveProfile(); });
}

export function renderProfiles() {
  const list = $("profileList");
  const names = Object.keys(S.profiles || {}).sort((a, b) => collator.compare(a, b));
  list.replaceChildren(...names.map((name) => {
    const li = node("li");
    li.dataset.profile = name;
    const load = button("load", "Load");
    load.title = "Apply this profile's names and languages";
    load.addEventListener("click", () => loadProfile(name));
    const del = button("danger delete", "×");
    del.title = "Delete profile";
    del.setAttribute("aria-label", "Delete profile " + name);
    del.addEventListener("click", () => deleteProfile(name));
    li.append(node("span", "name", name), load, del);
    return li;
  }));
  $("noProfiles").hidden = names.length > 0;
}

async function saveProfile() {
  const input = /** @type {HTMLInputElement} */ ($("profileName"));
  const name = input.value.trim();
  if (!name) { toast("Enter a profile name", "error"); return; }
  /** @type {api.HeadsetProfile} */
  const assignments = {};
  for (const [id, h] of S.headsets) {
    const row = S.rows.get(id);
    assignments[id] = { label: (row ? row.label.value.trim() : "") || h.label || id, language: (row && row.lang.value) || h.language || "EN" };
  }
  try {
    const r = await api.saveProfile(name, assignments);
    if (!r.ok) { toast("Save failed: " + detailOf(r), "error"); return; }
    S.profiles[name] = assignments;
    renderProfiles();
    input.value = "";
    toast("\"" + name + "\" saved", "success");
  } catch (e) { toast("Save failed: Cannot reach server", "error"); }
}

/** @param {string} name */
async function loadProfile(name) {
  try {
    const r = await api.loadProfile(name);
    if (!r.ok) { toast("Load failed: " + detailOf(r), "error"); return; }
    await reloadHeadsets();
    toast("\"" + name + "\" loaded", "success");
  } catch (e) { toast("Load failed: Cannot reach server", "error"); }
}

/** @param {string} name */
async function deleteProfile(name) {
  try {
    const r = await api.deleteProfile(name);
    if (!r.ok) { toast("Delete failed: " + detailOf(r), "error"); return; }
    delete S.profiles[name];
    renderProfiles();
    toast("\"" + name + "\" deleted");
  } catch (e) { toast("Delete failed: Cannot reach server", "error"); }
}
