// Moving clips and catalogues between Studios as export files.  Inside the desktop window the
// native dialogs read and write the files (window.olvantaNative); in a plain browser an export is
// a download and an import a file input.
//
//   await exportToFile("/clips/<id>/export")   -> {saved, filename, path?} | {cancelled}
//   await pickImportFile("clip" | "catalogue")  -> {filename, text} | null (cancelled)
//   await importText("clip" | "catalogue", text) -> {ok, status, body}
//
// Failures are thrown as Error objects whose message is meant for the operator (show it with
// textContent: file names and details come from outside).
import { nativeFunction } from "./frame.js";

/** @typedef {"clip" | "catalogue"} ExchangeKind */
/** @typedef {{saved: true, filename: string, path?: string} | {cancelled: true}} ExportResult */
/** @typedef {{filename: string, text: string}} PickedFile */
/** @typedef {{ok: boolean, status: number, body: unknown}} ImportResult */

// What the desktop window's dialogs answer: null when the operator cancelled.
/** @typedef {{path: string, filename: string} | {error: string} | null} NativeSaved */
/** @typedef {{path?: string, filename: string, content: string} | {error: string} | null} NativePicked */

// The largest export file an import reads.
const MAX_IMPORT_FILE_BYTES = 33554432;

/** @param {number} size */
function tooLarge(size) {
  return new Error(`file is ${size} bytes - too large for a Olvanta metadata export`);
}

/**
 * The file name the Studio chose, from its header (percent-encoded UTF-8).
 * @param {Response} response
 * @param {string} fallback
 */
function filenameOf(response, fallback) {
  const encoded = response.headers.get("X-Olvanta-Filename");
  if (encoded) {
    try {
      return decodeURIComponent(encoded);
    } catch (e) {
      /* a malformed header: the fallback name */
    }
  }
  return fallback;
}

/**
 * @param {Response} response
 * @returns {Promise<string>}
 */
async function detailOf(response) {
  try {
    const body = /** @type {import("./contracts.js").ErrorAnswer} */ (await response.json());
    if (typeof body.detail === "string") return body.detail;
    if (body.detail && !Array.isArray(body.detail) && typeof body.detail.message === "string") return body.detail.message;
  } catch (e) {
    /* not JSON */
  }
  return `HTTP ${response.status}`;
}

/** @returns {boolean} */
export function inDesktopWindow() {
  return !!nativeFunction("save_export_file");
}

/**
 * Saves what the Studio answers at url as a file.
 * @param {string} url
 * @returns {Promise<ExportResult>}
 */
export async function exportToFile(url) {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) throw new Error(await detailOf(response));
  const filename = filenameOf(response, "export.json");
  const text = await response.text();
  const save = nativeFunction("save_export_file");
  if (save) {
    const result = /** @type {NativeSaved} */ (await save(filename, text));
    if (result === null) return { cancelled: true };
    if ("error" in result) throw new Error(result.error);
    return { saved: true, filename: result.filename, path: result.path };
  }
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  link.download = filename;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  return { saved: true, filename };
}

/**
 * @param {ExchangeKind} kind
 * @returns {Promise<PickedFile | null>}
 */
function pickInBrowser(kind) {
  return new Promise((resolve, reject) => {
    const input = document.createElement("input");
    input.type = "file";
    // Extensions in any letter case.
    input.accept = kind === "catalogue" ? ".ocat,.json" : ".ovclip,.json";
    input.hidden = true;
    const done = () => input.remove();
    input.addEventListener("change", async () => {
      const file = input.files && input.files[0];
      done();
      if (!file) return resolve(null);
      if (file.size > MAX_IMPORT_FILE_BYTES) return reject(tooLarge(file.size));
      try {
        resolve({ filename: file.name, text: await file.text() });
      } catch (e) {
        reject(e);
      }
    });
    input.addEventListener("cancel", () => {
      done();
      resolve(null);
    });
    document.body.append(input);
    input.click();
  });
}

/**
 * Lets the operator pick an export file; null when they cancelled.
 * @param {ExchangeKind} kind
 * @returns {Promise<PickedFile | null>}
 */
export async function pickImportFile(kind) {
  const pick = nativeFunction("pick_import_file");
  if (!pick) return pickInBrowser(kind);
  const result = /** @type {NativePicked} */ (await pick(kind === "catalogue" ? "catalogue" : "clip"));
  if (result === null) return null;
  if ("error" in result) throw new Error(result.error);
  return { filename: result.filename, text: result.content };
}

/**
 * Posts an export file's text to the Studio's import of that kind.
 * @param {ExchangeKind} kind
 * @param {string} text
 * @returns {Promise<ImportResult>}
 */
export async function importText(kind, text) {
  /** @type {unknown} */
  let documentObject;
  try {
    documentObject = JSON.parse(text);
  } catch (e) {
    throw new Error(`the file is not a JSON document: ${e instanceof Error ? e.message : String(e)}`);
  }
  const url = kind === "catalogue" ? "/catalogues/import" : "/clips/import";
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ document: documentObject }),
  });
  /** @type {unknown} */
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    /* no JSON answer */
  }
  return { ok: response.ok, status: response.status, body };
}
