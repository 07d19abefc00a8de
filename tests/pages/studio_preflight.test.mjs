// The Studio page's pre-show check: the panel of the selected clip with blocked and warned
// headsets and the cues that would be skipped, refreshed when headsets come (never more than once
// a second), hostile headset names shown as text, and Play while something is blocked asking the
// operator first — Cancel starts nothing, "Play anyway" starts the show; the "Last show" dialog
// then tells what happened.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  HOSTILE_TEXT, createClip, eventTexts, expectNoSeriousA11yViolations, expectVisibleTexts, launchBrowser, openPage, screenshot, startStudio, waitFor, waitForLog,
} from "./support.mjs";

let studio;
let browser;
let clip;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  await studio.api("/config/cartridge", { json: { scent_cartridge: { "01": "Rose" } } });
  clip = await createClip(studio, {
    name: "Harbour Lights",
    cues: [
      { time_s: 2, type: "scent", scent: "Rose", duration_s: 2 },
      { time_s: 67, type: "scent", scent: "Smoke", duration_s: 3 },
    ],
    chapters: [{ name: "Opening", time_s: 0 }, { name: "Pier", time_s: 20 }],
  });
  // sim-02 is saved as French, which the clip has no media for; sim-01 carries a hostile name.
  await studio.api("/headset-config/headset", { json: { hostname: "sim-01", label: HOSTILE_TEXT, language: "EN" } });
  await studio.api("/headset-config/headset", { json: { hostname: "sim-02", label: "Balcony 2", language: "FR" } });
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

const verdictText = (page) => page.textContent("#pfVerdict");
const listed = (page, selector) => page.$$eval(selector, (items) => items.map((i) => ({
  kind: i.className, who: i.querySelector(".who") ? i.querySelector(".who").textContent : null, why: i.querySelector(".why").textContent,
})));

test("the pre-show check shows what would go wrong and Play asks first", async () => {
  studio.startFleet(3, ["--clip-s", "30", "--no-seek-v2", "sim-03"]);
  await studio.waitConnected(3);
  const page = await openPage(browser, studio.url("/studio"));
  assert.equal(await verdictText(page), "Select a clip");

  await page.selectOption("#clipSelect", clip.clip_id);
  await waitFor("the blocked verdict", async () => (await verdictText(page)) === "Blocked");
  await waitFor("three headsets counted", async () => /^3 headsets: /.test(await page.textContent("#pfCounts")));
  // Blocked headsets first, each with its reasons; those with warnings after the scent side.
  const blocked = await listed(page, "#pfHeadsets li");
  assert.equal(blocked.length, 1);
  assert.equal(blocked[0].kind, "blocked");
  assert.equal(blocked[0].who, "Balcony 2");
  assert.match(blocked[0].why, /No media for language FR/);
  const headsets = await listed(page, "#pfWarned li");
  assert.ok(headsets.every((h) => h.kind === "warning"), JSON.stringify(headsets));
  assert.ok(headsets.some((h) => h.kind === "warning" && /seek_v2/.test(h.why)), JSON.stringify(headsets));
  assert.ok(headsets.some((h) => h.who === HOSTILE_TEXT), JSON.stringify(headsets));
  const scent = await listed(page, "#pfScent li");
  assert.ok(scent.some((s) => s.who === "Cue at 1:07 · Smoke" && /skipped/.test(s.why)), JSON.stringify(scent));
  assert.ok(scent.some((s) => /dongle/.test(s.why)), JSON.stringify(scent));
  await screenshot(page, "studio-preflight-1600x900");
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
    await page.setViewportSize(viewport);
    // The panel and the headset monitor both stay on screen beside the video.
    const panel = await page.$eval("#preflightPanel", (p) => p.getBoundingClientRect().toJSON());
    const monitor = await page.$eval("#headsetPanel", (p) => p.getBoundingClientRect().toJSON());
    assert.ok(panel.bottom <= monitor.top + 1 && monitor.bottom <= viewport.height, JSON.stringify({ panel, monitor }));
    await screenshot(page, `studio-preflight-${viewport.width}x${viewport.height}`);
  }

  // A headset that connects is in the check without a reload.
  studio.startFleet(1, ["--id-prefix", "late"]);
  await waitFor("four headsets counted", async () => /^4 headsets: /.test(await page.textContent("#pfCounts")), 20000);

  // Until Play is pressed every check is the panel's own: never two within a second.
  // Start times as the page's own clock took them: the driver hears of requests later, and
  // unevenly on a busy machine.
  const checks = await page.evaluate(() => performance.getEntriesByType("resource")
    .filter((e) => e.name.endsWith("/program/preflight")).map((e) => e.startTime));
  const gaps = checks.slice(1).map((t, i) => t - checks[i]);
  assert.ok(checks.length >= 2 && gaps.every((g) => g >= 950), JSON.stringify(gaps));

  // Play while blocked: the question, with the blocked headset; Cancel starts nothing.
  await page.click("#playPause");
  await waitFor("the confirmation", () => page.isVisible("#pfConfirm"));
  assert.match(await page.textContent("#pfConfirmText"), /^1 of 4 headsets blocked/);
  assert.deepEqual((await listed(page, "#pfConfirmList li")).map((h) => h.who), ["Balcony 2"]);
  await page.setViewportSize({ width: 1280, height: 800 });
  await screenshot(page, "studio-preflight-confirm-1280x800");
  await page.click("#pfCancel");
  await waitForLog(page, /cancelled at the pre-show check$/);
  assert.equal(await page.isVisible("#pfConfirm"), false);
  assert.equal((await studio.api("/program/status")).state, "idle");
  assert.ok(!(await eventTexts(page)).some((t) => /buffering/.test(t)));

  // Escape is a Cancel as well; "Play anyway" starts the show.
  await page.click("#playPause");
  await waitFor("the confirmation", () => page.isVisible("#pfConfirm"));
  await page.keyboard.press("Escape");
  await waitFor("the confirmation to close", async () => !(await page.isVisible("#pfConfirm")));
  await page.click("#playPause");
  await waitFor("the confirmation", () => page.isVisible("#pfConfirm"));
  await page.click("#pfGo");
  await waitForLog(page, "Harbour Lights — buffering (3s)...");
  await waitFor("Pause on the button", async () => (await page.textContent("#playPause")) === "Pause", 20000);
  await page.click("#stopBtn");
  await waitFor("Play on the button", async () => (await page.textContent("#playPause")) === "Play");

  // The record of that show: the headsets that took part, worst first, and the one skipped.
  await page.click("#lastShowBtn");
  await waitFor("the last show", () => page.isVisible("#lastShow"));
  assert.equal(await page.textContent("#lastShowTitle"), "Last show — Harbour Lights");
  await expectNoSeriousA11yViolations(page, "the Last show dialog", "#lastShow");
  // The columns' meanings are shown under the table, not only in a hover.
  await expectVisibleTexts(page, [
    ["#lastShowLegend", /Start: when it began playing against the common moment/],
    ["#lastShowLegend", /Sync median \/ Sync worst: median and largest sync error over the show/],
    ["#lastShowLegend", /Drift fixes: drift corrections sent/],
  ]);
  const facts = await page.$$eval("#lastShowFacts dd", (d) => d.map((x) => x.textContent));
  assert.match(facts[1], /^stopped by the operator/);
  assert.match(facts[2], /^3 took part; skipped: Balcony 2 \(missing_language\)$/);
  const names = await page.$$eval("#lastShowRows tr td:first-child", (c) => c.map((x) => x.textContent));
  assert.deepEqual([...names].sort(), [HOSTILE_TEXT, "Headset #1", "Headset #2"].sort());
  const worst = await page.$$eval("#lastShowRows tr td:nth-child(4)", (c) => c.map((x) => x.textContent));
  const sizes = worst.map((t) => (t === "–" ? -1 : Number(t.replace(/[^0-9]/g, ""))));
  assert.deepEqual(sizes, [...sizes].sort((a, b) => b - a), JSON.stringify(worst));
  assert.match(await page.getAttribute("#lastShowCsv", "href"), /^\/shows\/\d{8}T\d{6}Z-[0-9a-f]{8}\/export\?format=csv$/);
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
    await page.setViewportSize(viewport);
    await screenshot(page, `studio-last-show-${viewport.width}x${viewport.height}`);
  }
  await page.keyboard.press("Escape");
  await waitFor("the last show to close", async () => !(await page.isVisible("#lastShow")));
  assert.equal(await page.$$eval("#lastShow img", (i) => i.length), 0);

  // When there is no record to show, the dialog says why: none yet, the list or the newest record
  // could not be read (the reason stays text).
  const json = (status, body) => (route) =>
    route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  const noRecords = [
    { what: "nothing recorded", list: json(200, { shows: [], total: 0, offset: 0 }),
      note: "No show has been recorded yet." },
    { what: "the list fails", list: json(500, { detail: HOSTILE_TEXT }),
      note: "Could not read the show records: " + HOSTILE_TEXT },
    { what: "the newest record is unreadable",
      list: json(200, { shows: [{ show_id: "s1", state: "unreadable", error: "show.json: unexpected end of input" }], total: 1, offset: 0 }),
      note: "The last show's record could not be read: show.json: unexpected end of input" },
    { what: "the record is gone when read",
      list: json(200, { shows: [{ show_id: "s2", state: "closed" }], total: 1, offset: 0 }),
      record: json(404, { detail: "Show not found" }),
      note: "The last show's record could not be read: Show not found" },
  ];
  for (const c of noRecords) {
    const isList = (url) => url.pathname === "/shows";
    const isRecord = (url) => url.pathname.startsWith("/shows/");
    await page.route(isList, c.list);
    if (c.record) await page.route(isRecord, c.record);
    await page.click("#lastShowBtn");
    await waitFor("the last show: " + c.what, () => page.isVisible("#lastShow"));
    assert.equal(await page.textContent("#lastShowNote"), c.note, c.what);
    assert.equal(await page.isVisible("#lastShowTable"), false, c.what);
    await page.keyboard.press("Escape");
    await waitFor("the last show to close", async () => !(await page.isVisible("#lastShow")));
    await page.unroute(isList);
    if (c.record) await page.unroute(isRecord);
  }
  // The browser reports the refused reads made up above; nothing else may be reported.
  page.problems = page.problems.filter((p) => !(/Failed to load resource/.test(p) && /\/shows[?/]/.test(p)));
  assert.equal(await page.$$eval("#lastShow img", (i) => i.length), 0);

  // The hostile name stayed text.
  assert.equal(await page.$$eval("#preflightPanel img", (i) => i.length), 0);
  assert.deepEqual(page.problems, []);
  assert.deepEqual(page.dialogs, []);
  await page.context().close();
});
