// The Studio page against the real Studio, six simulated headsets and the simulated scent bridge:
// a whole show driven from the page, hostile headset names shown as text, and the shutdown
// confirmation when the Studio refuses or does not answer.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  HOSTILE_TEXT, createClip, eventTexts, expectNoSeriousA11yViolations, expectVisibleTexts, installReferenceVideo, launchBrowser, openPage,
  screenshot, sleep, startStudio, waitFor, waitForLog,
} from "./support.mjs";

let studio;
let browser;
let clip;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  await studio.api("/config/cartridge", { json: { scent_cartridge: { "01": "Rose", "02": "Lavender" } } });
  const reference = installReferenceVideo(studio);
  clip = await createClip(studio, {
    name: "Evening Show",
    reference,
    cues: [
      { time_s: 1.5, type: "scent", scent: "Rose", duration_s: 2 },
      { time_s: 5, type: "scent", scent: "Lavender", duration_s: 3 },
      { time_s: 24, type: "scent", scent: "Rose", duration_s: 2 },
    ],
    chapters: [
      { name: "Forest", time_s: 12 },
      { name: "Opening", time_s: 0 },
      { name: "Finale", time_s: 20 },
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

async function headsetRows(page) {
  return page.$$eval("#headsetRows tr", (rows) => rows.map((r) => ({
    id: r.dataset.headset,
    label: r.querySelector("td.label").textContent,
    connected: !r.classList.contains("offline"),
  })));
}

const statusText = (page) => page.textContent("#statusText");
const buttonText = (page) => page.textContent("#playPause");

test("a show with six headsets runs from the page", async () => {
  studio.startFleet(6, ["--clip-s", "40"]);
  await studio.waitConnected(6);
  const page = await openPage(browser, studio.url("/studio"));
  await waitFor("six headsets in the monitor", async () => (await headsetRows(page)).filter((h) => h.connected).length === 6);

  await page.selectOption("#clipSelect", clip.clip_id);
  await waitFor("the clip's name in the status", async () => (await statusText(page)) === "Evening Show");
  // Chapters come sorted by time; the timeline carries the three cues.
  assert.deepEqual(await page.$$eval("#chapterRows li .n", (n) => n.map((x) => x.textContent)), ["Opening", "Forest", "Finale"]);
  assert.equal(await page.locator("#timelineCues .cue").count(), 3);
  await waitFor("the reference video's length", () => page.$eval("#refVideo", (v) => v.duration > 29));
  await screenshot(page, "studio-clip-selected");

  const identity = `#${clip.clip_number} Evening Show (${clip.clip_id.slice(0, 8)})`;
  await page.click("#playPause");
  await waitForLog(page, "Evening Show — buffering (3s)...");
  await waitForLog(page, `${identity} — started`);
  await waitFor("Pause on the button", async () => (await buttonText(page)) === "Pause");
  await waitForLog(page, "Scent fired: Rose");
  await waitForLog(page, "Scent fired: Lavender", 15000);
  await waitFor("the reference video to play", () => page.$eval("#refVideo", (v) => !v.paused && v.currentTime > 3));
  await waitFor("a playing mark on every headset", async () => (await page.locator("#headsetRows .playing-mark").count()) === 6);
  // Each playing headset shows its live sync error; on loopback it stays well inside the drift
  // threshold, so every one is marked good.
  await waitFor("a sync error on every headset", async () =>
    (await page.$$eval("#headsetRows td.sync", (c) => c.filter((x) => /^[+−]?\d+ ms$/.test(x.textContent)).length)) === 6);
  assert.equal(await page.locator("#headsetRows td.sync.good").count(), 6);
  await screenshot(page, "studio-playing");
  await expectNoSeriousA11yViolations(page, "the Studio page during a show");
  // What the sync figures, the connection dot and the badge mean is on screen, not in a hover.
  await expectVisibleTexts(page, [
    ["#monitorLegend", /Sync: error against the program, \+ ahead, − behind/],
    ["#monitorLegend", /connected .*disconnected/],
    ["#monitorLegend", /▶ playing/],
    ["#monitorLegend", /S2 seeks in step/],
  ]);
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
    await page.setViewportSize(viewport);
    await sleep(300);
    await screenshot(page, `studio-playing-${viewport.width}x${viewport.height}`);
    // With the playing mark shown, every row's last cell (the seek badge) still ends inside the
    // monitor's panel, unscrolled, also with the widest sync values a loaded venue shows.
    const cut = await page.$$eval("#headsetRows tr", (rows) => {
      for (const td of document.querySelectorAll("#headsetRows td.sync")) td.textContent = "−1234 ms";
      const panel = /** @type {HTMLElement} */ (document.querySelector("#headsetPanel .panel-body")).getBoundingClientRect();
      return rows.map((r) => {
        const cells = r.querySelectorAll("td");
        const last = cells[cells.length - 1].getBoundingClientRect();
        const badge = r.querySelector(".badge");
        const b = badge ? badge.getBoundingClientRect() : last;
        return Math.max(last.right, b.right) - panel.right;
      }).filter((over) => over > 0.5);
    });
    assert.deepEqual(cut, [], `at ${viewport.width}x${viewport.height} the monitor's last column is cut by ${cut.join(", ")} px`);
  }
  await page.setViewportSize({ width: 1600, height: 900 });

  await page.click("#playPause");
  const paused = await waitForLog(page, /^Evening Show — paused at 0:\d\d$/);
  await waitFor("Play on the button", async () => (await buttonText(page)) === "Play");
  assert.equal(await page.$eval("#refVideo", (v) => v.paused), true);
  assert.equal(await page.isEnabled("#waitingRoom"), true);
  await screenshot(page, "studio-paused");

  await page.click("#playPause");
  await waitForLog(page, "Evening Show — resumed");
  assert.ok((await eventTexts(page)).indexOf(paused) > 0, "the resume is logged after the pause");

  // Next chapter from the start of the show is "Forest" at 0:12.
  await waitFor("Next to be offered", () => page.isEnabled("#nextChapter"));
  await page.click("#nextChapter");
  await waitForLog(page, "Chapter seek — 6 headset(s) resumed at the common epoch", 20000);
  await waitFor("the playhead at the chapter", () => page.$eval("#refVideo", (v) => !v.paused && v.currentTime >= 11.5));
  await waitFor("Forest as the current chapter", async () => (await page.textContent("#chapterRows li.current .n")) === "Forest");
  assert.equal(await statusText(page), "▶ Evening Show");
  await screenshot(page, "studio-after-chapter-seek");

  await page.click("#stopBtn");
  await waitForLog(page, `${identity} — stopped`);
  await waitFor("Play on the button", async () => (await buttonText(page)) === "Play");
  assert.equal(await page.$eval("#refVideo", (v) => v.paused && v.currentTime === 0), true);
  assert.equal(await page.isEnabled("#waitingRoom"), false);
  await screenshot(page, "studio-stopped");

  assert.deepEqual(page.problems, []);
  assert.deepEqual(page.dialogs, []);
  await page.context().close();
});

test("the waiting room holds the audience, also across a reload of the page", async () => {
  const page = await openPage(browser, studio.url("/studio"));
  await waitForLog(page, "Connected to Olvanta server");
  await page.selectOption("#clipSelect", clip.clip_id);
  await waitFor("the clip's name in the status", async () => (await statusText(page)) === "Evening Show");
  await page.click("#playPause");
  await waitForLog(page, /— started$/);
  await waitFor("the waiting room to be offered", () => page.isEnabled("#waitingRoom"));
  await page.click("#waitingRoom");
  await waitForLog(page, /— audience sent to Waiting Room at 0:\d\d$/);
  for (const when of ["after the hold", "after a reload"]) {
    await waitFor(`${when}: the return button`, async () => (await page.textContent("#waitingRoom")) === "Return to Experience");
    assert.equal(await page.isEnabled("#playPause"), false, when);
    await waitFor(`${when}: the status`, async () => (await statusText(page)) === "⏸ Waiting Room — Evening Show");
    if (when === "after the hold") await page.reload();
  }
  await screenshot(page, "studio-waiting-room");
  await page.click("#waitingRoom");
  await waitForLog(page, /— returned to experience from 0:\d\d$/);
  await waitFor("Pause on the button", async () => (await buttonText(page)) === "Pause");
  await page.click("#stopBtn");
  await waitForLog(page, /— stopped$/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("Play shows the start until it is made, takes one press, and Stop still ends it", async () => {
  if (studio.fleets.length === 0) { studio.startFleet(6, ["--clip-s", "40"]); await studio.waitConnected(6); }
  const page = await openPage(browser, studio.url("/studio"), { viewport: { width: 1024, height: 768 } });
  const toggles = [];
  page.on("request", (r) => { if (r.url().endsWith("/program/toggle")) toggles.push(r.postData()); });
  await waitForLog(page, "Connected to Olvanta server");
  await page.selectOption("#clipSelect", clip.clip_id);
  await waitFor("the clip's name in the status", async () => (await statusText(page)) === "Evening Show");
  const pressTwice = () => page.evaluate(() => { const b = document.getElementById("playPause"); b.click(); b.click(); });

  // Two quick presses: one start, shown as starting until the Studio says it started.
  await pressTwice();
  await waitFor("the start shown", async () => (await statusText(page)) === "Starting… Evening Show");
  assert.equal(await buttonText(page), "Starting…");
  await screenshot(page, "studio-starting-1024x768");
  await page.evaluate(() => document.getElementById("playPause").click());
  await waitForLog(page, /Evening Show.* — started$/);
  await waitFor("Pause on the button", async () => (await buttonText(page)) === "Pause", 20000);
  assert.equal(toggles.length, 1, "one start request");
  assert.equal((await eventTexts(page)).filter((t) => t === "Evening Show — buffering (3s)...").length, 1);
  assert.equal(await statusText(page), "▶ Evening Show");
  await page.click("#stopBtn");
  await waitForLog(page, /— stopped$/);
  await waitFor("Play on the button", async () => (await buttonText(page)) === "Play");

  // Stop during a start: the show does not go on, and Play is offered again.
  toggles.length = 0;
  await page.click("#playPause");
  await waitFor("the start shown", async () => (await statusText(page)) === "Starting… Evening Show");
  await page.click("#stopBtn");
  await waitFor("Play offered again", async () => (await buttonText(page)) === "Play" && (await page.isEnabled("#playPause")), 20000);
  await waitFor("the Studio idle", async () => (await studio.api("/program/status")).state === "idle", 20000);
  assert.ok(!(await statusText(page)).startsWith("▶"), await statusText(page));
  assert.ok(toggles.length <= 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("dashboard channel: scent releases as logged, and one line per lost connection", async () => {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  // The first connections are dropped at once (the Studio seems down); later ones reach it.
  let refuse = true;
  let live = null;
  await context.routeWebSocket("**/ws/dashboard", (ws) => {
    if (refuse) { ws.close(); return; }
    ws.connectToServer();
    live = ws;
  });
  const page = await context.newPage();
  page.problems = [];
  await page.goto(studio.url("/studio"));
  await waitForLog(page, "Server connection lost — reconnecting...");
  await new Promise((r) => setTimeout(r, 7500));   // two more attempts fail meanwhile
  const lostLines = async () => (await eventTexts(page)).filter((t) => t === "Server connection lost — reconnecting...").length;
  assert.equal(await lostLines(), 1, "one line for one outage");
  refuse = false;
  await waitForLog(page, "Connected to Olvanta server");

  const cases = [
    { label: "released", ev: { scent: "Rose" }, text: "Scent fired: Rose", kind: "scent" },
    { label: "released, said so", ev: { scent: "Lavender", ok: true }, text: "Scent fired: Lavender", kind: "scent" },
    { label: "bridge not ready", ev: { scent: "Rose", ok: false, error: "scent bridge not ready" },
      text: "Scent not released: Rose — scent bridge not ready", kind: "error" },
    { label: "outside text", ev: { scent: "Lavender", ok: false, error: HOSTILE_TEXT },
      text: `Scent not released: Lavender — ${HOSTILE_TEXT}`, kind: "error" },
  ];
  for (const c of cases) {
    live.send(JSON.stringify({ event: "scent", channel: "01", duration: 2, time_s: 1.5, ...c.ev }));
    await waitForLog(page, c.text);
    assert.equal(await page.$eval("#eventLog li", (li) => li.className), c.kind, c.label);
  }
  assert.equal(await page.locator("#eventLog img").count(), 0);
  await screenshot(page, "studio-scent-not-released-1024x768");

  // A new outage is told again.
  refuse = true;
  live.close();
  await waitFor("the second outage logged", async () => (await lostLines()) === 2);
  await context.close();
});

test("the battery gauge: fifteen segments, coloured by level, an unknown level shown as unknown", async () => {
  const cases = [
    { id: "bat-full", battery: 100, cls: "green", pct: "100%", on: 15 },
    { id: "bat-amber", battery: 30, cls: "amber", pct: "30%", on: 5 },
    { id: "bat-low", battery: 15, cls: "red", pct: "15%", on: 2 },
    { id: "bat-empty", battery: 0, cls: "red", pct: "0%", on: 0 },
    { id: "bat-null", battery: null, cls: "unknown", pct: "?", on: 0 },
    { id: "bat-text", battery: "n/a", cls: "unknown", pct: "?", on: 0 },
    { id: "bat-absent", cls: "unknown", pct: "?", on: 0 },
  ];
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const headsets = Object.fromEntries(cases.map((c) => [c.id, {
    connected: true, connected_at: 0, last_seen: 0, label: c.id, status: "idle", language: "EN",
    ...("battery" in c ? { battery: c.battery } : {}),
  }]));
  await context.route((url) => url.pathname === "/headsets/status", (r) =>
    r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ headsets }) }));
  const page = await context.newPage();
  await page.goto(studio.url("/studio"));
  await waitFor("the headsets in the monitor", async () => (await page.locator("#headsetRows tr[data-headset^='bat-']").count()) === cases.length);
  for (const c of cases) {
    const gauge = page.locator(`#headsetRows tr[data-headset='${c.id}'] .battery`);
    assert.equal(await gauge.getAttribute("class"), `battery ${c.cls}`, c.id);
    assert.equal(await gauge.locator(".pct").textContent(), c.pct, c.id);
    assert.equal(await gauge.locator(".cells i").count(), 15, c.id);
    assert.equal(await gauge.locator(".cells i.on").count(), c.on, c.id);
  }
  await screenshot(page, "studio-battery-1280x800");
  await context.close();
});

test("a single catalogue narrows the clip list and cannot be changed", async () => {
  const other = await createClip(studio, { name: "Outside Clip" });
  await studio.api("/catalogues", { json: { name: "Tour A", clips: { [clip.clip_id]: ["EN"] } } });
  const page = await openPage(browser, studio.url("/studio"));
  await waitFor("the catalogue row", () => page.isVisible("#catalogueRow"));
  assert.equal(await page.isEnabled("#catalogueSelect"), false);
  assert.equal(await page.textContent("#catalogueSelect option:checked"), "Tour A");
  const offered = () => page.$$eval("#clipSelect option", (o) => o.map((x) => x.textContent));
  await waitFor("the filtered clips", async () => JSON.stringify(await offered()) === JSON.stringify(["— select clip —", "Evening Show"]));
  assert.ok(!(await offered()).includes(other.display_name));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a hostile headset name is shown as text", async () => {
  // The headset announces the text as its id, and the name saved for that id is the same text.
  await studio.api("/headset-config/headset", { json: { hostname: HOSTILE_TEXT, label: HOSTILE_TEXT } });
  const page = await openPage(browser, studio.url("/studio"));
  await waitForLog(page, "Connected to Olvanta server");
  studio.startFleet(1, ["--id-prefix", "evil", "--hostname", HOSTILE_TEXT]);
  await waitFor("the hostile headset in the monitor",
                async () => (await headsetRows(page)).some((h) => h.id === HOSTILE_TEXT && h.label === HOSTILE_TEXT));
  await waitForLog(page, `${HOSTILE_TEXT} — connected`);
  // It connected as evil-01 and then announced its own id: the old row goes.
  await waitFor("no row left under the id it connected with",
                async () => !(await headsetRows(page)).some((h) => h.id === "evil-01"), 10000);
  assert.equal(await page.locator("#headsetRows img, #eventLog img").count(), 0);
  await screenshot(page, "studio-hostile-headset");
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the update indicator shows only an available update", async () => {
  const cases = [
    { label: "no update service (404)", answer: { status: 404, body: { detail: "Not Found" } }, shown: false },
    { label: "no update", answer: { status: 200, body: { available: false, latest_version: null } }, shown: false },
    { label: "update available", answer: { status: 200, body: { available: true, latest_version: "2.1.0" } }, shown: true },
  ];
  for (const c of cases) {
    const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
    await context.route("**/api/update/status", (r) =>
      r.fulfill({ status: c.answer.status, contentType: "application/json", body: JSON.stringify(c.answer.body) }));
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/update/status"));
    await page.goto(studio.url("/studio"));
    await answered;
    await waitForLog(page, "Connected to Olvanta server");
    assert.equal(await page.isVisible(".update-dot"), c.shown, c.label);
    if (c.shown) {
      await page.click(".update-dot");
      assert.deepEqual(await page.$$eval(".update-menu p", (p) => p.map((x) => x.textContent)), ["Update available", "Version 2.1.0"]);
      assert.equal(await page.textContent(".update-menu button"), "Update Olvanta");
      await screenshot(page, "studio-update-available");
    }
    assert.deepEqual(errors, [], c.label);
    await context.close();
  }
});

test("the shutdown confirmation keeps the page when the Studio refuses", async () => {
  const cases = [
    {
      label: "error status",
      route: (r) => r.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ detail: `refused ${HOSTILE_TEXT}` }) }),
      expect: async (page) => {
        const error = await page.waitForSelector(".olv-sd-error");
        assert.equal(await error.textContent(), `Could not shut down (500): refused ${HOSTILE_TEXT}`);
        assert.equal(await page.isVisible("#eventLog"), true);
        assert.equal(await page.locator(".olv-sd-error img").count(), 0);
      },
    },
    {
      label: "no answer",
      route: (r) => r.abort("connectionrefused"),
      expect: async (page) => {
        await page.waitForSelector("text=Collecting headset logs, then shutting down…");
        assert.equal(await page.locator("#eventLog").count(), 0);
      },
    },
  ];
  for (const c of cases) {
    const page = await openPage(browser, studio.url("/studio"));
    await page.route("**/shutdown", c.route);
    // The window's close button and the page's own button may both ask: one confirmation.
    await page.evaluate(() => { promptShutdown(); promptShutdown(); });
    assert.equal(await page.locator("#olv-shutdown-overlay").count(), 1, c.label);
    assert.equal(await page.textContent("#olv-shutdown-overlay h2"), "Shut down Olvanta Studio?");
    await page.click("#olv-shutdown-overlay button:has-text('Cancel')");
    assert.equal(await page.locator("#olv-shutdown-overlay").count(), 0, c.label);
    await page.click("#shutdownBtn");
    await page.click("#olv-shutdown-overlay .olv-sd-go");
    await c.expect(page);
    await screenshot(page, `shutdown-${c.label.replace(/ /g, "-")}`);
    await page.context().close();
  }
  // The Studio itself was never asked and still runs.
  assert.equal((await studio.api("/health")).scheduler_state !== undefined, true);
});
