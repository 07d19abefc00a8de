// How the Studio page writes times and counts.

/**
 * Minutes and two-digit seconds, the seconds cut: "1:05".
 * @param {unknown} seconds
 * @returns {string}
 */
export function fmt(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  return Math.floor(t / 60) + ":" + String(t % 60).padStart(2, "0");
}

/**
 * @param {number} n
 * @param {string} word
 */
export function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }
