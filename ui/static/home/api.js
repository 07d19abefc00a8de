// The home page's requests: every read has a time-out, so the page never waits on a Studio that
// does not answer.  The only place that knows the addresses and the answers' types.

/** @typedef {import("../contracts.js").Health} Health */
/** @typedef {import("../contracts.js").ProgramConfig} ProgramConfig */
/** @typedef {import("../contracts.js").ScentCatalog} ScentCatalog */
/** @typedef {import("../contracts.js").CartridgeProfileList} ProfileList */
/** @typedef {import("../contracts.js").CartridgeProfile} CartridgeProfile */
/** @typedef {import("../contracts.js").CartridgeProfileSaved} ProfileSaved */
/** @typedef {import("../contracts.js").ClipSummary} ClipSummary */
/** @typedef {import("../contracts.js").ErrorAnswer} ErrorAnswer */
/** @typedef {Record<string, string>} Cartridge channel ("01".."12") → scent name */

import { api } from "../frame.js";

/**
 * An answer: the body is of type T when ok, an error answer (or null) otherwise.
 * @template T
 * @typedef {{ok: boolean, status: number, body: T | null}} Answer
 */

/**
 * @param {string} path
 * @param {import("../frame.js").ApiOptions | null} [options]
 * @param {number} [timeoutMs] 3 s unless given
 * @returns {Promise<Answer<unknown>>}
 */
const request = (path, options, timeoutMs) => api(path, Object.assign({}, options, { timeoutMs: timeoutMs || 3000 }));

/** @returns {Promise<Answer<Health>>} */
export const readHealth = () => /** @type {Promise<Answer<Health>>} */ (request("/health", null, 2000));
/** @returns {Promise<Answer<unknown>>} */
export const shutdown = () => request("/shutdown", { method: "POST" }, 3000);

/** @returns {Promise<Answer<ProgramConfig>>} */
export const readConfig = () => /** @type {Promise<Answer<ProgramConfig>>} */ (request("/config"));
/** @param {Cartridge} cartridge */
export const saveCartridge = (cartridge) => request("/config/cartridge", { json: { scent_cartridge: cartridge } });
/** @returns {Promise<Answer<ScentCatalog>>} */
export const readCatalog = () => /** @type {Promise<Answer<ScentCatalog>>} */ (request("/config/catalog"));
/**
 * @param {string} scent
 * @param {number} durationS
 */
export const fireScent = (scent, durationS) => request("/cue/scent", { json: { cell: scent, duration_s: durationS } });

/** @returns {Promise<Answer<ProfileList>>} */
export const readProfiles = () => /** @type {Promise<Answer<ProfileList>>} */ (request("/config/profiles"));
/**
 * @param {string} name
 * @returns {Promise<Answer<CartridgeProfile>>}
 */
export const readProfile = (name) =>
  /** @type {Promise<Answer<CartridgeProfile>>} */ (request("/config/profiles/" + encodeURIComponent(name)));
/**
 * @param {string} name
 * @param {Cartridge} cartridge
 * @returns {Promise<Answer<ProfileSaved>>}
 */
export const saveProfile = (name, cartridge) =>
  /** @type {Promise<Answer<ProfileSaved>>} */ (request("/config/profiles", { json: { name, scent_cartridge: cartridge } }));
/** @param {string} name */
export const deleteProfile = (name) => request("/config/profiles/" + encodeURIComponent(name), { method: "DELETE" });

/** @returns {Promise<Answer<ClipSummary[]>>} */
export const readClips = () => /** @type {Promise<Answer<ClipSummary[]>>} */ (request("/clips"));
