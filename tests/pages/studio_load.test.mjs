// The Studio page with a hundred headsets reporting every second: the worst main-thread task is
// measured and printed (not bounded: the machine is shared), the headset monitor is redrawn at
// most once per animation frame however many reports arrive, and its polls read the live records
// without inventories.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, screenshot, sleep, startStudio, waitFor } from "./support.mjs";

const HEADSETS = 100;
const WATCH_MS = 20000;

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

// Installed before the page's own scripts: long tasks from the start, and for every change of
// the headset table the animation frame it happened in.
function instrument() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: "longtask", buffered: true });
  window.__frame = 0;
  const tick = () => { window.__frame += 1; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  window.__tableChanges = new Map();
  document.addEventListener("DOMContentLoaded", () => {
    new MutationObserver(() => {
      window.__tableChanges.set(window.__frame, (window.__tableChanges.get(window.__frame) || 0) + 1);
    }).observe(document.getElementById("headsetRows"), { childList: true, subtree: true, characterData: true, attributes: true });
  });
}

test("a hundred headsets reporting every second", async () => {
  studio.startFleet(HEADSETS, ["--report-ms", "1000"]);
  await studio.waitConnected(HEADSETS);
  const page = await openPage(browser, studio.url("/studio"));
  await page.addInitScript(instrument);
  const statusReads = [];
  page.on("request", (r) => { const u = new URL(r.url()); if (u.pathname === "/headsets/status") statusReads.push(u.search); });
  await page.reload();
  await waitFor("a hundred headsets in the monitor",
                async () => (await page.locator("#headsetRows tr:not(.offline)").count()) === HEADSETS, 60000);
  await sleep(WATCH_MS);

  const result = await page.evaluate(() => ({
    tasks: window.__longTasks,
    frames: window.__frame,
    changedFrames: window.__tableChanges.size,
    mostInOneFrame: Math.max(0, ...window.__tableChanges.values()),
  }));
  const worst = Math.round(Math.max(0, ...result.tasks));
  console.log(`worst long task: ${worst} ms (${result.tasks.length} tasks over 50 ms) with ${HEADSETS} headsets over ${WATCH_MS / 1000} s`);
  console.log(`headset table changed in ${result.changedFrames} of ${result.frames} animation frames`);
  assert.ok(result.changedFrames > 0, "the table followed the reports");
  assert.equal(result.mostInOneFrame, 1, "the table changes once per animation frame at most");
  assert.ok(statusReads.length >= 2, "the monitor polls the live records");
  assert.deepEqual(statusReads.filter((q) => q !== "?view=summary"), [], "every poll reads the records without inventories");
  await screenshot(page, "studio-hundred-headsets");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
