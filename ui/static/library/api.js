// Every request of the Library page and the desktop window's pickers: the only place that knows
// the Studio's addresses and the shapes of its answers (typed in contracts.js).  Failures are
// left to the callers, which show them; a network failure throws.
import { api, detailOf, nativeFunction } from "../frame.js";
import * as Exchange from "../exchange.js";

/** @typedef {import("../frame.js").ApiResult} ApiResult */
/** @typedef {import("../contracts.js").ClipDocument} ClipDocument */
/** @typedef {import("../contracts.js").ClipSummary} ClipSummary */
/** @typedef {import("../contracts.js").SourceStatuses} SourceStatuses */
/** @typedef {import("../contracts.js").ClipDeleted} ClipDeleted */
/** @typedef {import("../contracts.js").ReferenceUploaded} ReferenceUploaded */
/** @typedef {import("../contracts.js").ReferencePick} ReferencePick */
/** @typedef {import("../contracts.js").MediaPick} MediaPick */
/** @typedef {import("../contracts.js").LanguageCatalog} LanguageCatalog */
/** @typedef {import("../contracts.js").ProgramConfig} ProgramConfig */
/** @typedef {import("../contracts.js").ScentCatalog} ScentCatalog */
/** @typedef {import("../contracts.js").CatalogueSummary} CatalogueSummary */
/** @typedef {import("../contracts.js").CatalogueDetail} CatalogueDetail */
/** @typedef {import("../contracts.js").CatalogueSaved} CatalogueSaved */
/** @typedef {import("../contracts.js").CatalogueDeleted} CatalogueDeleted */
/** @typedef {import("../contracts.js").LibraryClip} LibraryClip */
/** @typedef {import("../contracts.js").RemovalImpact} RemovalImpact */
/** @typedef {import("../contracts.js").ClipImported} ClipImported */
/** @typedef {import("../contracts.js").CatalogueImported} CatalogueImported */
/** @typedef {import("../contracts.js").ClipIdConflict} ClipIdConflict */
/** @typedef {import("../contracts.js").ErrorAnswer} ErrorAnswer */
/** @typedef {import("./state.js").ClipPayload} ClipPayload */

/**
 * An answer: its body is of the expected type when ok, an error answer (read with detailOf)
 * otherwise.
 * @template T
 * @typedef {{ok: true, status: number, body: T} | {ok: false, status: number, body: unknown}} Answer
 */

/**
 * @template T
 * @param {string} path
 * @param {import("../frame.js").ApiOptions} [options]
 * @returns {Promise<Answer<T>>}
 */
async function request(path, options) {
  return /** @type {Answer<T>} */ (/** @type {unknown} */ (await api(path, options)));
}

const enc = encodeURIComponent;

// ---- settings read once at start

/**
 * The scent names, the live cartridge map and the language catalogue; each one that cannot be
 * read is empty.
 * @returns {Promise<{scents: string[], cartridge: Record<string, string>, languages: {code: string, name: string}[]}>}
 */
export async function loadSettings() {
  const [catalog, config, langs] = await Promise.allSettled([
    request("/config/catalog"), request("/config"), request("/config/languages")]);
  /** @param {PromiseSettledResult<Answer<unknown>>} r */
  const ok = (r) => (r.status === "fulfilled" && r.value.ok && r.value.body ? r.value.body : null);
  const scentBody = /** @type {ScentCatalog | null} */ (ok(catalog));
  const configBody = /** @type {ProgramConfig | null} */ (ok(config));
  const langBody = /** @type {LanguageCatalog | null} */ (ok(langs));
  // The scent catalogue file may list names or objects with a name.
  const list = scentBody && Array.isArray(scentBody.scents) ? /** @type {unknown[]} */ (scentBody.scents) : null;
  const scents = list ? list.map((s) => {
    if (typeof s === "string") return s;
    const o = /** @type {{name?: unknown, scent?: unknown} | null} */ (s);
    return o && (o.name || o.scent);
  }).filter(Boolean).map(String) : [];
  const cartridge = configBody && configBody.scent_cartridge && typeof configBody.scent_cartridge === "object"
    ? configBody.scent_cartridge : {};
  const languages = langBody && Array.isArray(langBody.languages) ? langBody.languages : [];
  return { scents, cartridge, languages };
}

// ---- clips

/** @returns {Promise<Answer<ClipSummary[]>>} */
export const listClips = () => request("/clips");

/** @param {string} id @returns {Promise<Answer<ClipDocument>>} */
export const getClip = (id) => request("/clips/" + enc(id));

/** @param {string} id @returns {Promise<Answer<SourceStatuses>>} */
export const sourceStatuses = (id) => request("/clips/" + enc(id) + "/languages/status");

/**
 * A new clip (no id) is created; an existing one saved.
 * @param {string|null} id
 * @param {ClipPayload} payload
 * @returns {Promise<Answer<ClipDocument>>}
 */
export const saveClip = (id, payload) => (id
  ? request("/clips/" + enc(id) + "/save", { json: { data: payload } })
  : request("/clips", { json: payload }));

/** @param {string} id @returns {Promise<Answer<ClipDeleted>>} */
export const deleteClip = (id) => request("/clips/" + enc(id), { method: "DELETE" });

// ---- reference video, thumbnails

/**
 * Uploads a reference video picked in a plain browser; null when the Studio refused it.
 * @param {File} file
 * @returns {Promise<ReferenceUploaded | null>}
 */
export async function uploadReferenceVideo(file) {
  const form = new FormData();
  form.append("file", file, file.name);
  const r = await fetch("/api/upload-reference-video", { method: "POST", body: form });
  const body = /** @type {ReferenceUploaded | null} */ (await r.json().catch(() => null));
  return r.ok ? body : null;
}

/** The stored clip's reference video (never cached). @param {string} id */
export const previewVideoUrl = (id) => "/preview-video/" + enc(id) + "?t=" + Date.now();

/** A file just picked in the desktop window, before it is saved. @param {string} token */
export const previewLocalUrl = (token) => "/preview-local-file/" + enc(token);

/**
 * The thumbnail folder's image of a clip; `stamp` defeats the image cache.
 * @param {string} id
 * @param {number} [stamp]
 */
export const thumbUrl = (id, stamp) => "/static/thumbs/" + enc(id) + ".png" + (stamp === undefined ? "" : "?t=" + stamp);

// ---- the desktop window's pickers (null in a plain browser)

/** @returns {(() => Promise<ReferencePick>) | null} */
export const referencePicker = () => nativeFunction("pick_reference_video_file");

/** @returns {(() => Promise<MediaPick>) | null} */
export const mediaPicker = () => nativeFunction("pick_language_media_file");

// ---- catalogues

/** @returns {Promise<Answer<CatalogueSummary[]>>} */
export const listCatalogues = () => request("/catalogues");

/** @returns {Promise<Answer<LibraryClip[]>>} */
export const libraryClips = () => request("/catalogues/library-clips");

/** @param {string} id @returns {Promise<Answer<CatalogueDetail>>} */
export const getCatalogue = (id) => request("/catalogues/" + enc(id));

/**
 * What removing media from the catalogue's headsets would do.
 * @param {string} id
 * @param {{operation: "edit", clips: Record<string, string[]>} | {operation: "delete"}} change
 * @returns {Promise<Answer<RemovalImpact>>}
 */
export const removalImpact = (id, change) => request("/catalogues/" + enc(id) + "/removal-impact", { json: change });

/**
 * @param {{name: string, clips: Record<string, string[]>}} body
 * @returns {Promise<Answer<CatalogueDetail>>}
 */
export const createCatalogue = (body) => request("/catalogues", { json: body });

/**
 * @param {string} id
 * @param {{name: string, clips: Record<string, string[]>, cleanup: string}} body
 * @returns {Promise<Answer<CatalogueSaved>>}
 */
export const saveCatalogue = (id, body) => request("/catalogues/" + enc(id) + "/save", { json: body });

/**
 * @param {string} id
 * @param {string} cleanup "keep" or "remove"
 * @returns {Promise<Answer<CatalogueDeleted>>}
 */
export const deleteCatalogue = (id, cleanup) => request("/catalogues/" + enc(id) + "?cleanup=" + cleanup, { method: "DELETE" });

// ---- export and import files

/** @param {string} id */
export const exportClip = (id) => Exchange.exportToFile("/clips/" + enc(id) + "/export");

/** @param {string} id */
export const exportCatalogue = (id) => Exchange.exportToFile("/catalogues/" + enc(id) + "/export");

/** @param {import("../exchange.js").ExchangeKind} kind */
export const pickImportFile = (kind) => Exchange.pickImportFile(kind);

/** @param {string} text @returns {Promise<Answer<ClipImported>>} */
export const importClip = async (text) => /** @type {Answer<ClipImported>} */ (await Exchange.importText("clip", text));

/** @param {string} text @returns {Promise<Answer<CatalogueImported>>} */
export const importCatalogue = async (text) => /** @type {Answer<CatalogueImported>} */ (await Exchange.importText("catalogue", text));

/**
 * The refusal of an import whose clip id already exists here, or null for any other answer.
 * @param {{status: number, body: unknown}} r
 * @returns {ClipIdConflict | null}
 */
export function clipIdConflict(r) {
  const body = /** @type {ErrorAnswer | null} */ (r.body);
  const d = body && body.detail;
  if (r.status === 409 && d && typeof d === "object" && !Array.isArray(d) && d.reason === "clip_id_conflict") {
    return /** @type {ClipIdConflict} */ (/** @type {unknown} */ (d));
  }
  return null;
}

/**
 * Why an import failed: the detail text, a refusal's message, the validation list, or the status.
 * @param {{status: number, body: unknown}} r
 * @returns {string}
 */
export function importFailure(r) {
  const body = /** @type {ErrorAnswer | null} */ (r.body);
  const d = body && body.detail;
  if (typeof d === "string" && d) return d;
  if (d && typeof d === "object" && !Array.isArray(d) && d.message) return d.message;
  if (Array.isArray(d)) return detailOf(r);
  return "HTTP " + r.status;
}
