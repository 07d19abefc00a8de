// The Headset Media panel: one row per language with its file, language and source status.
// Files are picked and fingerprinted by the desktop window's native dialog, never uploaded.
import { node } from "../frame.js";
import * as api from "./api.js";
import * as el from "./elements.js";
import { baseName } from "./format.js";
import { L, emptyRow, ensureRow, languageName, markDirty } from "./state.js";
import { toast } from "./toast.js";
import { openPicker } from "./view_langpicker.js";

/** @typedef {import("./state.js").MediaRow} MediaRow */
/** @typedef {import("./state.js").RowStatus} RowStatus */

/** @type {Partial<Record<RowStatus, [string, string]>>} badge text and class; available has none */
const BADGES = {
  missing: ["Source missing", "bad"], changed: ["Changed", "warn"], builtin: ["Built into Player", "info"],
  analyzing: ["Analyzing…", ""], error: ["Analysis failed", "bad"], mismatch: ["Fingerprint mismatch", "bad"],
};

export function renderRows() {
  ensureRow("EN");
  el.mediaRows.replaceChildren(...L.rows.map((row, i) => {
    const div = node("div", "media-row");
    div.dataset.index = String(i);
    const browse = node("button", "browse", "…");
    browse.type = "button";
    browse.title = row.status === "missing" ? "Relink missing source file" : "Browse for playable media file";
    browse.setAttribute("aria-label", browse.title);
    browse.addEventListener("click", () => pickMedia(row));
    const file = node("span", "file" + (row.filename || row.source_path ? "" : " none"), row.filename || baseName(row.source_path) || "No file selected");
    file.title = row.source_path || "";
    const lang = node("button", "lang-btn", row.language ? languageName(row.language) : "Select language");
    lang.type = "button";
    lang.addEventListener("click", (e) => {
      e.stopPropagation();
      openPicker(lang, (code) => { row.language = code; renderRows(); });
    });
    div.append(browse, file, lang);
    if (i > 0) {
      const rm = node("button", "rm", "×");
      rm.type = "button";
      rm.title = "Remove this language";
      rm.setAttribute("aria-label", rm.title);
      rm.addEventListener("click", () => { L.rows.splice(L.rows.indexOf(row), 1); renderRows(); });
      div.append(rm);
    } else div.append(node("span"));
    const badge = BADGES[row.status];
    if ((row.filename || row.source_path) && badge) {
      const [text, cls] = badge;
      const b = node("span", "badge " + cls, text);
      if (row.status === "builtin") b.title = "Bundled with the Olvanta Player; not stored by Studio and never transferred by sync";
      if (row.error) b.title = row.error;
      div.append(b);
      // What the badge means, shown under it (a tablet has no hover).
      if (b.title) div.append(node("span", "why", b.title));
    }
    return div;
  }));
  el.mediaCount.textContent = String(L.rows.length);
  markDirty();
}

/**
 * Picks a headset media file for a row through the native dialog; returns the row's new status,
 * or null when cancelled or impossible.  `onChange` runs whenever the row's status changed.
 * @param {MediaRow} row
 * @param {() => void} [onChange]
 * @returns {Promise<RowStatus | null>}
 */
export async function pickMedia(row, onChange) {
  const pick = api.mediaPicker();
  if (!pick) {
    toast("No native file dialog available in this browser tab — run inside the Olvanta Studio desktop app to browse for media files.", "error");
    return null;
  }
  const previous = row.status;
  row.status = "analyzing";
  renderRows();
  if (onChange) onChange();
  /** @type {import("../contracts.js").MediaPick} */
  let result;
  try { result = await pick(); } catch (e) {
    result = { error: String((e && /** @type {{message?: unknown}} */ (e).message) || e), path: "", filename: "", size_bytes: null, sha256: null };
  }
  if (!result) { row.status = previous; renderRows(); if (onChange) onChange(); return null; }
  row.source_path = result.path;
  row.filename = result.filename || baseName(result.path);
  row.size_bytes = result.size_bytes ?? null;
  row.sha256 = result.sha256 ?? null;
  if (result.error) {
    row.status = "error";
    row.error = result.error;
    toast("Selected \"" + row.filename + "\" but could not analyze it: " + result.error, "error");
  } else {
    row.status = "available";
    row.error = null;
  }
  renderRows();
  if (onChange) onChange();
  return row.status;
}

export function initMedia() {
  el.addLangBtn.addEventListener("click", () => { L.rows.push(emptyRow("")); renderRows(); });
}
