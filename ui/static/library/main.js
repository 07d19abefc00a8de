// The Media Library page: the clip editor and the catalogue editor.  Media is never uploaded
// through this page (except a reference video in a plain browser): headset media is picked and
// fingerprinted by the desktop window's native dialogs and referenced in place.  Every outside
// text (clip names, file names, error details, imported documents) goes in as text.
//
// This module wires the panels together and starts the page.
import "../collapse.js";
import { mountHeader, registerServiceWorker } from "../frame.js";
import * as api from "./api.js";
import * as el from "./elements.js";
import { L, isDirty, markDirty, payload, textForm } from "./state.js";
import { deleteClip, newClip, openClip, saveClip, startEditor } from "./clip_editor.js";
import { guard, installLeaveGuards } from "./guard.js";
import { initBrowser, reloadBrowser } from "./view_browser.js";
import { openCatalogueEditor } from "./view_catalogue.js";
import { initChapters } from "./view_chapters.js";
import { initCues } from "./view_cues.js";
import { exportOpenClip, importCatalogue, importClip } from "./view_exchange.js";
import { initPicker } from "./view_langpicker.js";
import { initMedia } from "./view_media.js";
import { initReference } from "./view_reference.js";
import { openRelink } from "./view_relink.js";
import { initThumbnail } from "./view_thumbnail.js";
import { initTimeline } from "./view_timeline.js";
import { initVideo } from "./view_video.js";

initBrowser({
  openClip: (id) => guard(() => openClip(id)),
  deleteClip: (id, name) => deleteClip(id, name),
  openCatalogue: (id) => openCatalogueEditor(id),
});
initVideo();
initTimeline();
initReference();
initThumbnail();
initMedia();
initPicker();
initCues();
initChapters();

el.saveBtn.addEventListener("click", () => saveClip());
el.deleteBtn.addEventListener("click", () => { if (L.activeId) deleteClip(L.activeId, el.clipName.value.trim() || "(unnamed)"); });
el.newClipBtn.addEventListener("click", () => guard(newClip));
for (const field of [el.clipName, el.projection, el.stereo]) field.addEventListener("input", markDirty);
el.exportBtn.addEventListener("click", exportOpenClip);
el.importClipBtn.addEventListener("click", () => guard(importClip));
el.importCatBtn.addEventListener("click", importCatalogue);
el.newCatBtn.addEventListener("click", () => openCatalogueEditor(null));

// The browser tests read the editor's payload and dirtiness and open the relink dialog by name.
Object.assign(window, { payload, textForm, isDirty, openRelink });

mountHeader(el.header, { current: "/library" });
registerServiceWorker();
installLeaveGuards();
(async () => {
  Object.assign(L, await api.loadSettings());
  startEditor();
  await reloadBrowser();
  const wanted = decodeURIComponent(location.hash.replace(/^#/, ""));
  if (wanted) await openClip(wanted);
})();
