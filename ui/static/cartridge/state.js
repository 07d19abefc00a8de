// The Cartridge page's model: the layout being edited (a layout becomes active only when a
// profile is saved or loaded), the scent names, and one test timer per channel.

/** @typedef {import("./api.js").Layout} Layout */

export const CHANNELS = Array.from({ length: 12 }, (_, i) => String(i + 1).padStart(2, "0"));

export const C = {
  /** @type {Layout} */
  layout: {},
  /** @type {string[]} */
  scents: [],
  /** @type {Record<string, ReturnType<typeof setTimeout>>} */
  timers: {},
};
