// The texts the page builds from values: clip identity, times and byte sizes.

/**
 * "#{number} {name} ({first 8 of the id})", the number part only for a numbered clip.
 * @param {{clip_id?: string|null, clip_number?: number|null, display_name?: string|null} | null} clip
 * @returns {string}
 */
export function identity(clip) {
  if (!clip) return "(no clip)";
  const num = clip.clip_number !== null && clip.clip_number !== undefined ? "#" + clip.clip_number + " " : "";
  const name = (clip.display_name || "").trim() || "(unnamed)";
  return num + name + " (" + String(clip.clip_id || "").slice(0, 8) + ")";
}

/**
 * m:ss.hh, each part rounded down (75.456 is 1:15.45).
 * @param {unknown} s seconds
 * @returns {string}
 */
export function timeText(s) {
  const t = Math.max(0, Number(s) || 0);
  const m = Math.floor(t / 60);
  const sec = Math.floor(t - m * 60);
  const h = Math.floor((t - Math.floor(t)) * 100 + 1e-6);
  return m + ":" + String(sec).padStart(2, "0") + "." + String(h).padStart(2, "0");
}

/**
 * Decimal units; null and undefined as a dash.
 * @param {number|null|undefined} n
 * @returns {string}
 */
export function sizeText(n) {
  if (n === null || n === undefined) return "—";
  if (n >= 1e9) return (n / 1e9).toFixed(2) + " GB";
  if (n >= 1e6) return (n / 1e6).toFixed(1) + " MB";
  if (n >= 1e3) return Math.round(n / 1e3) + " KB";
  return n + " B";
}

/**
 * The last component of a path with either separator.
 * @param {string|null|undefined} p
 * @returns {string}
 */
export function baseName(p) {
  return String(p || "").split(/[\\/]/).pop() || "";
}
