// The Headsets page: wiring of its controls, the dashboard events and the start-up.  Everything
// it shows about content state, readiness and progress comes from the Studio; the page computes
// none of it.  Headset names and every other outside text go into the page as text.
import "../shutdown.js";
import "../collapse.js";
import * as OlvFrame from "../frame.js";
import { connectDashboard } from "./api.js";
import { bulkApply, getLogs, queueSave, refresh, toggleIdentify } from "./commands.js";
import { $ } from "./dom.js";
import { loadHeadsets, loadLanguages, refreshOverviewSoon, reloadAll } from "./load.js";
import { S, applyEvent } from "./state.js";
import { adoptActiveRun, openSync, pollNowIf } from "./sync.js";
import { openCatalogues } from "./view_catalogues.js";
import { openDetail } from "./view_detail.js";
import { renderBulk, scheduleRender, setListActions } from "./view_list.js";
import { initProfiles } from "./view_profiles.js";

/** @typedef {import("../contracts.js").DashboardEvent} DashboardEvent */

setListActions({ edited: queueSave, detail: openDetail, identify: toggleIdentify, openRun: () => openSync() });
initProfiles(loadHeadsets);

$("refreshBtn").addEventListener("click", refresh);
$("logsBtn").addEventListener("click", getLogs);
$("bulkApply").addEventListener("click", bulkApply);
$("catalogueBtn").addEventListener("click", openCatalogues);
$("syncBtn").addEventListener("click", () => openSync(false));
$("selectAllBtn").addEventListener("click", () => { for (const id of S.headsets.keys()) S.selection.add(id); scheduleRender(); });
$("clearSelBtn").addEventListener("click", () => { S.selection.clear(); scheduleRender(); });

/** @param {DashboardEvent} ev */
function onEvent(ev) {
  const effect = applyEvent(ev);
  if (effect.render) scheduleRender(effect.reorder, effect.row);
  if (effect.overview) refreshOverviewSoon();
  if (effect.poll) pollNowIf(effect.pollRun === undefined ? null : effect.pollRun);
  if (ev.event === "headset_sync") adoptActiveRun();
}

OlvFrame.mountHeader($("header"), { current: "/headsets" });
OlvFrame.registerServiceWorker();
renderBulk();
(async () => {
  await loadLanguages();
  await reloadAll();
  await adoptActiveRun();
  connectDashboard(onEvent);
})();
