// The home page's model: the cartridge being edited, the scent names, and the local cue list.

/** @typedef {import("./api.js").Cartridge} Cartridge */
/**
 * A cue of the local clip editor (a working file of the page, not the Studio's clip document).
 * @typedef {{time_s: number, type: "scent", scent: string, duration_s: number}} LocalCue
 */

export const CHANNELS = Array.from({ length: 12 }, (_, i) => String(i + 1).padStart(2, "0"));
/** @type {Readonly<Cartridge>} */
export const DEFAULT_CARTRIDGE = { "07": "FreshOlive", "08": "Olives", "09": "Zaatar", "10": "Chocolate", "11": "Sesame", "12": "Cream" };
export const BUILT_IN_SCENTS = ["Chocolate", "Chocolate 2", "Coconut", "Coffee", "Concert hall", "Cream", "Deodorant", "Fireplace",
  "Fougere accord / Forest", "FreshOlive", "Gin & Tonic", "Ginger bread", "Gun powder", "Handcream", "Horse", "Incense",
  "Irish cream / Bayleys", "Lake", "Laundry", "Lavender", "Leather furniture", "Office (Wood, paper, printers, pencils)",
  "Old book", "OliveOil", "OliveOil 2", "Olives", "Orange Juice", "Peppermint", "Petrichor", "Rose + floral notes", "Sesame",
  "Shampoo", "Shower gel for men", "Soup", "Strawberry", "Sushi / Soya sauce", "Sweating", "Swimming pool", "Torch",
  "Verbena", "WineCellar", "Zaatar", "Zaatar 2"];

export const H = {
  /** @type {Cartridge} */
  cartridge: {},
  /** Whether the cartridge is the Studio's own: only then may it be saved. */
  cartridgeLoaded: false,
  /** Whether the grid shows the built-in defaults (the Studio's could not be read). */
  cartridgeIsDefault: false,
  /** @type {string[]} */
  scents: [],
  /** @type {string | null} */
  selectedScent: null,
  /** @type {LocalCue[]} */
  cues: [],
  /** Index of the cue in the form, -1 for a new one. */
  editing: -1,
};

