// The Studio page when things go wrong: a chapter seek that a headset refuses and its Retry, a
// reload of the page in the middle of that failure, and a Studio that ends and starts again on
// the same port and data folder while the page stays open.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  HOSTILE_TEXT, createClip, eventTexts, launchBrowser, openPage, screenshot, startStudio, waitFor, waitForLog,
} from "./support.mjs";

let studio;
let browser;
let clip;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  await studio.api("/config/cartridge", { json: { scent_cartridge: { "01": "Rose" } } });
  clip = await createClip(studio, {
    name: "Night Dive",
    cues: [{ time_s: 30, type: "scent", scent: "Rose", duration_s: 2 }],
    chapters: [{ name: "Surface", time_s: 0 }, { name: "Reef", time_s: 15 }],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

const statusText = (page) => page.textContent("#statusText");
const retryShown = (page) => page.isVisible("#retrySeek");
const seekBodies = (page) => {
  const bodies = [];
  page.on("request", (r) => { if (r.url().endsWith("/program/seek")) bodies.push(JSON.parse(r.postData())); });
  return bodies;
};

test("a refused chapter seek pauses the show, survives a reload and is retried", async () => {
  // The second headset refuses every seek; its reason is outside text.
  const reason = `no media ${HOSTILE_TEXT}`;
  const fleet = studio.startFleet(2, ["--clip-s", "60", "--id-prefix", "dive", "--seek-fail", `dive-02:${reason}`]);
  await studio.waitConnected(2);
  let page = await openPage(browser, studio.url("/studio"));
  await waitForLog(page, "Connected to Olvanta server");
  await page.selectOption("#clipSelect", clip.clip_id);
  await waitFor("the clip's name in the status", async () => (await statusText(page)) === "Night Dive");
  await page.click("#playPause");
  await waitForLog(page, /— started$/);
  assert.equal(await retryShown(page), false);

  await waitFor("Next to be offered", () => page.isEnabled("#nextChapter"));
  let sent = seekBodies(page);
  await page.click("#nextChapter");
  const failure = await waitForLog(page, /^Chapter seek failed \(/, 30000);
  assert.match(failure, /Headset #2 — no media <img src=x onerror=alert\(1\)>/);
  assert.match(failure, /Program paused at \d+:\d\d\. Play resumes without coordination, Retry re-seeks, Stop ends\.$/);
  assert.deepEqual(sent, [{ time_s: 15 }]);
  const failedStatus = /^⚠ Seek failed — Headset #2 — no media <img src=x onerror=alert\(1\)> — program paused: Play, Retry or Stop$/;
  await waitFor("the failure in the status", async () => failedStatus.test(await statusText(page)));
  assert.equal(await retryShown(page), true);
  assert.equal(await page.textContent("#playPause"), "Play");
  assert.equal(await page.locator("#statusText img, #eventLog img").count(), 0);
  await screenshot(page, "recovery-seek-failed");

  // A reload forgets everything the page knew: the failure comes back from /program/status.
  await page.reload();
  await waitForLog(page, "Connected to Olvanta server");
  await waitFor("the failure in the status after a reload", async () => failedStatus.test(await statusText(page)));
  assert.equal(await retryShown(page), true);
  assert.equal(await page.textContent("#playPause"), "Play");
  assert.equal(await page.locator("#statusText img, #eventLog img").count(), 0);
  await screenshot(page, "recovery-seek-failed-after-reload");

  // Retry asks for the same target again.  With the refusing headset gone the seek goes through.
  await studio.endFleet(fleet);
  studio.startFleet(1, ["--clip-s", "60", "--id-prefix", "calm"]);
  sent = seekBodies(page);
  await page.click("#retrySeek");
  await waitFor("the retried seek to reach the Studio", () => sent.length === 1);
  assert.deepEqual(sent, [{ time_s: 15 }]);
  await waitFor("the failure to be cleared", async () => !(await retryShown(page)), 30000);
  await waitFor("the status to leave the failure", async () => !/Seek failed/.test(await statusText(page)), 30000);
  const status = await studio.api("/program/status");
  assert.ok(status.elapsed_s >= 14.5, `the program is at the chapter (${status.elapsed_s})`);
  // The headsets that left are shown offline, and an offline headset is not shown playing.
  await waitFor("the departed headsets offline", async () => (await page.locator("#headsetRows tr.offline").count()) === 2);
  assert.equal(await page.locator("#headsetRows tr.offline .playing-mark").count(), 0);
  await screenshot(page, "recovery-seek-retried");

  await page.click("#stopBtn");
  await waitForLog(page, /— stopped$/);
  assert.deepEqual(page.problems, []);
  assert.deepEqual(page.dialogs, []);
  await page.context().close();
  for (const f of [...studio.fleets]) await studio.endFleet(f);
});

test("the page follows a Studio that ends and starts again", async () => {
  studio.startFleet(2, ["--clip-s", "60", "--id-prefix", "again"]);
  await studio.waitConnected(2);
  const page = await openPage(browser, studio.url("/studio"));
  await waitForLog(page, "Connected to Olvanta server");
  const connectedRows = () => page.locator("#headsetRows tr:not(.offline)").count();
  await waitFor("both headsets in the monitor", async () => (await connectedRows()) >= 2);

  // The page shows a running show when the Studio ends; the new Studio is idle.
  await page.selectOption("#clipSelect", clip.clip_id);
  await studio.api("/program/toggle", { json: { clip_number: clip.clip_number } });
  await waitFor("the show in the status", async () => (await statusText(page)) === "▶ Night Dive", 30000);
  await studio.restart();
  await waitForLog(page, "Server connection lost — reconnecting...", 30000);
  await waitFor("the page to connect again",
                async () => (await eventTexts(page)).filter((t) => t === "Connected to Olvanta server").length >= 2, 30000);
  await waitFor("the idle program shown", async () => (await statusText(page)) === "Night Dive", 10000);
  assert.equal(await page.textContent("#playPause"), "Play");
  assert.equal(await page.$eval("#refVideo", (v) => v.paused), true);
  await studio.waitConnected(2);
  await waitFor("the server monitor online", async () => (await page.textContent("#serverText")) === "Online", 30000);

  // The new Studio's state reaches the page over the new channel: a show started elsewhere.
  await studio.api("/program/toggle", { json: { clip_number: clip.clip_number } });
  await waitForLog(page, /Night Dive.* — started$/, 30000);
  await waitFor("the show in the status", async () => (await statusText(page)) === "▶ Night Dive", 30000);
  await waitFor("Pause on the button", async () => (await page.textContent("#playPause")) === "Pause");
  await waitFor("both headsets connected again", async () => (await connectedRows()) >= 2, 30000);
  await screenshot(page, "recovery-after-restart");
  await studio.api("/program/stop", { method: "POST" });
  await waitForLog(page, /— stopped$/);
  assert.deepEqual(page.problems.filter((p) => !/ERR_CONNECTION_REFUSED|WebSocket/.test(p)), []);
  await page.context().close();
});

test("a headset that came late is joined to the show by the operator", async () => {
  for (const f of [...studio.fleets]) await studio.endFleet(f);
  studio.startFleet(2, ["--clip-s", "60", "--id-prefix", "front"]);
  await studio.waitConnected(2);
  await studio.api("/program/toggle", { json: { clip_number: clip.clip_number } });
  await waitFor("the show running", async () => (await studio.api("/program/status")).state === "running", 20000);
  studio.startFleet(1, ["--clip-s", "60", "--id-prefix", "late"]);
  const page = await openPage(browser, studio.url("/studio"));
  await waitForLog(page, "Connected to Olvanta server");
  const join = page.locator("#headsetRows tr[data-headset='late-01'] button.join");
  await waitFor("Join show offered for the newcomer", () => join.isVisible(), 20000);
  assert.equal(await join.textContent(), "Join show");
  assert.equal(await page.locator("#headsetRows tr[data-headset^='front-'] button.join").count(), 0);
  const box = await join.boundingBox();
  assert.ok(box.width >= 40 && box.height >= 40, JSON.stringify(box));
  await screenshot(page, "studio-join-offered");

  // A refusal is shown with its detail (outside text), and nothing else changes.
  await page.route("**/program/join", (r) => r.fulfill({
    status: 409, contentType: "application/json",
    body: JSON.stringify({ reason: "missing_language", headsets: ["late-01"], detail: `No FR media ${HOSTILE_TEXT}` }),
  }));
  await join.click();
  await waitFor("the refusal's detail in the log",
                async () => (await eventTexts(page)).some((t) => t.endsWith(`: No FR media ${HOSTILE_TEXT}`)));
  await page.unroute("**/program/join");

  const joins = [];
  page.on("request", (r) => { if (r.url().endsWith("/program/join")) joins.push(JSON.parse(r.postData())); });
  await page.locator("#headsetRows tr[data-headset='late-01'] button.join").click();
  await waitFor("the return in the log", async () => (await eventTexts(page)).some((t) => /— joined the show$/.test(t)), 20000)
    .catch(async (e) => { throw new Error(e.message + ": " + JSON.stringify(await eventTexts(page))); });
  assert.deepEqual(joins, [{ headset_id: "late-01" }]);
  await waitFor("the button gone once it takes part",
                async () => (await page.locator("#headsetRows tr[data-headset='late-01'] button.join").count()) === 0, 10000);
  await page.setViewportSize({ width: 1024, height: 768 });
  await screenshot(page, "studio-joined-1024x768");
  await studio.api("/program/stop", { method: "POST" });
  await waitForLog(page, /— stopped$/);
  assert.equal(await page.locator("#eventLog img").count(), 0);
  assert.deepEqual(page.problems.filter((p) => !/409/.test(p)), []);
  await page.context().close();
});
