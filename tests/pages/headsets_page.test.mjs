// The Headsets page against the real Studio and ten simulated headsets, two of which announce
// the ids "a.b" and "a_b" (their rows must stay apart): names and languages that save
// themselves, identify, a group profile, catalogue assignment with its three-state boxes and the
// cleanup question, the detail dialog, a sync run followed to verification and a cancelled one.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { HOSTILE_TEXT, expectNoSeriousA11yViolations, expectTouchable, launchBrowser, openPage, readJsonLines, screenshot, sleep, startStudio, waitFor } from "./support.mjs";

let studio;
let browser;
let page;
let fleetEvents;
const clips = [];
const catalogues = {};

function mediaFile(dir, name, size) {
  const bytes = randomBytes(size);
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return { path, size_bytes: size, sha256: createHash("sha256").update(bytes).digest("hex") };
}

before(async () => {
  studio = await startStudio({ env: { OLVANTA_SYNC_MAX_CONCURRENT: "2" } });
  const media = join(studio.root, "media");
  mkdirSync(media, { recursive: true });
  for (const [name, size] of [["Harbour", 400000], ["Forest", 300000]]) {
    const f = mediaFile(media, name + "_EN.mp4", size);
    clips.push(await studio.api("/clips", { json: { display_name: name, projection: "equirect180", stereo: "sbs",
      languages: [{ language: "EN", source_path: f.path, filename: name + "_EN.mp4", size_bytes: f.size_bytes, sha256: f.sha256 }] } }));
  }
  catalogues.venue = await studio.api("/catalogues", { json: { name: "Venue", clips: { [clips[0].clip_id]: ["EN"], [clips[1].clip_id]: ["EN"] } } });
  catalogues.extras = await studio.api("/catalogues", { json: { name: "Extras", clips: { [clips[1].clip_id]: ["EN"] } } });
  const storage = join(studio.root, "headsets");
  mkdirSync(storage);
  const fleet = studio.startFleet(10, ["--storage", storage, "--hostname", "a.b,a_b", "--rate-kbps", "1600"]);
  fleetEvents = join(studio.root, "fleet-1.jsonl");
  void fleet;
  await studio.waitConnected(10);
  browser = await launchBrowser();
  page = await openPage(browser, studio.url("/headsets"), { viewport: { width: 1280, height: 800 } });
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

const row = (id) => page.locator(`tr.row[data-headset="${id}"]`);
const toasts = () => page.$$eval(".ov-toast", (items) => items.map((i) => i.textContent));
async function waitToast(pattern) {
  return waitFor(`toast ${pattern}`, async () => (await toasts()).find((t) => pattern.test(t)), 15000);
}
async function select(ids) {
  if (await page.locator("#clearSelBtn").isEnabled()) await page.click("#clearSelBtn");
  for (const id of ids) await row(id).locator("td").nth(3).click();
  await waitFor("the selection", async () => (await page.textContent("#bulkText")).startsWith(`${ids.length} headset`));
}
function commandsTo(id) {
  return readJsonLines(fleetEvents).filter((e) => e.headset === id && e.event === "command").map((e) => e.command.command);
}

test("the list: ids kept apart, names and languages that save themselves, identify, profiles", async () => {
  await waitFor("ten rows online", async () => (await page.textContent("#onlineCount")) === "10 / 10 online");
  assert.equal(await page.locator("tr.row").count(), 10);

  // Rename "a.b" with markup in the name: it is stored as text and "a_b" is left alone.
  const before = await row("a_b").locator("input.label").inputValue();
  const name = `Front ${HOSTILE_TEXT}`;
  await row("a.b").locator("input.label").fill(name);
  await waitToast(/saved$/);
  const config = await studio.api("/headset-config");
  assert.equal(config.headsets["a.b"].label, name);
  assert.notEqual(config.headsets["a_b"]?.label, name);
  assert.equal(await row("a_b").locator("input.label").inputValue(), before);
  assert.equal(await page.locator("#headsetRows img").count(), 0, "a name is never markup");

  // Language of a_b, from its own row.
  await row("a_b").locator("select.lang").selectOption("FR");
  await waitFor("a_b saved in French", async () => (await studio.api("/headset-config")).headsets["a_b"]?.language === "FR");
  await waitFor("the headset told", async () => commandsTo("a_b").includes("set_language"));

  // Identify one headset, then another: the first is stopped first.
  await row("sim-03").locator("button.identify-btn").click();
  await waitFor("sim-03 identifying", async () => commandsTo("sim-03").includes("identify"));
  await row("sim-04").locator("button.identify-btn").click();
  await waitFor("sim-03 stopped", async () => commandsTo("sim-03").includes("stop_identify"));
  await waitFor("sim-04 pulsing", async () => (await row("sim-04").getAttribute("class")).includes("identifying"));
  assert.ok(!(await row("sim-03").getAttribute("class")).includes("identifying"));
  await row("sim-04").locator("button.identify-btn").click();
  await waitFor("sim-04 stopped", async () => commandsTo("sim-04").includes("stop_identify"));

  // A group profile brings back the names and languages it saved.
  await page.fill("#profileName", "Show A");
  await page.click("#profileSave");
  await waitToast(/^"Show A" saved$/);
  await studio.api("/headset-config/headset", { json: { hostname: "sim-05", label: "Changed", language: "DE" } });
  await page.locator('#profileList li[data-profile="Show A"] button.load').click();
  await waitToast(/^"Show A" loaded$/);
  await waitFor("sim-05 named back", async () => (await row("sim-05").locator("input.label").inputValue()) === "Headset #5");
  assert.equal((await studio.api("/headset-config")).headsets["sim-05"].language, "EN");

  // Refresh asks every headset for its inventory; Get Logs for its log.
  await page.click("#refreshBtn");
  await waitToast(/^Refreshed$/);
  await page.click("#logsBtn");
  await waitToast(/^Requested logs from 10 headsets — uploads will arrive over the next few seconds$/);
  await waitFor("every headset asked", async () => ["a.b", "sim-10"].every((id) => {
    const sent = commandsTo(id);
    return sent.includes("report_inventory") && sent.includes("send_log");
  }));

  // Rows: connected first, then by label.
  const labels = await page.$$eval("tr.row input.label", (inputs) => inputs.map((i) => i.value));
  assert.deepEqual(labels, [...labels].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" })));
  await screenshot(page, "headsets-list-1280x800");
  assert.deepEqual(page.problems, []);
});

test("a headset reporting another language keeps its configured one, also through a label edit", async () => {
  await studio.api("/headset-config/headset", { json: { hostname: "sim-07", label: "Headset #7", language: "NL" } });
  // A second page whose dashboard socket carries only our own reports of sim-07, so the headset
  // can report a language the operator did not configure.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  let socket = null;
  await context.routeWebSocket(/\/ws\/dashboard$/, (ws) => {
    socket = ws;
    const server = ws.connectToServer();
    server.onMessage((m) => {
      try { if (JSON.parse(String(m)).headset === "sim-07") return; } catch { /* forwarded as is */ }
      ws.send(m);
    });
  });
  const other = await context.newPage();
  try {
    await other.goto(studio.url("/headsets"));
    const r = other.locator('tr.row[data-headset="sim-07"]');
    await waitFor("sim-07 listed in Dutch", async () => (await r.locator("select.lang").inputValue().catch(() => "")) === "NL");
    await waitFor("the dashboard socket", async () => socket !== null);
    socket.send(JSON.stringify({ event: "headset_status", headset: "sim-07", status: "idle", battery: 80, language: "JA", label: "Headset #7" }));
    await waitFor("the report taken", async () => /80/.test(await r.locator(".battery").textContent()));
    assert.equal(await r.locator("select.lang").inputValue(), "NL");
    await r.locator("input.label").fill("Back row");
    await waitFor("the label saved", async () => (await studio.api("/headset-config")).headsets["sim-07"].label === "Back row");
    assert.equal((await studio.api("/headset-config")).headsets["sim-07"].language, "NL");
    // A configuration event still changes it.
    socket.send(JSON.stringify({ event: "headset_connected", headset: "sim-07", label: "Back row", language: "DE" }));
    await waitFor("the configured language taken", async () => (await r.locator("select.lang").inputValue()) === "DE");
  } finally {
    await context.close();
  }
  await studio.api("/headset-config/headset", { json: { hostname: "sim-07", label: "Headset #7", language: "EN" } });
});

test("catalogue assignment: three-state boxes, an untouched box changes nothing", async () => {
  await select(["sim-03", "sim-04", "sim-05"]);
  await page.click("#catalogueBtn");
  const venue = page.locator(`#catalogueDialog label[data-catalogue="${catalogues.venue.catalogue_id}"]`);
  await venue.waitFor();
  assert.equal(await venue.locator(".ct").textContent(), "0 / 3");
  await expectNoSeriousA11yViolations(page, "the catalogue assignment dialog", "#catalogueDialog");
  await venue.locator("input").check();
  assert.equal(await venue.locator(".ct").textContent(), "3 / 3");
  await page.click("#catalogueApply");
  await waitToast(/^Catalogues updated on 3 headsets$/);
  const summary = await studio.api("/headsets/assignment-summary", { json: { headset_ids: ["sim-03", "sim-04", "sim-05", "sim-06"] } });
  assert.deepEqual(summary.assignments["sim-05"], [catalogues.venue.catalogue_id]);
  assert.deepEqual(summary.assignments["sim-06"], []);

  // sim-03 has Venue, sim-06 not: the box is indeterminate and Apply without touching it changes nothing.
  await select(["sim-03", "sim-06"]);
  await page.click("#catalogueBtn");
  await venue.waitFor();
  assert.equal(await venue.locator(".ct").textContent(), "1 / 2");
  assert.equal(await venue.locator("input").evaluate((b) => b.indeterminate), true);
  await page.click("#catalogueApply");
  await page.locator("#catalogueDialog").waitFor({ state: "detached" });
  const again = await studio.api("/headsets/assignment-summary", { json: { headset_ids: ["sim-03", "sim-06"] } });
  assert.deepEqual(again.assignments, { "sim-03": [catalogues.venue.catalogue_id], "sim-06": [] });
  await waitFor("the badge of an assigned headset", async () => /^1 · /.test(await row("sim-03").locator(".sync-badge").textContent()));
  assert.equal(await row("sim-06").locator(".sync-badge").isHidden(), true);
  // No hover on a tablet: the needs-sync counts and the column's meaning are on the page.
  await waitFor("needs-sync counts shown", async () =>
    (await row("sim-04").locator(".sync-counts").isVisible()) && (await row("sim-04").locator(".sync-counts").textContent()) === "2 to add · 0 to update · 0 to remove", 20000);
  assert.equal(await row("sim-06").locator(".sync-counts").isHidden(), true);
  assert.match(await page.locator("#contentLegend").textContent(), /number of assigned catalogues.*needs sync.*tap it/);
  assert.equal(await page.locator("#contentLegend").isVisible(), true);
});

async function startSyncFor(ids) {
  await select(ids);
  await page.click("#syncBtn");
  await page.locator("#startSync").waitFor();
  await waitFor("the readiness table", async () => (await page.locator("#syncDialog tbody tr").count()) === ids.length);
  if (await page.locator("#ackWarnings").count()) await page.check("#ackWarnings");
  assert.equal(await page.locator("#startSync").isEnabled(), true);
}

test("a sync run followed to verification", async () => {
  await waitFor("inventories reported", async () => {
    const r = await studio.api("/sync/readiness", { json: { headset_ids: ["sim-03", "sim-04", "sim-05"] } });
    return r.aggregate.ready === 3;
  }, 20000);
  await startSyncFor(["sim-03", "sim-04", "sim-05"]);
  assert.match(await page.textContent("#syncDialog .sub"), /^Scope: 3 selected headsets · up to 2 transfers at a time \(HTTP unicast\)$/);
  await screenshot(page, "headsets-readiness-1280x800");
  await expectNoSeriousA11yViolations(page, "the Sync dialog", "#syncDialog");
  await page.setViewportSize({ width: 1024, height: 768 });
  await screenshot(page, "headsets-readiness-1024x768");
  await page.setViewportSize({ width: 1280, height: 800 });
  await expectTouchable(page, ["#startSync", "#syncDialog button", "#bulkBar button", "tr.row button"]);
  await page.click("#startSync");
  await waitToast(/^Sync started on 3 headsets$/);
  await waitFor("something transferring", async () => /sync · \d+%/.test(await page.locator("#headsetRows").textContent()), 20000);
  await screenshot(page, "headsets-sync-progress-1280x800");
  await page.setViewportSize({ width: 1024, height: 768 });
  await screenshot(page, "headsets-sync-progress-1024x768");
  await expectTouchable(page, ["#cancelSync", "#syncClose", "#syncDialog button"]);
  await page.setViewportSize({ width: 1280, height: 800 });
  await waitFor("every job verified", async () => {
    const states = await page.$$eval("#syncDialog tbody tr td.state > div:first-child", (c) => c.map((x) => x.textContent));
    return states.length === 3 && states.every((s) => s === "Verified · up to date");
  }, 60000);
  await waitFor("the closing note", async () => /All transfers verified by the Players/.test(await page.textContent("#syncDialog")));
  assert.equal(await page.textContent("#syncClose"), "Close");
  assert.equal(await page.locator("#syncRecheck").isVisible(), true);
  await page.click("#syncClose");
  await waitFor("synced badges", async () => (await row("sim-03").locator(".sync-badge").textContent()) === "1 · synced", 20000);
});

test("removing a catalogue asks about unused files; the detail dialog cancels the removal", async () => {
  // Extras keeps the Forest file on sim-03; the Harbour file becomes unused.
  await studio.api("/headsets/assignments", { json: { headset_ids: ["sim-03"], add: [catalogues.extras.catalogue_id] } });
  await select(["sim-03"]);
  await page.click("#catalogueBtn");
  const venue = page.locator(`#catalogueDialog label[data-catalogue="${catalogues.venue.catalogue_id}"]`);
  await venue.waitFor();
  await venue.locator("input").uncheck();
  await page.click("#catalogueApply");
  const question = page.locator("#cleanupDialog");
  await question.waitFor();
  assert.equal(await question.locator("h2").textContent(), "Remove catalogue from headsets?");
  assert.deepEqual(await question.locator("ul.removable li").allTextContents(), ["#1 Harbour – EN"]);
  assert.match(await question.locator("ul.kept li").first().textContent(), /^#2 Forest – EN is still required by: Extras$/);
  await page.click("#removeFiles");
  await waitToast(/^Catalogues updated on 1 headset$/);
  const detail = await studio.api("/headsets/sim-03/detail");
  assert.deepEqual(detail.cleanup_intents, [`${clips[0].clip_id}/EN`]);

  await row("sim-03").locator("button.detail-btn").click();
  const dialog = page.locator("#detailDialog");
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /to remove/);
  await screenshot(page, "headsets-detail-1280x800");
  await expectNoSeriousA11yViolations(page, "a headset's detail", "#detailDialog");
  await page.click("#cancelRemovals");
  await waitToast(/^Pending removals cancelled/);
  assert.deepEqual((await studio.api("/headsets/sim-03/detail")).cleanup_intents, []);
  await page.locator("#detailDialog").waitFor();
  await page.keyboard.press("Escape");
});

test("a sync run cancelled with two clicks", async () => {
  const ids = ["sim-06", "sim-07", "sim-08", "sim-09", "sim-10"];
  await studio.api("/headsets/assignments", { json: { headset_ids: ids, add: [catalogues.venue.catalogue_id] } });
  await waitFor("inventories reported", async () => (await studio.api("/sync/readiness", { json: { headset_ids: ids } })).aggregate.ready === 5, 20000);
  await startSyncFor(ids);
  await page.click("#startSync");
  await waitToast(/^Sync started on 5 headsets$/);
  // Hide leaves the run going; Sync… with no selection reopens it.
  await page.click("#syncClose");
  await waitToast(/^Sync continues in the background/);
  await page.click("#clearSelBtn");
  await page.click("#syncBtn");
  await page.locator("#cancelSync").waitFor();
  // After a reload during the run, Sync… (no selection) still reopens it, as does a live badge.
  await page.click("#syncClose");
  await page.reload();
  await waitFor("ten rows online", async () => (await page.textContent("#onlineCount")) === "10 / 10 online");
  await waitFor("Sync… usable", async () => page.locator("#syncBtn").isEnabled());
  await expectTouchable(page, ["#syncBtn", "tr.row button"]);
  if (await page.locator(".sync-badge.live").count()) await expectTouchable(page, [".sync-badge.live"]);
  await screenshot(page, "headsets-list-sync-running-1280x800");
  await page.click("#syncBtn");
  await page.locator("#cancelSync").waitFor();

  const cancels = () => readJsonLines(fleetEvents).filter((e) => e.event === "command" && e.command.command === "sync_cancel").length;
  await page.click("#cancelSync");
  assert.equal(await page.textContent("#cancelSync"), "Click again to cancel");
  await sleep(300);
  assert.equal(cancels(), 0, "one click sends nothing");
  await page.click("#cancelSync");
  await waitToast(/^Cancel requested — \d+ headsets signalled, \d+ queued jobs cancelled$/);
  await waitFor("the run ended", async () => (await page.textContent("#syncClose")) === "Close", 40000);
  const states = await page.$$eval("#syncDialog tbody tr td.state > div:first-child", (c) => c.map((x) => x.textContent));
  assert.ok(states.includes("Cancelled"), states.join(", "));
  assert.match(await page.textContent("#syncDialog"), /cancelled by the operator/);
  await page.setViewportSize({ width: 1024, height: 768 });
  await screenshot(page, "headsets-sync-cancelled-1024x768");
  await page.click("#syncClose");
  await screenshot(page, "headsets-list-1024x768");
  assert.deepEqual(page.problems, []);
});
