// The clip being edited and the library around it: the page's model, the payload a save sends,
// and whether the clip has unsaved changes (its payload differs from the last snapshot).
import * as el from "./elements.js";
import { identity } from "./format.js";

/** @typedef {import("../contracts.js").ClipSummary} ClipSummary */
/** @typedef {import("../contracts.js").CatalogueSummary} CatalogueSummary */
/** @typedef {import("../contracts.js").Cue} Cue */
/** @typedef {import("../contracts.js").Chapter} Chapter */
/** @typedef {import("../contracts.js").Thumbnail} Thumbnail */
/** @typedef {import("../contracts.js").SourceStatus} SourceStatus */

/**
 * A headset media row's status; the page's own ones (analyzing, error, mismatch) are never sent.
 * @typedef {SourceStatus|"analyzing"|"error"|"mismatch"} RowStatus
 */

/**
 * @typedef {object} MediaRow
 * @property {string} language
 * @property {string} source_path
 * @property {string} filename
 * @property {number|null} size_bytes
 * @property {string|null} sha256
 * @property {RowStatus} status
 * @property {string|null} [error] why the picked file could not be analysed
 */

/**
 * What a save sends: the clip without its id and number.
 * @typedef {object} ClipPayload
 * @property {string} display_name
 * @property {string} projection
 * @property {string} stereo
 * @property {{filename: string}|null} reference_media
 * @property {Thumbnail|null} thumbnail
 * @property {{language: string|null, source_path: string, filename: string|null, size_bytes: number|null, sha256: string|null}[]} languages
 * @property {Chapter[]} chapters
 * @property {Cue[]} cues
 */

export const L = {
  /** @type {ClipSummary[]} */ clips: [],
  /** @type {CatalogueSummary[]} */ catalogues: [],
  /** @type {string|null} the clip being edited; null for a new clip */ activeId: null,
  /** @type {number|null} */ number: null,
  /** @type {Cue[]} */ cues: [],
  /** @type {Chapter[]} */ chapters: [],
  /** @type {MediaRow[]} */ rows: [],
  /** @type {Thumbnail|null} staged; takes effect with the next save */ thumbnail: null,
  /** @type {Record<string, string>} channel code -> scent of the live cartridge */ cartridge: {},
  /** @type {string[]} */ scents: [],
  /** @type {{code: string, name: string}[]} */ languages: [],
  /** @type {string|null} text form of the payload as last loaded or saved */ snapshot: null,
  /** @type {import("../contracts.js").ClipDocument|null} the clip as last loaded or saved; null for a new clip */ stored: null,
  saving: false,
  leaving: false,
  // Counts clip openings, so that an answer for a clip no longer open is ignored.
  openSeq: 0,
  videoReady: false,
};

/** @param {string} language @returns {MediaRow} */
export function emptyRow(language) {
  return { language, source_path: "", filename: "", size_bytes: null, sha256: null, status: "available" };
}

/** There is always at least one headset media row. @param {string} [lang] */
export function ensureRow(lang) {
  if (L.rows.length === 0) L.rows.push(emptyRow(lang || "EN"));
}

/** The catalogue name of a language code, else the code itself. @param {string} code */
export function languageName(code) {
  const hit = L.languages.find((l) => l.code.toUpperCase() === String(code || "").toUpperCase());
  return hit ? hit.name : code;
}

/** The loaded reference video's duration in seconds, 0 without one. */
export function videoDuration() {
  return L.videoReady && isFinite(el.video.duration) ? el.video.duration : 0;
}

export function currentIdentity() {
  if (!L.activeId) return "(no clip)";
  return identity({ clip_id: L.activeId, clip_number: L.number, display_name: el.clipName.value });
}

/**
 * The status line; kind "error" shows it in red.
 * @param {string} text
 * @param {string} [kind]
 */
export function setStatus(text, kind) {
  el.statusText.textContent = text;
  el.statusText.title = text;
  el.statusText.className = kind || "";
  markDirty();
}

// ---- payload and dirtiness

/** @returns {ClipPayload} */
export function payload() {
  const ref = el.refField.value;
  return {
    display_name: el.clipName.value.trim(),
    projection: el.projection.value,
    stereo: el.stereo.value,
    reference_media: ref ? { filename: ref } : null,
    thumbnail: L.thumbnail,
    languages: L.rows.filter((r) => (r.source_path || "").trim()).map((r) => ({
      language: r.language ?? null, source_path: r.source_path, filename: r.filename ?? null,
      size_bytes: r.size_bytes ?? null, sha256: r.sha256 ?? null })),
    chapters: L.chapters.map((c) => Object.assign({}, c)),
    cues: L.cues.map((c) => Object.assign({}, c)),
  };
}

/**
 * The text form of a payload with the members of every object in sorted order, so that the
 * same clip read back from the Studio (which writes its members sorted) compares equal.
 * @param {unknown} value
 * @returns {string}
 */
export function textForm(value) {
  return JSON.stringify(value, (key, v) => (v && typeof v === "object" && !Array.isArray(v)
    ? Object.keys(v).sort().reduce((/** @type {Record<string, unknown>} */ o, k) => { o[k] = v[k]; return o; }, {}) : v));
}

export function takeSnapshot() { L.snapshot = textForm(payload()); markDirty(); }
export function isDirty() { return L.snapshot !== null && textForm(payload()) !== L.snapshot; }
export function markDirty() { el.statusText.classList.toggle("dirty", isDirty()); }
