// The Network page's two requests: the stored profile, and saving it whole.

/** @typedef {import("../contracts.js").NetworkProfileAnswer} NetworkProfileAnswer */
/** @typedef {import("../contracts.js").NetworkProfile} NetworkProfile */
/** @typedef {import("../contracts.js").ErrorAnswer} ErrorAnswer */

/**
 * The stored profile, or null when the Studio answers with an error.  A failed request throws.
 * @returns {Promise<NetworkProfileAnswer | null>}
 */
export async function readProfile() {
  const response = await fetch("/api/headset/config");
  if (!response.ok) return null;
  return /** @type {NetworkProfileAnswer} */ (await response.json());
}

/**
 * Stores the profile: null when it was stored, else the refusal as "detail or status" text.  A
 * failed request throws.
 * @param {NetworkProfile} profile
 * @returns {Promise<string | null>}
 */
export async function saveProfile(profile) {
  const response = await fetch("/config/network", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(profile),
  });
  if (response.ok) return null;
  let detail = "";
  try {
    const body = /** @type {ErrorAnswer} */ (await response.json());
    detail = typeof body.detail === "string" ? body.detail : body.detail !== undefined ? JSON.stringify(body.detail) : "";
  } catch (e) { detail = ""; }
  return detail || String(response.status);
}
