// The Headsets page with a hundred headsets, each assigned a catalogue of 200 clips in four
// languages, while a sync runs: the worst main-thread task is measured and printed (not bounded:
// the machine is shared), together with the processor time the browser's trace gives for the
// page's tasks over 50 ms (a task that waits for a busy processor is long without being heavy) and
// the worst task of an idle control page running a 2 ms timer every 10 ms over the same time; the
// overview keeps refreshing, and the rows are updated in place, never rebuilt.  The page reads the
// compact answers (no asset rows) over and over, and one headset's assets only when the operator
// opens it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, openPage, screenshot, sleep, startStudio, waitFor } from "./support.mjs";

const HEADSETS = 100;
const CLIPS = 200;
const LANGUAGES = ["EN", "FR", "DE", "NL"];
const WATCH_MS = 20000;

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  const dir = join(studio.root, "media");
  mkdirSync(dir, { recursive: true });
  const members = {};
  for (let c = 0; c < CLIPS; c++) {
    const languages = LANGUAGES.map((language) => {
      const bytes = randomBytes(2048);
      const filename = `clip${c}_${language}.mp4`;
      writeFileSync(join(dir, filename), bytes);
      return { language, source_path: join(dir, filename), filename, size_bytes: bytes.length,
               sha256: createHash("sha256").update(bytes).digest("hex") };
    });
    const clip = await studio.api("/clips", { json: { display_name: `Clip ${c}`, projection: "equirect180", stereo: "sbs", languages } });
    members[clip.clip_id] = LANGUAGES;
  }
  const catalogue = await studio.api("/catalogues", { json: { name: "Everything", clips: members } });
  const ids = Array.from({ length: HEADSETS }, (_, i) => `sim-${String(i + 1).padStart(3, "0")}`);
  await studio.api("/headsets/assignments", { json: { headset_ids: ids, add: [catalogue.catalogue_id] } });
  const storage = join(studio.root, "headsets");
  mkdirSync(storage);
  // Slow downloads keep the run going for the whole watch.
  studio.startFleet(HEADSETS, ["--report-ms", "1000", "--storage", storage, "--rate-kbps", "200"]);
  await studio.waitConnected(HEADSETS);
  browser = await launchBrowser();
});

// The most processor time that any renderer main-thread task longer than 50 ms took, from a
// trace of the "toplevel" category (wall time "dur", thread time "tdur", in microseconds).
function longTaskCpuMs(path) {
  const trace = JSON.parse(readFileSync(path, "utf8"));
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args && e.args.name === "CrRendererMain")
    .map((e) => `${e.pid}/${e.tid}`));
  let most = 0;
  for (const e of events) {
    if (e.ph === "X" && mains.has(`${e.pid}/${e.tid}`) && (e.dur || 0) > 50000 && typeof e.tdur === "number") most = Math.max(most, e.tdur);
  }
  return Math.round(most / 1000);
}

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

// Installed before the page's own scripts: long tasks from the start, and every row removed
// from the headset table (a rebuilt table removes them all).
function instrument() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ at: entry.startTime, ms: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  window.__rowsRemoved = 0;
  window.__badgeChanges = 0;
  document.addEventListener("DOMContentLoaded", () => {
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "childList" && r.target.id === "headsetRows") window.__rowsRemoved += [...r.removedNodes].filter((n) => !n.isConnected).length;
        const badge = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        if (badge && badge.classList && badge.classList.contains("sync-badge")) window.__badgeChanges += 1;
      }
    }).observe(document.getElementById("headsetRows"), { childList: true, subtree: true, characterData: true });
  });
}

test("a hundred headsets × 200 clips × 4 languages during a sync", async () => {
  const page = await openPage(browser, "about:blank", { viewport: { width: 1280, height: 800 } });
  await page.addInitScript(instrument);
  const overviewRequests = [];
  /** Every address the page and its reading worker asked for. */
  const requested = [];
  page.on("request", (r) => { const u = new URL(r.url()); requested.push(`${r.method()} ${u.pathname}${u.search}`); });
  page.on("requestfinished", (r) => { if (new URL(r.url()).pathname === "/headsets/overview") overviewRequests.push(Date.now()); });
  await page.goto(studio.url("/headsets"));
  await waitFor("a hundred rows online", async () => (await page.textContent("#onlineCount")) === `${HEADSETS} / ${HEADSETS} online`, 60000);
  await waitFor("every inventory reported", async () => {
    const o = await studio.api("/headsets/overview");
    return Object.values(o.headsets).every((e) => e.reconciliation.inventory_known);
  }, 60000, 1000);

  await page.click("#selectAllBtn");
  await page.click("#syncBtn");
  await page.locator("#startSync").waitFor({ timeout: 60000 });
  if (await page.locator("#ackWarnings").count()) await page.check("#ackWarnings");
  const control = await (await browser.newContext()).newPage();
  await control.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push(e.duration); }).observe({ type: "longtask" });
    setInterval(() => { const t = performance.now(); while (performance.now() - t < 2) { /* busy */ } }, 10);
  });
  const tracePath = join(studio.root, "trace.json");
  await browser.startTracing(page, { path: tracePath, categories: ["toplevel"] });
  const startedAt = await page.evaluate(() => performance.now());
  await page.click("#startSync");
  await page.locator("#cancelSync").waitFor({ timeout: 60000 });
  await waitFor("transfers under way", async () => /transferring now/.test(await page.textContent("#syncDialog .sub")), 30000);
  // Half the watch with the progress dialog open, half on the list with its live badges.
  await sleep(WATCH_MS / 2);
  await screenshot(page, "headsets-hundred-progress");
  await page.click("#syncClose");
  const listFrom = Date.now();
  await sleep(WATCH_MS / 2);
  await screenshot(page, "headsets-hundred-list");

  const result = await page.evaluate((from) => ({
    tasks: window.__longTasks.filter((t) => t.at >= from).map((t) => t.ms),
    rowsRemoved: window.__rowsRemoved,
    badgeChanges: window.__badgeChanges,
    rows: document.querySelectorAll("#headsetRows tr.row").length,
  }), startedAt);
  await browser.stopTracing();
  const worst = Math.round(Math.max(0, ...result.tasks));
  const cpu = longTaskCpuMs(tracePath);
  const controlTasks = await control.evaluate(() => window.__longTasks);
  await control.context().close();
  const refreshes = overviewRequests.filter((t) => t >= listFrom).length;
  console.log(`worst long task: ${worst} ms (${result.tasks.length} tasks over 50 ms) with ${HEADSETS} headsets × ${CLIPS} clips × ${LANGUAGES.length} languages over ${WATCH_MS / 1000} s of sync; on the processor at most ${cpu} ms of any task over 50 ms; control page: ${Math.round(Math.max(0, ...controlTasks))} ms (${controlTasks.length} tasks over 50 ms)`);
  console.log(`overview refreshed ${refreshes} times in ${WATCH_MS / 2000} s on the list; ${result.badgeChanges} badge changes`);
  assert.equal(result.rows, HEADSETS);
  assert.equal(result.rowsRemoved, 0, "rows are updated in place, never rebuilt");
  assert.ok(refreshes >= 2, "the overview follows the sync");
  assert.ok(result.badgeChanges > 0, "the badges follow the sync");

  // The operator cancels the run from the page while headsets are mid-download: the Studio
  // serves on (a downloader hanging up mid-file once ended the process with SIGPIPE).
  await page.click("#syncBtn");
  await page.locator("#cancelSync").waitFor({ timeout: 90000 });
  await page.click("#cancelSync");
  await page.click("#cancelSync");
  const seen = new Set();
  try {
    await waitFor("the cancel", async () => {
      for (const t of await page.$$eval(".ov-toast", (items) => items.map((x) => x.textContent))) seen.add(t);
      return [...seen].some((t) => /^Cancel requested/.test(t));
    }, 60000);
  } finally {
    console.log(`toasts: ${[...seen].join(" | ")}`);
    await screenshot(page, "headsets-hundred-cancel");
  }
  await sleep(2000);
  assert.equal((await studio.api("/health")).headsets_connected, HEADSETS, "the Studio is still serving");

  // One headset's assets come from its own detail, read when the operator opens it.
  const installed = (await studio.api("/headsets/sim-001/detail")).installed;
  assert.ok(installed.length > 0);
  await page.click("#syncClose");
  await page.locator("#syncDialog").waitFor({ state: "hidden" });
  await page.locator("tr.row[data-headset='sim-001'] button.detail-btn").click();
  const dialog = page.locator("#detailDialog");
  await dialog.waitFor();
  await waitFor("the installed assets", async () => (await dialog.locator(".item").count()) >= installed.length);
  assert.match(await dialog.textContent(), /Clip \d+ – (EN|FR|DE|NL)/);
  await screenshot(page, "headsets-hundred-detail");
  await page.keyboard.press("Escape");

  // What the page read over and over: the compact forms only, never an answer with every asset of
  // every headset.
  const reads = (method, path) => requested.filter((r) => r.startsWith(`${method} ${path}`));
  const table = [
    ["GET", "/headsets/overview", "?view=summary"],
    ["GET", "/headsets/status", "?view=summary"],
    ["POST", "/sync/readiness", "?view=summary"],
    ["GET", "/sync/runs/", "?view=summary"],
  ];
  for (const [method, path, query] of table) {
    const all = reads(method, path).filter((r) => !/\/sync\/runs\/(active|[^/?]+\/cancel)/.test(r));
    assert.ok(all.length > 0, `${method} ${path} was read`);
    assert.deepEqual(all.filter((r) => !r.endsWith(query)), [], `${method} ${path} read only as ${query}`);
  }
  assert.deepEqual(reads("GET", "/headsets/").filter((r) => r.endsWith("/detail")), ["GET /headsets/sim-001/detail"]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
