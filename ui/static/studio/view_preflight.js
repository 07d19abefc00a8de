// The Pre-show check panel: the verdict, the counts, and the findings — blocked headsets first,
// then the scent side, then the headsets with warnings.
import { $, el } from "./dom.js";
import { fmt, plural } from "./format.js";
import { S } from "./state.js";
import { PF, preflightClipNumber } from "./preflight.js";
/** @typedef {import("../contracts.js").PreflightReport} PreflightReport */
/** @typedef {import("../contracts.js").PreflightVerdict} PreflightVerdict */

const VERDICT_TEXT = { ready: "Ready", warning: "Ready with warnings", blocked: "Blocked" };
const VERDICT_CLASS = { ready: "ok", warning: "warn", blocked: "bad" };

/**
 * @param {string} kind
 * @param {string|null} who
 * @param {string} why
 */
export function findingItem(kind, who, why) {
  const item = el("li", kind);
  if (who) item.append(el("div", "who", who));
  item.append(el("div", "why", why));
  return item;
}
/**
 * The headsets of one verdict (or blocked, then warned), each with its reasons.
 * @param {PreflightReport} result
 * @param {HTMLElement} list
 * @param {PreflightVerdict} [only]
 */
export function headsetFindings(result, list, only) {
  for (const verdict of /** @type {const} */ (["blocked", "warning"])) {
    if (only && verdict !== only) continue;
    for (const h of result.headsets || []) {
      if (h.verdict !== verdict) continue;
      const reasons = (h.reasons || []).map((r) => r.text).join("; ");
      list.append(findingItem(verdict, h.label || h.headset_id, reasons));
    }
  }
}
export function renderPreflight() {
  const dot = $("pfDot"), verdict = $("pfVerdict"), counts = $("pfCounts");
  const headsets = $("pfHeadsets"), scent = $("pfScent"), warned = $("pfWarned");
  headsets.replaceChildren();
  scent.replaceChildren();
  warned.replaceChildren();
  $("pfScentHead").hidden = true;
  $("pfWarnedHead").hidden = true;
  dot.className = "dot";
  verdict.className = "verdict";
  counts.textContent = "";
  const r = PF.result;
  if (!S.clip) { verdict.textContent = "Select a clip"; return; }
  if (preflightClipNumber() === null) { verdict.textContent = "No Clip Number — the clip cannot be played"; return; }
  if (!r) { verdict.textContent = PF.failed ? "Check unavailable" : "Checking…"; return; }
  dot.classList.add(VERDICT_CLASS[r.verdict] || "bad");
  verdict.classList.add(VERDICT_CLASS[r.verdict] || "bad");
  verdict.textContent = VERDICT_TEXT[r.verdict] || r.verdict;
  const c = r.counts || {};
  counts.textContent = plural(c.headsets || 0, "headset") + ": " + (c.ready || 0) + " ready · " +
    (c.warning || 0) + " warned · " + (c.blocked || 0) + " blocked; " + plural(c.cues || 0, "cue") +
    ((c.cues_skipped || 0) > 0 ? ", " + c.cues_skipped + " skipped" : "");
  // Blocked headsets first, then the scent side, then the headsets with warnings.
  for (const finding of r.reasons || []) headsets.append(findingItem(finding.severity, null, finding.text));
  headsetFindings(r, headsets, "blocked");
  headsetFindings(r, warned, "warning");
  const side = r.scent || {};
  for (const finding of side.reasons || []) {
    if (finding.code === "cue_skipped") continue;
    scent.append(findingItem(finding.severity, null, finding.text));
  }
  for (const cue of side.skipped_cues || []) {
    scent.append(findingItem("warning", "Cue at " + fmt(cue.time_s) + " · " + cue.scent, "not in the active cartridge — it will be skipped"));
  }
  $("pfScentHead").hidden = scent.children.length === 0;
  $("pfWarnedHead").hidden = warned.children.length === 0;
}
