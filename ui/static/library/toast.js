// The page's short messages: 2.8 seconds each, styled "error", "success" or neutral.
import * as OlvFrame from "../frame.js";

/**
 * @param {string} text
 * @param {string} [kind]
 */
export const toast = (text, kind) => OlvFrame.toast(text, kind, 2800);
