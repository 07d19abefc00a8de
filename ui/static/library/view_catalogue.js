// The catalogue editor: which clips, and which of each clip's languages, belong to a catalogue;
// members whose clip no longer exists are kept visible as broken until they are unticked.
// Saving or deleting a catalogue that is assigned to headsets asks the unused-media question.
import { ask, detailOf, labelFor, modal, node } from "../frame.js";
import * as api from "./api.js";
import { toast } from "./toast.js";
import { reloadBrowser } from "./view_browser.js";
import { exportDocument } from "./view_exchange.js";
import { unusedMediaQuestion } from "./view_unused_media.js";

/** @typedef {import("../contracts.js").CatalogueDetail} CatalogueDetail */

/**
 * Opens the editor for a stored catalogue, or for a new one (null).
 * @param {string|null} catalogueId
 */
export async function openCatalogueEditor(catalogueId) {
  let lib;
  try { lib = await api.libraryClips(); } catch (e) { lib = null; }
  if (!lib || !lib.ok || !Array.isArray(lib.body)) { toast("Failed to load library", "error"); return; }
  /** @type {CatalogueDetail | null} */
  let detail = null;
  if (catalogueId) {
    let r;
    try { r = await api.getCatalogue(catalogueId); } catch (e) { r = null; }
    if (!r || !r.ok || !r.body) { toast("Failed to load catalogue: " + (r ? detailOf(r) : "Cannot reach server"), "error"); return; }
    detail = r.body;
  }
  const stored = detail;
  const library = lib.body;
  const known = new Set(library.map((c) => c.clip_id));
  /** @type {Map<string, Set<string>>} clip id -> selected language codes */
  const selection = new Map();
  /** @type {Map<string, Set<string>>} members whose clip no longer exists */
  const broken = new Map();
  for (const row of (stored && stored.clips) || []) {
    if (known.has(row.clip_id) && row.exists !== false) selection.set(row.clip_id, new Set(row.selected || []));
    else broken.set(row.clip_id, new Set(row.selected || []));
  }
  const m = modal({ title: stored ? "Edit Catalogue" : "New Catalogue", id: "catalogueEditor", className: "wide dlg" });
  const name = node("input");
  name.type = "text"; name.id = "catalogueName"; name.maxLength = 80; name.value = stored ? stored.name : "";
  const f = node("div", "field"); f.append(labelFor(name, "Catalogue Name"), name);
  m.body.append(f, node("p", "note", "Tick a clip to include it, then choose which of its available language variants belong to this catalogue. Only languages present in the clip's Headset Media are offered. Order has no meaning."));
  const list = node("div");
  m.body.append(list);
  const status = node("div", "err");
  m.body.append(status);
  const draw = () => {
    list.replaceChildren();
    if (library.length === 0) list.append(node("p", "note", "The Media Library has no clips yet"));
    for (const c of library) {
      const langs = c.languages || [];
      const chosen = selection.get(c.clip_id);
      const missing = chosen ? [...chosen].filter((code) => !langs.includes(code)) : [];
      const div = node("div", "cat-clip");
      div.dataset.clip = c.clip_id;
      const label = node("label");
      const box = node("input");
      box.type = "checkbox";
      box.checked = !!chosen;
      box.disabled = langs.length === 0 && missing.length === 0;
      box.addEventListener("change", () => {
        if (box.checked) selection.set(c.clip_id, new Set(langs)); else selection.delete(c.clip_id);
        draw();
      });
      const num = c.clip_number !== null && c.clip_number !== undefined ? "#" + c.clip_number + " " : "";
      label.append(box, node("span", null, num + (c.display_name || "(unnamed)")));
      div.append(label);
      const chips = node("div", "chips");
      if (langs.length === 0 && !missing.length) chips.append(node("span", "note", "no Headset Media yet"));
      for (const code of langs) {
        const chip = node("button", "chip" + (chosen && chosen.has(code) ? " on" : ""), code);
        chip.type = "button";
        chip.disabled = !chosen;
        chip.addEventListener("click", () => {
          if (!chosen) return;
          if (chosen.has(code)) chosen.delete(code); else chosen.add(code);
          draw();
        });
        chips.append(chip);
      }
      for (const code of missing) {
        const chip = node("button", "chip missing", code + " · missing");
        chip.type = "button";
        chip.title = "This clip no longer has this language — click to remove it";
        chip.setAttribute("aria-label", code + ": this clip no longer has this language — remove it");
        chip.addEventListener("click", () => { if (chosen) chosen.delete(code); draw(); });
        chips.append(chip);
      }
      div.append(chips);
      list.append(div);
    }
    for (const [id, codes] of broken) {
      const div = node("div", "cat-clip broken");
      div.dataset.clip = id;
      const label = node("label");
      const box = node("input");
      box.type = "checkbox";
      box.checked = true;
      box.addEventListener("change", () => { broken.delete(id); draw(); });
      label.append(box, node("span", null, "Missing clip"), node("span", "note", [...codes].join(", ")));
      div.append(label, node("div", "note", "this clip no longer exists in the Media Library"));
      list.append(div);
    }
  };
  draw();
  const selectionBody = () => {
    /** @type {Record<string, string[]>} */
    const clips = {};
    for (const [id, codes] of selection) clips[id] = [...codes].sort();
    for (const [id, codes] of broken) clips[id] = [...codes].sort();
    return clips;
  };
  if (stored) {
    const del = node("button", "danger", "Delete"); del.type = "button"; del.id = "catalogueDelete"; del.style.marginRight = "auto";
    del.addEventListener("click", () => deleteCatalogue(stored, m));
    const exp = node("button", null, "Export"); exp.type = "button";
    exp.addEventListener("click", () => exportDocument(() => api.exportCatalogue(stored.catalogue_id)));
    m.actions.append(del, exp);
  } else {
    const exp = node("button", null, "Export"); exp.type = "button";
    exp.addEventListener("click", () => toast("Save the catalogue first", "error"));
    exp.style.marginRight = "auto";
    m.actions.append(exp);
  }
  const cancel = node("button", null, "Cancel"); cancel.type = "button"; cancel.addEventListener("click", () => m.close());
  const save = node("button", "primary", "Save"); save.type = "button"; save.id = "catalogueSave";
  save.addEventListener("click", async () => {
    const n = name.value.trim();
    if (!n) { status.textContent = "Catalogue Name is required"; toast("Catalogue Name is required", "error"); return; }
    for (const [id, codes] of selection) if (codes.size === 0) {
      const c = library.find((x) => x.clip_id === id);
      const msg = "Select at least one language for " + ((c && c.display_name) || id) + " or untick it";
      status.textContent = msg; toast(msg, "error"); return;
    }
    for (const [, codes] of broken) if (codes.size === 0) { const msg = "Select at least one language for the missing clip or untick it"; status.textContent = msg; toast(msg, "error"); return; }
    const clips = selectionBody();
    let cleanup = "keep";
    if (stored) {
      let ri;
      try { ri = await api.removalImpact(stored.catalogue_id, { operation: "edit", clips }); } catch (e) { ri = null; }
      if (!ri || !ri.ok) { const msg = "Save failed: " + (ri ? detailOf(ri) : "Cannot reach server"); status.textContent = msg; toast(msg, "error"); return; }
      const answer = await unusedMediaQuestion(ri.body, "Catalogue change affects assigned headsets");
      if (answer === "cancel") return;
      cleanup = answer || "keep";
    }
    let r;
    try {
      r = stored ? await api.saveCatalogue(stored.catalogue_id, { name: n, clips, cleanup })
        : await api.createCatalogue({ name: n, clips });
    } catch (e) { r = null; }
    if (!r || !r.ok) { const msg = r ? detailOf(r) : "Cannot reach server"; status.textContent = msg; toast("Save failed: " + msg, "error"); return; }
    m.close();
    await reloadBrowser();
    toast("Catalogue \"" + n + "\" saved", "success");
  });
  m.actions.append(cancel, save);
}

/**
 * Deletes a stored catalogue after its confirmation (naming the headsets it is assigned to) and
 * the unused-media question.
 * @param {CatalogueDetail} detail
 * @param {import("../frame.js").ModalHandle} editor
 */
async function deleteCatalogue(detail, editor) {
  let ri;
  try { ri = await api.removalImpact(detail.catalogue_id, { operation: "delete" }); } catch (e) { ri = null; }
  if (!ri || !ri.ok) { toast("Failed: " + (ri ? detailOf(ri) : "Cannot reach server"), "error"); return; }
  const impact = ri.body;
  const assigned = detail.assigned_headsets || [];
  let message = "Library clips are not deleted.";
  if (assigned.length) {
    const labels = assigned.map((id) => (impact.headsets && impact.headsets[id] && impact.headsets[id].label) || id);
    message = "\"" + detail.name + "\" is assigned to " + assigned.length + " headset" + (assigned.length === 1 ? "" : "s")
      + " (" + labels.join(", ") + "). The assignment will be removed. Library clips are not deleted.";
  }
  const yes = await ask({ title: "Delete \"" + detail.name + "\"?", message, id: "confirmDialog",
    buttons: [{ text: "Cancel", value: false, cancel: true }, { text: "Delete", value: true, className: "danger", id: "confirmYes" }] });
  if (!yes) return;
  const cleanup = await unusedMediaQuestion(impact, "Remove unused media from affected headsets?");
  if (cleanup === "cancel") return;
  let r;
  try { r = await api.deleteCatalogue(detail.catalogue_id, String(cleanup)); } catch (e) { r = null; }
  if (!r || !r.ok) { toast("Delete failed: " + (r ? detailOf(r) : "Cannot reach server"), "error"); return; }
  editor.close();
  await reloadBrowser();
  toast("Catalogue \"" + detail.name + "\" deleted", "success");
}
