// The Cartridge page's requests: reads throw on an error answer; writes answer the Response, so
// the caller tells a refusal from a Studio that cannot be reached (which throws).

/** @typedef {import("../contracts.js").ProgramConfig} ProgramConfig */
/** @typedef {import("../contracts.js").ScentCatalog} ScentCatalog */
/** @typedef {import("../contracts.js").CartridgeProfileList} CartridgeProfileList */
/** @typedef {import("../contracts.js").CartridgeProfile} CartridgeProfile */
/** @typedef {Record<string, string>} Layout channel ("01".."12") → scent name */

import { detailOf } from "../frame.js";

/**
 * @param {string} path
 * @returns {Promise<unknown>}
 */
async function getJson(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(String(response.status));
  return response.json();
}
/**
 * @param {string} path
 * @param {unknown} body
 */
async function postJson(path, body) {
  return fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

export const readCatalog = async () => /** @type {ScentCatalog} */ (await getJson("/config/catalog"));
export const readConfig = async () => /** @type {ProgramConfig} */ (await getJson("/config"));
export const readProfiles = async () => /** @type {CartridgeProfileList} */ (await getJson("/config/profiles"));
/** @param {string} name */
export const readProfile = async (name) =>
  /** @type {CartridgeProfile} */ (await getJson("/config/profiles/" + encodeURIComponent(name)));

/**
 * Makes the layout the Studio's active cartridge.
 * @param {Layout} layout
 */
export const activate = (layout) => postJson("/config/cartridge", { scent_cartridge: layout });
/**
 * @param {string} name
 * @param {Layout} layout
 */
export const saveProfile = (name, layout) => postJson("/config/profiles", { name, scent_cartridge: layout });
/**
 * Releases the scent for a while (the Studio finds its channel in the stored cartridge).
 * @param {string} scent
 * @param {number} durationS
 */
export const testScent = (scent, durationS) => postJson("/cue/scent", { cell: scent, duration_s: durationS });

/**
 * What a refusal says: the answer's detail, else its status code.
 * @param {Response} response
 * @returns {Promise<string>}
 */
export async function refusalText(response) {
  /** @type {unknown} */
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  return detailOf({ status: response.status, body }, "HTTP " + response.status);
}
