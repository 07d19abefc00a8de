// Cartridge profiles on the home page: list, save the grid under a name, load one into the grid,
// delete one.
import { deleteProfile, readProfile, readProfiles, saveProfile } from "./api.js";
import { detailOf } from "../frame.js";
import { byId, inputById, option, selectById, toast } from "./dom.js";
import { renderGrid } from "./cartridge.js";
import { H } from "./state.js";

/** @param {string | null} [select] the profile to select afterwards */
export async function loadProfiles(select) {
  try {
    const r = await readProfiles();
    const names = r.ok && r.body && Array.isArray(r.body.profiles) ? r.body.profiles : [];
    const box = selectById("profileSelect");
    box.replaceChildren(option("— profile —", ""));
    for (const name of names) box.append(option(name, name));
    if (select) box.value = select;
  } catch (e) { /* the list stays as it was */ }
}

async function save() {
  const name = inputById("profileName").value.trim();
  if (!name) { toast("Enter a profile name first"); return; }
  if (Object.keys(H.cartridge).length === 0) { toast("Cartridge is empty"); return; }
  // The built-in defaults stand in for a cartridge that could not be read: never stored.
  if (H.cartridgeIsDefault) { toast("Load the Studio's cartridge or a profile first"); return; }
  try {
    const r = await saveProfile(name, H.cartridge);
    if (!r.ok) { toast(detailOf(r, "Save failed")); return; }
    await loadProfiles(r.body && r.body.name);
    toast("Profile \"" + name + "\" saved ✓");
  } catch (e) { toast("Save failed"); }
}

async function load() {
  const name = selectById("profileSelect").value;
  if (!name) { toast("Select a profile first"); return; }
  try {
    const r = await readProfile(name);
    if (!r.ok || !r.body) { toast("Profile not found"); return; }
    H.cartridge = Object.assign({}, r.body.scent_cartridge || {});
    H.cartridgeIsDefault = false;
    renderGrid();
    toast("Loaded profile \"" + (r.body.name || name) + "\" ✓");
  } catch (e) { toast("Profile not found"); }
}

async function remove() {
  const name = selectById("profileSelect").value;
  if (!name) { toast("Select a profile first"); return; }
  if (!confirm("Delete profile \"" + name + "\"?")) return;
  try {
    const r = await deleteProfile(name);
    if (!r.ok) { toast(detailOf(r, "Delete failed")); return; }
    await loadProfiles();
    toast("Profile \"" + name + "\" deleted");
  } catch (e) { toast("Delete failed"); }
}

export function wireProfiles() {
  byId("profileSave").addEventListener("click", save);
  byId("profileLoad").addEventListener("click", load);
  byId("profileDelete").addEventListener("click", remove);
}
