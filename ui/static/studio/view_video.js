// The reference video and the now-playing bar.  The video is muted and follows the program at
// the position the Studio reports; it never drives the program.
import * as api from "./api.js";
import { $, $button, $input, $video, session } from "./dom.js";
import { S, VIDEO_STATE_KEY } from "./state.js";
import { log } from "./view_log.js";
import { buildTimeline, setPlayhead } from "./view_timeline.js";

let videoWanted = false;      // the program runs, so the video should play
let clickToStart = false;     // the browser refused to start it: the next click does

const video = () => $video("refVideo");

export function loadVideo() {
  const v = video();
  const ref = S.clip && S.clip.reference_media && S.clip.reference_media.filename;
  videoWanted = false;
  if (!ref || !S.clip) {
    v.removeAttribute("src");
    v.load();
    v.hidden = true;
    $("videoPlaceholder").hidden = false;
    $("nowRef").textContent = "No reference video";
    return;
  }
  $("nowRef").textContent = ref;
  v.hidden = false;
  $("videoPlaceholder").hidden = true;
  v.src = api.previewVideoUrl(S.clip.clip_id);
  v.load();
}

function startVideo() {
  const v = video();
  v.muted = v.muted || Number($input("volume").value) === 0;
  const attempt = v.play();
  if (attempt && attempt.catch) attempt.catch(() => { clickToStart = true; });
}

/**
 * Makes the video follow the program at the position the Studio reported: a paused video
 * jumps when more than 1 s away, a playing one when more than 2 s.
 * @param {unknown} position seconds
 * @param {boolean} running
 */
export function followProgram(position, running) {
  const v = video();
  videoWanted = running;
  if (!v.getAttribute("src") || v.hidden) return;
  const pos = Math.max(0, Number(position) || 0);
  if (running) {
    if (v.paused) {
      if (Math.abs(v.currentTime - pos) > 1 && pos > 0) v.currentTime = pos;
      else if (pos === 0) v.currentTime = 0;
      startVideo();
    } else if (Math.abs(v.currentTime - pos) > 2) {
      v.currentTime = pos;
    }
  } else {
    v.pause();
    if (pos === 0) v.currentTime = 0;
    else if (Math.abs(v.currentTime - pos) > 0.25) v.currentTime = pos;
  }
}

export function wireVideo() {
  const v = video();
  v.addEventListener("error", () => {
    if (!v.getAttribute("src")) return;
    log("warning", "Preview video not found");
    v.hidden = true;
    $("videoPlaceholder").hidden = false;
  });
  v.addEventListener("loadedmetadata", () => {
    if (isFinite(v.duration) && v.duration > 0) {
      S.videoDuration = v.duration;
      buildTimeline();
    }
    if (S.restoreOnce && S.restoreOnce.clipId === S.clipId) {
      v.currentTime = S.restoreOnce.currentTime || 0;
      S.restoreOnce = null;
    }
  });
  v.addEventListener("timeupdate", () => {
    if (!v.paused && S.program === "running") setPlayhead(v.currentTime);
  });
  document.addEventListener("click", () => {
    if (clickToStart && videoWanted && v.paused && v.getAttribute("src")) { clickToStart = false; startVideo(); }
  }, true);

  const mute = $button("muteBtn");
  const volume = $input("volume");
  mute.addEventListener("click", () => {
    v.muted = !v.muted;
    if (!v.muted && Number(volume.value) === 0) volume.value = "80";
    v.volume = Number(volume.value) / 100;
    volume.hidden = v.muted;
    mute.textContent = v.muted ? "🔇" : "🔊";
    mute.title = v.muted ? "Unmute reference video" : "Mute reference video";
    mute.setAttribute("aria-label", mute.title);
  });
  volume.addEventListener("input", () => {
    const level = Number(volume.value);
    v.volume = level / 100;
    if (level === 0) {
      v.muted = true;
      mute.textContent = "🔇";
    }
  });

  // Clip, position and playing state are kept when the page is left, for its next load.
  window.addEventListener("pagehide", () => {
    if (!S.clipId) return;
    session(VIDEO_STATE_KEY, JSON.stringify({ clipId: S.clipId, currentTime: v.currentTime || 0, wasPlaying: !v.paused }));
  });
}

/**
 * The place saved when the page was last left, if its clip is in the library; the saved place
 * is forgotten either way.
 * @returns {import("./state.js").VideoPlace|null}
 */
export function takeSavedPlace() {
  /** @type {import("./state.js").VideoPlace|null} */
  let place = null;
  try {
    const saved = JSON.parse(session(VIDEO_STATE_KEY) || "null");
    if (saved && saved.clipId && S.clips.some((c) => c.clip_id === saved.clipId)) place = saved;
  } catch (e) { /* nothing saved */ }
  try { sessionStorage.removeItem(VIDEO_STATE_KEY); } catch (e) { /* storage unavailable */ }
  return place;
}
