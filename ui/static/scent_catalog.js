// The scent catalogue as the Studio serves it (GET /config/catalog).

/** @typedef {import("./contracts.js").ScentCatalog} ScentCatalog */

/**
 * The names of a scent catalogue's entries: the file may hold names, or objects with a name.
 * @param {ScentCatalog | null} catalog
 * @returns {string[]}
 */
export function scentNames(catalog) {
  if (!catalog || !Array.isArray(catalog.scents)) return [];
  /** @type {unknown[]} */
  const entries = catalog.scents;
  /** @type {string[]} */
  const names = [];
  for (const s of entries) {
    const entry = /** @type {{name?: unknown, scent?: unknown} | null} */ (s && typeof s === "object" ? s : null);
    const name = typeof s === "string" ? s : entry && (entry.name || entry.scent);
    if (name) names.push(String(name));
  }
  return names;
}
