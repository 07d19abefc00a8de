// The unused-media question asked before a catalogue change removes media from the headsets it
// is assigned to: per affected headset, the files no longer required and those another
// catalogue keeps.  Nothing is deleted now; the answer is recorded for the next sync.
import { ask, node } from "../frame.js";

/** @typedef {import("../contracts.js").RemovalImpact} RemovalImpact */
/** @typedef {"cancel"|"keep"|"remove"} CleanupAnswer */

/**
 * Resolves "keep" at once when there is nothing to show.
 * @param {RemovalImpact} impact
 * @param {string} [title]
 * @returns {Promise<CleanupAnswer | null>}
 */
export function unusedMediaQuestion(impact, title) {
  /** @type {Partial<RemovalImpact["totals"]>} */
  const totals = (impact && impact.totals) || {};
  if (!((totals.removable ?? 0) > 0) && !((totals.kept ?? 0) > 0)) return Promise.resolve("keep");
  const content = node("div", "impact");
  let shown = 0;
  for (const hid of impact.affected_headset_ids || Object.keys(impact.headsets || {})) {
    const h = impact.headsets[hid];
    if (!h) continue;
    // A file the headset reported absent is not listed; one whose state is unknown is.
    const removable = (h.removable || []).filter((x) => x.installed !== false);
    const kept = h.kept || [];
    if (!removable.length && !kept.length) continue;
    shown++;
    const sec = node("section");
    sec.append(node("h4", null, h.label || hid));
    if (removable.length) {
      const unknown = removable.some((x) => x.installed === null || x.installed === undefined);
      sec.append(node("div", null, removable.length + " file" + (removable.length === 1 ? "" : "s")
        + (unknown ? " may no longer be required on this headset (inventory not reported):" : " no longer required on this headset:")));
      const ul = node("ul");
      for (const x of removable) ul.append(node("li", null, (x.label || x.clip_id) + " – " + x.language));
      sec.append(ul);
    }
    if (kept.length) {
      sec.append(node("div", "note", "Some media will be kept"));
      const ul = node("ul");
      for (const x of kept) ul.append(node("li", null, (x.label || x.clip_id) + " – " + x.language + " is still required by: " + (x.required_by || []).join(", ")));
      sec.append(ul);
    }
    content.append(sec);
  }
  if (!shown) return Promise.resolve("keep");
  content.append(node("p", "note", "Nothing is deleted now. Files marked for removal are re-checked against each headset's current catalogues when a Sync actually runs; anything required again is kept automatically."));
  /** @type {import("../frame.js").AskButton<CleanupAnswer>[]} */
  const buttons = [{ text: "Cancel", value: "cancel", cancel: true }, { text: "Keep all files", value: "keep", id: "keepFiles" }];
  if ((totals.removable ?? 0) > 0) buttons.push({ text: "Remove unused files", value: "remove", className: "danger", id: "removeFiles" });
  return ask({ title: title || "Remove unused media?", content, buttons, id: "unusedDialog", className: "wide" });
}
