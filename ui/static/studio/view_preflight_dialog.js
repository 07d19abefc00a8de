// The question before a start whose pre-show check is blocked: "Play anyway" or "Cancel".
import { $, $button } from "./dom.js";
import { plural } from "./format.js";
import { findingItem, headsetFindings } from "./view_preflight.js";
/** @typedef {import("../contracts.js").PreflightReport} PreflightReport */

/**
 * Resolves true when the operator chooses to play anyway.
 * @param {PreflightReport} result
 * @returns {Promise<boolean>}
 */
export function confirmBlocked(result) {
  const box = $("pfConfirm");
  const list = $("pfConfirmList");
  const go = $button("pfGo");
  const cancelButton = $button("pfCancel");
  list.replaceChildren();
  headsetFindings(result, list, "blocked");
  for (const finding of (result.scent && result.scent.reasons) || [])
    if (finding.severity === "blocked") list.append(findingItem("blocked", "Scent", finding.text));
  const c = result.counts || {};
  $("pfConfirmText").textContent = (c.blocked || 0) > 0
    ? (c.blocked || 0) + " of " + plural(c.headsets || 0, "headset") + " blocked: they will not play this clip as they should."
    : "The show would not start as it should.";
  box.hidden = false;
  return new Promise((resolve) => {
    /** @param {boolean} answer */
    const done = (answer) => {
      box.hidden = true;
      go.removeEventListener("click", play);
      cancelButton.removeEventListener("click", cancel);
      document.removeEventListener("keydown", key, true);
      resolve(answer);
    };
    const play = () => done(true);
    const cancel = () => done(false);
    /** @param {KeyboardEvent} e */
    const key = (e) => { if (e.key === "Escape") { e.preventDefault(); done(false); } };
    go.addEventListener("click", play);
    cancelButton.addEventListener("click", cancel);
    document.addEventListener("keydown", key, true);
    cancelButton.focus();
  });
}
