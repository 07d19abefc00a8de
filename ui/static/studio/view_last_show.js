// The Last show dialog: what happened in the newest recorded show, per headset with the worst
// sync error first, and its CSV export.
import * as api from "./api.js";
import { detailOf } from "../frame.js";
import { $, $link, el } from "./dom.js";
import { fmt, plural } from "./format.js";
import { log } from "./view_log.js";
import { DRIFT_THRESHOLD_MS } from "./view_headsets.js";
/** @typedef {import("../contracts.js").ShowRecord} ShowRecord */
/** @typedef {import("../contracts.js").ShowHeadset} ShowHeadset */

/** @type {Record<string, string>} */
const ENDED_TEXT = { completed: "completed", stopped: "stopped by the operator", replaced: "replaced by another start",
                     interrupted: "interrupted (the Studio stopped during the show)" };
/** A signed whole number of ms ("+12 ms", "−3 ms"), "–" without a value. @param {unknown} value */
function msText(value) {
  const n = Number(value);
  if (value === null || value === undefined || !Number.isFinite(n)) return "–";
  const r = Math.round(n);
  return (r > 0 ? "+" : r < 0 ? "−" : "") + Math.abs(r) + " ms";
}
/** @param {unknown} epochS */
function clockText(epochS) {
  const n = Number(epochS);
  if (!Number.isFinite(n) || n <= 0) return "–";
  return new Date(n * 1000).toLocaleString();
}
/** @param {ShowHeadset} h */
function worstSize(h) {
  const w = h.sync_error_ms && Number(h.sync_error_ms.worst);
  return Number.isFinite(w) ? Math.abs(Number(w)) : -1;
}
/**
 * @param {HTMLElement} list
 * @param {string} term
 * @param {string} text
 */
function fact(list, term, text) { list.append(el("dt", null, term), el("dd", null, text)); }
/** @param {unknown} value */
function syncClass(value) {
  const size = Math.abs(Number(value));
  if (!Number.isFinite(size)) return "";
  return size >= DRIFT_THRESHOLD_MS ? "bad" : size >= DRIFT_THRESHOLD_MS / 2 ? "warn" : "";
}
/**
 * @param {ShowRecord|null} show
 * @param {string} note what is said instead of a record: why there is none to show
 */
function renderLastShow(show, note) {
  const facts = $("lastShowFacts"), rows = $("lastShowRows");
  facts.replaceChildren();
  rows.replaceChildren();
  $("lastShowNote").hidden = true;
  $("lastShowTable").hidden = !show;
  $("lastShowLegend").hidden = !show;
  $("lastShowCsv").hidden = !show;
  if (!show) {
    $("lastShowTitle").textContent = "Last show";
    $("lastShowNote").textContent = note;
    $("lastShowNote").hidden = false;
    return;
  }
  const clip = show.clip || {};
  $("lastShowTitle").textContent = "Last show — " + (clip.name || clip.clip_id || "");
  const ended = show.state === "open" ? "still running" : ((show.ended && ENDED_TEXT[show.ended]) || show.ended || "");
  fact(facts, "Started", clockText(show.started_at));
  fact(facts, "Ended", ended + (show.ended_at ? " · " + clockText(show.ended_at) : ""));
  const skipped = (show.skipped_headsets || []).map((h) => (h.label || h.headset_id) + " (" + h.reason + ")");
  fact(facts, "Headsets", (show.participants || []).length + " took part" +
       (skipped.length ? "; skipped: " + skipped.join(", ") : ""));
  const cues = show.cues || {};
  fact(facts, "Cues", (cues.fired || 0) + " of " + (cues.planned || 0) + " fired" +
       ((cues.skipped || []).length ? ", " + cues.skipped.length + " not in the cartridge" : "") +
       (cues.worst_late_ms !== null && cues.worst_late_ms !== undefined ? " · latest " + Number(cues.worst_late_ms).toFixed(1) + " ms late" : ""));
  const seeks = (show.seeks || []).map((s) => fmt(s.target_s) + " " + s.phase +
    ((s.failed || []).length ? " (failed: " + s.failed.map((f) => (f.label || f.headset) + " " + f.reason).join(", ") + ")" : ""));
  fact(facts, "Seeks", seeks.length ? seeks.join("; ") : "none");
  fact(facts, "Waiting room", plural((show.waiting_room_holds || []).length, "hold"));
  const headsets = (show.headsets || []).slice().sort((a, b) => worstSize(b) - worstSize(a));
  for (const h of headsets) {
    const row = el("tr");
    const notes = [h.joined ? "joined" : "", h.not_playing ? "not playing" : "",
                   h.returns ? h.returns + (h.returns === 1 ? " return" : " returns") : "",
                   h.returns_failed ? h.returns_failed + " return(s) failed" : ""].filter(Boolean);
    const name = el("td", null, (h.label || h.headset_id) + (notes.length ? " · " + notes.join(", ") : ""));
    name.title = h.headset_id;
    const sync = h.sync_error_ms || {};
    row.append(name, el("td", syncClass(h.start_error_ms), msText(h.start_error_ms)),
               el("td", syncClass(sync.median), msText(sync.median)), el("td", syncClass(sync.worst), msText(sync.worst)),
               el("td", null, String(h.drift_corrections || 0)),
               el("td", null, (h.disconnects || 0) + (h.reconnects ? " / " + h.reconnects + " back" : "")),
               el("td", h.seeks_failed ? "bad" : "", String(h.seeks_failed || 0)));
    rows.append(row);
  }
  $link("lastShowCsv").href = api.showCsvUrl(show.show_id);
}

export async function openLastShow() {
  /** @type {ShowRecord|null} */
  let show = null;
  let note = "No show has been recorded yet.";
  try {
    const list = await api.getLatestShows();
    const first = list.ok && list.body && Array.isArray(list.body.shows) ? list.body.shows[0] : null;
    if (!list.ok) {
      note = "Could not read the show records: " + detailOf(list);
    } else if (first && first.state === "unreadable") {
      note = "The last show's record could not be read: " + (first.error || "unknown error");
    } else if (first && first.show_id) {
      const r = await api.getShow(first.show_id);
      if (r.ok && r.body) show = r.body;
      else note = "The last show's record could not be read: " + detailOf(r);
    }
  } catch (e) { log("error", "Could not load the last show"); return; }
  renderLastShow(show, note);
  const box = $("lastShow");
  const closeButton = $("lastShowClose");
  box.hidden = false;
  const close = () => {
    box.hidden = true;
    closeButton.removeEventListener("click", close);
    document.removeEventListener("keydown", key, true);
  };
  /** @param {KeyboardEvent} e */
  const key = (e) => { if (e.key === "Escape") { e.preventDefault(); close(); } };
  closeButton.addEventListener("click", close);
  document.addEventListener("keydown", key, true);
  closeButton.focus();
}
