// The clip browser: the clip list and the catalogue list on the left, reloaded after every change.
import { node } from "../frame.js";
import * as api from "./api.js";
import * as el from "./elements.js";
import { L } from "./state.js";

/**
 * What a click in the browser does; main.js wires these to the editors.
 * @typedef {object} BrowserActions
 * @property {(clipId: string) => void} openClip through the unsaved-changes guard
 * @property {(clipId: string, name: string) => void} deleteClip after its confirmation
 * @property {(catalogueId: string) => void} openCatalogue
 */

/** @type {BrowserActions} */
let actions = { openClip() {}, deleteClip() {}, openCatalogue() {} };

/** @param {BrowserActions} a */
export function initBrowser(a) { actions = a; }

/** Reads both lists again; a list that cannot be read keeps its last state. */
export async function reloadBrowser() {
  try {
    const r = await api.listClips();
    if (r.ok && Array.isArray(r.body)) L.clips = r.body;
  } catch (e) { /* keeps the last list */ }
  try {
    const r = await api.listCatalogues();
    if (r.ok && Array.isArray(r.body)) L.catalogues = r.body;
  } catch (e) { /* keeps the last list */ }
  renderClipList();
  renderCatalogueList();
}

export function renderClipList() {
  const list = el.clipList;
  const t = Date.now();
  list.replaceChildren(...L.clips.map((c) => {
    const li = node("li", c.clip_id === L.activeId ? "active" : "");
    li.dataset.clip = c.clip_id;
    const name = (c.display_name || "").trim() || "(unnamed)";
    const ic = node("span", "ic");
    const initials = () => ic.replaceChildren(document.createTextNode(name.slice(0, 2).toUpperCase()));
    if (c.thumbnail && c.thumbnail.kind === "embedded" && c.thumbnail.data_url) {
      const img = node("img");
      img.alt = "";
      img.src = c.thumbnail.data_url;
      img.addEventListener("error", initials);
      ic.append(img);
    } else if (c.thumbnail && c.thumbnail.kind === "file") {
      // Only a file-kind thumbnail has an image in the thumbnail folder; asking for every other
      // clip would cost a failing request per clip on every reload.
      initials();
      const img = new Image();
      img.alt = "";
      img.addEventListener("load", () => ic.replaceChildren(img));
      img.src = api.thumbUrl(c.clip_id, t);
    } else initials();
    const del = node("button", "del", "×");
    del.type = "button";
    del.title = "Delete clip";
    del.setAttribute("aria-label", "Delete clip " + name);
    del.addEventListener("click", (e) => { e.stopPropagation(); actions.deleteClip(c.clip_id, name); });
    li.append(ic, node("span", "nm", name));
    if (c.clip_number !== null && c.clip_number !== undefined) li.append(node("span", "num", "#" + c.clip_number));
    li.append(del);
    li.addEventListener("click", () => actions.openClip(c.clip_id));
    return li;
  }));
  if (L.clips.length === 0) list.append(node("li", "none", "No clips yet"));
}

function renderCatalogueList() {
  const list = el.catalogueList;
  if (L.catalogues.length === 0) { list.replaceChildren(node("li", "none", "No catalogues yet")); return; }
  list.replaceChildren(...L.catalogues.map((c) => {
    const li = node("li");
    li.dataset.catalogue = c.catalogue_id;
    const n = (c.assigned_headsets || []).length;
    // The summary is on the row itself (a tablet has no hover): name, then what it holds.
    const text = node("span", "nm");
    text.append(node("span", "name", c.name),
                node("span", "sum", c.clip_count + " clip(s) · " + c.asset_count + " language variant(s) · " + n + " headset(s)"));
    if (c.needs_attention) text.append(node("span", "attn", "Needs attention: references media that no longer exists"));
    li.append(text);
    li.title = (c.needs_attention ? "Needs attention: references media that no longer exists\n" : "")
      + c.clip_count + " clip(s), " + c.asset_count + " language variant(s), assigned to " + n + " headset(s)";
    li.addEventListener("click", () => actions.openCatalogue(c.catalogue_id));
    return li;
  }));
}
