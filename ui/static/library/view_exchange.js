// Export and import of clips and catalogues as files that move between Studios, and the dialogs
// that show an import's outcome.
import { ask, modal, node } from "../frame.js";
import * as api from "./api.js";
import { identity } from "./format.js";
import { L, isDirty } from "./state.js";
import { toast } from "./toast.js";
import { openClip } from "./clip_editor.js";
import { guard } from "./guard.js";
import { reloadBrowser } from "./view_browser.js";
import { openRelink } from "./view_relink.js";

/** @typedef {import("../contracts.js").ClipIdConflict} ClipIdConflict */

/** @param {unknown} e */
const errorText = (e) => String((e && /** @type {{message?: unknown}} */ (e).message) || e);

/**
 * Saves an export through the desktop window's dialog, or as a download in a plain browser.
 * @param {() => Promise<import("../exchange.js").ExportResult>} exportFile
 */
export async function exportDocument(exportFile) {
  let result;
  try { result = await exportFile(); } catch (e) { toast("Export failed: " + errorText(e), "error"); return; }
  if ("cancelled" in result) return;
  toast("Exported: " + result.filename, "success");
}

export function exportOpenClip() {
  const id = L.activeId;
  if (!id) { toast("Load a clip first", "error"); return; }
  if (isDirty()) { toast("Save the clip before exporting so the export matches what is stored", "error"); return; }
  exportDocument(() => api.exportClip(id));
}

/**
 * The text of an export file, or null when the operator cancelled or the file could not be read
 * (which is shown).
 * @param {import("../exchange.js").ExchangeKind} kind
 * @returns {Promise<string|null>}
 */
async function readImportFile(kind) {
  let picked;
  try { picked = await api.pickImportFile(kind); } catch (e) { toast("Import failed: " + errorText(e), "error"); return null; }
  if (!picked) return null;
  if (typeof picked.text !== "string") { toast("Import failed: could not read the file", "error"); return null; }
  return picked.text;
}

// Text that is not JSON is refused here, with the operator's message, before anything is sent.
/** @param {string} text */
function isJson(text) {
  try { JSON.parse(text); return true; } catch (e) { toast("Import failed: the file is not valid JSON", "error"); return false; }
}

/**
 * @param {string} title
 * @param {ClipIdConflict} d
 */
function conflictDialog(title, d) {
  const content = node("div");
  content.append(node("p", null, "Not imported — clip identity already exists."));
  const p1 = node("p"); p1.append(node("strong", null, "Incoming: "), document.createTextNode((d.incoming && d.incoming.display_name) || "")); content.append(p1);
  const p2 = node("p"); p2.append(node("strong", null, "Existing locally: "), document.createTextNode((d.existing && d.existing.label) || "")); content.append(p2);
  if (d.decision_required) content.append(node("p", "note", d.decision_required));
  return ask({ title, content, id: "importResult", buttons: [{ text: "Close", value: null, cancel: true }] });
}

export async function importClip() {
  const text = await readImportFile("clip");
  if (text === null) return;
  if (!isJson(text)) return;
  let r;
  try { r = await api.importClip(text); } catch (e) { toast("Cannot reach Olvanta server", "error"); return; }
  const conflict = api.clipIdConflict(r);
  if (conflict) { conflictDialog("Import clip — conflict", conflict); return; }
  if (!r.ok || !r.body || !r.body.clip) { toast("Import failed: " + api.importFailure(r), "error"); return; }
  const clip = r.body.clip;
  toast("Imported " + identity(clip) + " — clip number " + r.body.clip_number + " assigned locally", "success");
  await reloadBrowser();
  const info = { imported: true, statuses: r.body.statuses, reference_available: r.body.reference_available };
  if (await openClip(clip.clip_id)) openRelink(info);
}

export async function importCatalogue() {
  const text = await readImportFile("catalogue");
  if (text === null) return;
  if (!isJson(text)) return;
  let r;
  try { r = await api.importCatalogue(text); } catch (e) { toast("Cannot reach Olvanta server", "error"); return; }
  const conflict = api.clipIdConflict(r);
  if (conflict) { conflictDialog("Import catalogue — conflict", conflict); return; }
  if (!r.ok || !r.body) { toast("Import failed: " + api.importFailure(r), "error"); return; }
  await reloadBrowser();
  const c = r.body;
  /** @type {Partial<import("../contracts.js").CatalogueImportReport>} */
  const rep = c.import || {};
  const content = node("div");
  content.append(node("p", null, "Catalogue " + c.name + " imported with " + c.clip_count + " clip(s) and " + c.asset_count
    + " language variant(s). Headset assignments were not changed."));
  /**
   * @param {string} title
   * @param {(string|Node)[]} items
   */
  const section = (title, items) => {
    content.append(node("h4", null, title));
    if (!items.length) { content.append(node("div", "note", "none")); return; }
    const ul = node("ul");
    for (const it of items) ul.append(it instanceof Node ? it : node("li", null, it));
    content.append(ul);
  };
  section("Clips created (new local clip numbers)", (rep.created_clips || []).map((x) => x.label));
  section("Existing clips re-used", (rep.reused_clips || []).map((x) => x.label));
  const unresolvable = rep.unresolvable_clips || [];
  if (unresolvable.length) section("Broken references (kept explicit)", unresolvable.map((id) => id + " — not in this library and not included in the export"));
  /** @type {import("../frame.js").ModalHandle | null} */
  let dialog = null;
  const relink = rep.clips_needing_relink || [];
  if (relink.length) {
    section("Media to relink", relink.map((x) => {
      const li = node("li");
      const a = node("a", null, x.label);
      a.href = "#";
      a.addEventListener("click", (e) => {
        e.preventDefault();
        if (dialog) dialog.close();
        guard(async () => { if (await openClip(x.clip_id)) openRelink({ imported: true }); });
      });
      const n = (x.statuses || []).filter((s) => s !== "available").length;
      li.append(a, document.createTextNode(" — " + (n ? n + " source(s) missing" : "reference")));
      return li;
    }));
  }
  dialog = modal({ title: "Catalogue imported", id: "importResult", className: "impact" });
  dialog.body.append(content);
  const close = node("button", null, "Close"); close.type = "button";
  const shown = dialog;
  close.addEventListener("click", () => shown.close());
  dialog.actions.append(close);
  toast("Catalogue \"" + c.name + "\" imported", "success");
}
