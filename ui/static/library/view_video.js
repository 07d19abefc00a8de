// The reference video: which file it shows, its play controls and the time text.  Cues, chapters
// and the thumbnail are placed from its current position.
import * as el from "./elements.js";
import { timeText } from "./format.js";
import { L, videoDuration } from "./state.js";
import { toast } from "./toast.js";
import { renderMarkers } from "./view_timeline.js";

const video = el.video;

/**
 * Shows a video, or the empty drop zone without one.  `kind` says which message a load error
 * shows: "saved" (the clip's stored reference), "picked" (a file just picked, named `name`).
 * @param {string|null} src
 * @param {string} [kind]
 * @param {string} [name]
 */
export function setVideo(src, kind, name) {
  L.videoReady = false;
  video.pause();
  if (!src) {
    video.removeAttribute("src");
    video.load();
    video.hidden = true;
    el.dropZone.hidden = false;
  } else {
    video.hidden = false;
    el.dropZone.hidden = true;
    video.dataset.kind = kind || "";
    video.dataset.name = name || "";
    video.src = src;
  }
  refreshVideoUi();
}

function refreshVideoUi() {
  const ready = L.videoReady && !video.hidden;
  for (const button of [el.addCueBtn, el.addChapterBtn, el.captureBtn]) button.disabled = !ready;
  el.playBtn.textContent = video.paused ? "▶ Play" : "⏸ Pause";
  refreshTime();
}

function refreshTime() {
  const d = videoDuration();
  el.timeText.textContent = timeText(video.currentTime || 0) + " / " + timeText(d);
  el.progressFill.style.width = d ? Math.min(100, 100 * video.currentTime / d) + "%" : "0";
}

export function initVideo() {
  video.addEventListener("loadedmetadata", () => { L.videoReady = true; refreshVideoUi(); renderMarkers(); });
  video.addEventListener("timeupdate", refreshTime);
  video.addEventListener("play", refreshVideoUi);
  video.addEventListener("pause", refreshVideoUi);
  video.addEventListener("error", () => {
    if (!video.getAttribute("src")) return;
    const kind = video.dataset.kind;
    if (kind === "saved") toast("Reference video not found at stored path", "error");
    else if (kind === "picked") toast("Could not preview \"" + video.dataset.name + "\"", "error");
    video.removeAttribute("src");
    video.hidden = true;
    el.dropZone.hidden = false;
    L.videoReady = false;
    refreshVideoUi();
  });
  el.playBtn.addEventListener("click", () => {
    if (!L.videoReady || video.hidden) { toast("Load a reference video first", "error"); return; }
    if (video.paused) video.play().catch(() => {}); else video.pause();
  });
  el.back5.addEventListener("click", () => { if (L.videoReady) video.currentTime = Math.max(0, video.currentTime - 5); });
  el.fwd5.addEventListener("click", () => { if (L.videoReady) video.currentTime = Math.min(videoDuration(), video.currentTime + 5); });
}
