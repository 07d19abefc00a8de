// The page's fixed elements, looked up once (a module runs after the markup is parsed) and typed.

/**
 * @template {HTMLElement} T
 * @param {string} id
 * @returns {T}
 */
function byId(id) {
  return /** @type {T} */ (document.getElementById(id));
}

/** @type {HTMLElement} */ export const header = byId("header");
// clip browser
/** @type {HTMLUListElement} */ export const clipList = byId("clipList");
/** @type {HTMLUListElement} */ export const catalogueList = byId("catalogueList");
/** @type {HTMLButtonElement} */ export const importClipBtn = byId("importClipBtn");
/** @type {HTMLButtonElement} */ export const newClipBtn = byId("newClipBtn");
/** @type {HTMLButtonElement} */ export const importCatBtn = byId("importCatBtn");
/** @type {HTMLButtonElement} */ export const newCatBtn = byId("newCatBtn");
// reference video and timeline
/** @type {HTMLVideoElement} */ export const video = byId("refVideo");
/** @type {HTMLDivElement} */ export const dropZone = byId("dropZone");
/** @type {HTMLDivElement} */ export const timeline = byId("timeline");
/** @type {HTMLDivElement} */ export const progressFill = byId("progressFill");
/** @type {HTMLDivElement} */ export const markers = byId("markers");
/** @type {HTMLButtonElement} */ export const back5 = byId("back5");
/** @type {HTMLButtonElement} */ export const playBtn = byId("playBtn");
/** @type {HTMLButtonElement} */ export const fwd5 = byId("fwd5");
/** @type {HTMLSpanElement} */ export const timeText = byId("timeText");
/** @type {HTMLButtonElement} */ export const addCueBtn = byId("addCueBtn");
/** @type {HTMLButtonElement} */ export const addChapterBtn = byId("addChapterBtn");
/** @type {HTMLButtonElement} */ export const captureBtn = byId("captureBtn");
// clip info
/** @type {HTMLInputElement} */ export const clipNumber = byId("clipNumber");
/** @type {HTMLInputElement} */ export const clipName = byId("clipName");
/** @type {HTMLSelectElement} */ export const projection = byId("projection");
/** @type {HTMLSelectElement} */ export const stereo = byId("stereo");
/** @type {HTMLInputElement} */ export const refField = byId("refField");
/** @type {HTMLButtonElement} */ export const refBrowse = byId("refBrowse");
/** @type {HTMLButtonElement} */ export const refClear = byId("refClear");
/** @type {HTMLDivElement} */ export const thumbSwatch = byId("thumbSwatch");
/** @type {HTMLButtonElement} */ export const thumbUpload = byId("thumbUpload");
/** @type {HTMLButtonElement} */ export const thumbClear = byId("thumbClear");
// headset media, cues, chapters
/** @type {HTMLSpanElement} */ export const mediaCount = byId("mediaCount");
/** @type {HTMLDivElement} */ export const mediaRows = byId("mediaRows");
/** @type {HTMLButtonElement} */ export const addLangBtn = byId("addLangBtn");
/** @type {HTMLUListElement} */ export const cueRows = byId("cueRows");
/** @type {HTMLUListElement} */ export const chapterRows = byId("chapterRows");
// bottom bar
/** @type {HTMLSpanElement} */ export const statusText = byId("statusText");
/** @type {HTMLButtonElement} */ export const exportBtn = byId("exportBtn");
/** @type {HTMLButtonElement} */ export const deleteBtn = byId("deleteBtn");
/** @type {HTMLButtonElement} */ export const saveBtn = byId("saveBtn");
// file inputs of a plain browser
/** @type {HTMLInputElement} */ export const videoInput = byId("videoInput");
/** @type {HTMLInputElement} */ export const thumbInput = byId("thumbInput");
