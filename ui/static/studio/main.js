// The Studio page: wiring and start-up.  Outside text (clip, scent, headset names, error
// details) is always placed as text.
import "../shutdown.js";
import "../collapse.js";
import * as OlvFrame from "../frame.js";
import * as api from "./api.js";
import { $, $select } from "./dom.js";
import { S, onHeadsetsChanged, programIdle } from "./state.js";
import { log } from "./view_log.js";
import { refreshButtons } from "./view_transport.js";
import { chooseCatalogue, loadCatalogues, loadClips, selectClip } from "./view_clip.js";
import { buildTimeline, layoutCueLabels } from "./view_timeline.js";
import { wireChapterNav } from "./view_chapters.js";
import { takeSavedPlace, wireVideo } from "./view_video.js";
import { healthPoll } from "./view_monitor.js";
import { headsetPoll, renderHeadsets, scheduleHeadsetRender } from "./view_headsets.js";
import { PREFLIGHT_REFRESH_MS, requestPreflight } from "./preflight.js";
import { openLastShow } from "./view_last_show.js";
import { updateBox, updatePoll, wireUpdate } from "./view_update.js";
import { playPause, retrySeek, stop, waitingRoom } from "./transport.js";
import { handleEvent } from "./events.js";
import { statusPoll } from "./program_status.js";

function wire() {
  onHeadsetsChanged.notify = scheduleHeadsetRender;
  new ResizeObserver(() => layoutCueLabels()).observe($("timeline"));
  wireVideo();
  wireUpdate();
  wireChapterNav();
  $("playPause").addEventListener("click", playPause);
  $("stopBtn").addEventListener("click", stop);
  $("lastShowBtn").addEventListener("click", openLastShow);
  $("retrySeek").addEventListener("click", retrySeek);
  $("waitingRoom").addEventListener("click", waitingRoom);
  const clipSelect = $select("clipSelect");
  clipSelect.addEventListener("change", () => selectClip(clipSelect.value));
  const catalogueSelect = $select("catalogueSelect");
  catalogueSelect.addEventListener("change", () => chooseCatalogue(catalogueSelect.value));
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") statusPoll(); });
}

// Restores the panels (the collapse module does), loads the clips, then the catalogues, then
// the reference video's place; opens the dashboard channel; starts the polls.
let connectionLost = false;

async function start() {
  OlvFrame.mountHeader($("header"), { current: "/studio", extra: updateBox });
  OlvFrame.registerServiceWorker();
  log("info", "Olvanta Studio ready");
  buildTimeline();
  renderHeadsets();
  refreshButtons();
  await loadClips();
  await loadCatalogues();
  // The reference video's place when the page was last left, restored once.
  const place = takeSavedPlace();
  if (place) {
    S.restoreOnce = place;
    await selectClip(place.clipId);
  }
  api.openDashboard({
    open: () => { connectionLost = false; log("info", "Connected to Olvanta server"); statusPoll(); },
    event: (ev) => { handleEvent(ev); },
    // Once per outage: the channel is retried every 3 s, and a line per try would push the
    // show's history out of the log.
    lost: () => {
      if (connectionLost) return;
      connectionLost = true;
      log("warning", "Server connection lost — reconnecting...");
    },
  });
  healthPoll();
  headsetPoll();
  setInterval(healthPoll, 5000);
  setInterval(headsetPoll, 3000);
  setInterval(() => { if (programIdle() && !document.hidden) requestPreflight(); }, PREFLIGHT_REFRESH_MS);
  updatePoll();
  setInterval(updatePoll, 60000);
}

wire();
start();
