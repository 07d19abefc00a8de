// The Studio page's model.  The program's state and position always come from the Studio
// (dashboard events and /program/status); the page never advances the program itself.
/** @typedef {import("../contracts.js").ProgramState} ProgramState */
/** @typedef {import("../contracts.js").ClipSummary} ClipSummary */
/** @typedef {import("../contracts.js").ClipDocument} ClipDocument */
/** @typedef {import("../contracts.js").CatalogueSummary} CatalogueSummary */
/** @typedef {import("../contracts.js").UpdateStatus} UpdateStatus */

export const CATALOGUE_KEY = "olvanta_dashboard_catalogue";
export const VIDEO_STATE_KEY = "olvanta_reference_video_state";

/**
 * What the page knows of one headset: merged from the status poll and the dashboard events.
 * @typedef {object} HeadsetView
 * @property {string} label
 * @property {string} language
 * @property {unknown} battery
 * @property {string} status
 * @property {boolean} connected
 * @property {string[]|null} caps          unknown (null) until the headset reports them
 * @property {unknown} seek_phase
 * @property {number|null} [sync_error_ms] measured only while it plays the program
 * @property {import("../contracts.js").ShowPart} [show_part]
 * @property {boolean} [can_join]
 */
/**
 * The reference video's place when the page was last left.
 * @typedef {object} VideoPlace
 * @property {string} clipId
 * @property {number} currentTime
 * @property {boolean} wasPlaying
 */
/**
 * @typedef {object} StudioState
 * @property {ClipSummary[]} clips
 * @property {CatalogueSummary[]} catalogues
 * @property {string|null} catalogueId
 * @property {Set<string>|null} members      clip ids of the chosen catalogue; null: no filter
 * @property {string|null} clipId
 * @property {ClipDocument|null} clip
 * @property {{name: string, time_s: number}[]} chapters  sorted by time
 * @property {number} timelineLength
 * @property {number} videoDuration
 * @property {ProgramState} program
 * @property {boolean} held                  only ever taken from the Studio
 * @property {string|null} starting         the clip being started from a Play press, until it starts or is refused
 * @property {boolean} seekPending           a coordinated seek is preparing or scheduled
 * @property {number|null} lastSeekTarget    for Retry
 * @property {string|null} lastSeekKey       seek id and phase last shown
 * @property {boolean} seekFailed
 * @property {number} playhead
 * @property {Map<string, HeadsetView>} headsets  in the order first seen
 * @property {UpdateStatus|null} update
 * @property {boolean} chapterSelectBusy     the operator is using the chapter list
 * @property {VideoPlace|null} restoreOnce
 */

/** @type {StudioState} */
export const S = {
  clips: [], catalogues: [], catalogueId: null, members: null,
  clipId: null, clip: null, chapters: [], timelineLength: 300, videoDuration: 0,
  program: "idle", held: false, starting: null, seekPending: false, lastSeekTarget: null, lastSeekKey: null,
  seekFailed: false, playhead: 0, headsets: new Map(), update: null,
  chapterSelectBusy: false, restoreOnce: null,
};

export function programIdle() { return S.program !== "running" && S.program !== "paused"; }

// ---- clip identity as the page writes it

/** @typedef {ClipSummary|ClipDocument} AnyClip */

/** @param {AnyClip|null|undefined} clip */
export function clipName(clip) { return clip ? (clip.display_name || clip.clip_id) : ""; }

/**
 * "#" and the clip number (when it has one), the name, and the first 8 characters of the id.
 * @param {AnyClip|null|undefined} clip
 */
export function identityOf(clip) {
  if (!clip) return "";
  const number = clip.clip_number !== null && clip.clip_number !== undefined ? "#" + clip.clip_number + " " : "";
  return number + clipName(clip) + " (" + String(clip.clip_id).slice(0, 8) + ")";
}

/** @param {string} id */
export function summaryOf(id) { return S.clips.find((c) => c.clip_id === id) || null; }

/**
 * How an event names its clip: the scheduler's label (`clip`), the display name, the id.
 * @typedef {object} ClipMention
 * @property {string} [clip_id]
 * @property {string} [clip]
 * @property {string} [display]
 */
/**
 * The clip an event speaks of: by id when it carries one, else the selected clip when the
 * names agree, else only the name the event carries.
 * @param {ClipMention} ev
 * @returns {AnyClip|null}
 */
export function eventClip(ev) {
  if (ev.clip_id) return summaryOf(ev.clip_id) || (S.clip && S.clip.clip_id === ev.clip_id ? S.clip : null);
  if (S.clip && (!ev.clip || ev.clip === clipName(S.clip))) return S.clip;
  return null;
}
/** @param {ClipMention} ev */
export function eventIdentity(ev) {
  const clip = eventClip(ev);
  return clip ? identityOf(clip) : (ev.display || ev.clip || "");
}
/** @param {ClipMention} ev */
export function eventName(ev) { return ev.clip || ev.display || clipName(eventClip(ev)) || ""; }

// ---- headsets

/** Told after the headsets changed, so the monitor redraws. */
export const onHeadsetsChanged = { notify: () => {} };

/**
 * What a poll or an event says of a headset; a field left out (or null) keeps the value the page
 * has, except that a null seek phase or sync error clears it.
 * @typedef {object} HeadsetPatch
 * @property {string} [label]
 * @property {string|null} [language]
 * @property {unknown} [battery]
 * @property {string|null} [status]
 * @property {boolean} [connected]
 * @property {string[]|null} [caps]
 * @property {unknown} [seek_phase]
 * @property {number|null} [sync_error_ms]
 * @property {import("../contracts.js").ShowPart} [show_part]
 * @property {boolean} [can_join]
 */
/**
 * @param {string} id
 * @param {HeadsetPatch} patch
 */
export function mergeHeadset(id, patch) {
  if (!id) return;
  /** @type {HeadsetView & Record<string, unknown>} */
  const h = S.headsets.get(id) || { label: id, language: "EN", battery: null, status: "idle", connected: false, caps: null, seek_phase: null };
  for (const [k, v] of Object.entries(patch)) if (v !== undefined && v !== null) h[k] = v;
  if (patch.seek_phase === null) h.seek_phase = null;
  // The sync error is measured only while the headset plays the program: null clears it.
  if (patch.sync_error_ms === null) h.sync_error_ms = null;
  if (patch.show_part === null) h.show_part = null;
  S.headsets.set(id, h);
  onHeadsetsChanged.notify();
}
