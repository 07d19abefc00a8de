// The relink dialog: pick each source of the clip again on this Studio (after an import, or when
// files are missing); every picked file's size and SHA-256 are compared with the values the clip
// recorded when the dialog opened.
import { modal, node } from "../frame.js";
import * as el from "./elements.js";
import { baseName, sizeText } from "./format.js";
import { L, currentIdentity, languageName } from "./state.js";
import { toast } from "./toast.js";
import { refreshStatuses, saveClip } from "./clip_editor.js";
import { pickMedia, renderRows } from "./view_media.js";
import { browseReference } from "./view_reference.js";

/** @typedef {import("./state.js").MediaRow} MediaRow */
/** @typedef {import("../contracts.js").SourceStatus} SourceStatus */
/** @typedef {{filename: string, size_bytes: number|null, sha256: string|null}} Expected */

/**
 * What the dialog was opened with: after an import, the import's statuses and whether the
 * reference video was found here.
 * @typedef {object} RelinkInfo
 * @property {boolean} [imported]
 * @property {SourceStatus[]} [statuses]
 * @property {boolean} [reference_available]
 */

/**
 * @param {MediaRow} row
 * @param {Expected|undefined} exp
 */
function statusText(row, exp) {
  switch (row.status) {
    case "missing": return "Source missing";
    case "changed": return "Changed on disk";
    case "builtin": return "Built into Player";
    case "analyzing": return "Analyzing…";
    case "error": return "Analysis failed";
    case "mismatch": return "Fingerprint mismatch";
    case "available": return "Available" + (exp && exp.sha256 && row.sha256 === exp.sha256 ? " · verified" : "");
    default: return row.source_path ? "Linked" : "No file";
  }
}

/** @param {RelinkInfo} [info] */
export function openRelink(info) {
  const imported = !!(info && info.imported);
  /** @type {Expected[]} */
  const expected = L.rows.map((r) => ({ filename: r.filename, size_bytes: r.size_bytes, sha256: r.sha256 }));
  if (info && Array.isArray(info.statuses)) {
    const withFiles = L.rows.filter((row) => (row.source_path || "").trim());
    info.statuses.forEach((s, i) => { if (withFiles[i]) withFiles[i].status = s; });
    renderRows();
  }
  const m = modal({ title: "Relink media — " + currentIdentity(), id: "relinkDialog", className: "wide" });
  m.body.append(node("p", "note", imported
    ? "The clip metadata was imported. Its media files live on another machine — pick each file on this Studio. Each picked file's size and SHA-256 are compared with the exported values."
    : "Pick the missing files on this Studio. Each picked file's size and SHA-256 are compared with the values stored in the clip."));
  const rowsBox = node("div");
  const warnings = node("div");
  m.body.append(rowsBox, warnings);
  const draw = () => {
    rowsBox.replaceChildren();
    const ref = el.refField.value;
    if (ref) {
      const div = node("div", "relink-row");
      const available = info && info.reference_available !== undefined ? info.reference_available : L.videoReady;
      div.append(node("div", null, "Reference video: " + baseName(ref)), node("div", "sub", available ? "Available" : "Not found on this Studio"));
      const b = node("button", null, "Relink…"); b.type = "button";
      b.addEventListener("click", async () => { await browseReference(); if (info) info.reference_available = undefined; draw(); });
      div.append(b);
      rowsBox.append(div);
    }
    /** @type {[MediaRow, Expected][]} */
    const media = L.rows.map((r, i) => /** @type {[MediaRow, Expected]} */ ([r, expected[i]])).filter(([r]) => r.filename || r.source_path);
    if (!media.length && !ref) rowsBox.append(node("p", "note", "This clip has no media records to relink."));
    for (const [row, exp] of media) {
      const div = node("div", "relink-row");
      div.dataset.language = row.language || "";
      div.append(node("div", null, languageName(row.language) + " (" + row.language + ")"));
      div.append(node("div", "sub", "Expected: " + (exp.filename || "—") + " · " + sizeText(exp.size_bytes) + " · sha256 " + (exp.sha256 ? exp.sha256.slice(0, 12) + "…" : "—")));
      if (row.sha256 && row.source_path && (row.sha256 !== exp.sha256 || row.filename !== exp.filename))
        div.append(node("div", "sub", "Picked: " + row.filename + " · " + sizeText(row.size_bytes) + " · sha256 " + row.sha256.slice(0, 12) + "…"));
      div.append(node("div", "sub relink-status", statusText(row, exp)));
      const b = node("button", null, "Relink…"); b.type = "button";
      b.addEventListener("click", async () => {
        const status = await pickMedia(row, draw);
        if (status === "available" && exp.sha256 && (row.sha256 !== exp.sha256 || (exp.size_bytes !== null && exp.size_bytes !== undefined && row.size_bytes !== exp.size_bytes))) {
          row.status = "mismatch";
          renderRows();
          warnings.append(node("div", "warnbox", "The picked file for " + row.language + " does not match the exported fingerprint (expected " + sizeText(exp.size_bytes)
            + ", sha256 " + exp.sha256.slice(0, 12) + "…; picked " + sizeText(row.size_bytes) + ", sha256 " + String(row.sha256 || "").slice(0, 12)
            + "…). Saving will record the picked file's own fingerprint."));
          toast("Fingerprint mismatch for " + row.language + " — check you picked the intended file", "error");
        }
        draw();
      });
      div.append(b);
      rowsBox.append(div);
    }
  };
  draw();
  const later = node("button", null, "Later"); later.type = "button"; later.addEventListener("click", () => m.close());
  const save = node("button", "primary", "Save Clip"); save.type = "button";
  save.addEventListener("click", async () => { if (await saveClip()) { m.close(); refreshStatuses(); } });
  m.actions.append(later, save);
}
