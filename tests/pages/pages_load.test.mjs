// Every operator page loads in a real browser against the real Studio without a console error
// or an uncaught exception, shows its frame, and names no asset that answers 404.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createClip, expectNoSeriousA11yViolations, launchBrowser, openPage, screenshot, sleep, startStudio, waitFor } from "./support.mjs";

const PAGES = [
  { path: "/", title: "Olvanta Studio", shot: "home", visible: "#channelGrid" },
  { path: "/studio", title: "Olvanta Studio", shot: "studio-empty", visible: "#eventLog", nav: "Dashboard" },
  { path: "/library", title: /Media Library/, shot: "library", visible: "main", nav: "Media Library" },
  { path: "/headsets", title: /Headset Setup/, shot: "headsets", visible: "main", nav: "Headset Setup" },
  { path: "/network", title: /Network Setup/, shot: "network", visible: "main", nav: "Network Setup" },
  { path: "/cartridge", title: /Cartridge Setup/, shot: "cartridge", visible: "main", nav: "Cartridge Setup" },
];

let studio;
let browser;
let crowded;
before(async () => {
  studio = await startStudio({ demo: true });
  browser = await launchBrowser();
  await studio.api("/config/cartridge", { json: { scent_cartridge: { "01": "Rose", "02": "Lavender", "03": "Sea Breeze" } } });
  // Cues a second apart, the way a busy scene has them: their labels must stay readable.
  crowded = await createClip(studio, {
    name: "Crowded Cues",
    cues: [
      { time_s: 10, type: "scent", scent: "Rose", duration_s: 1 },
      { time_s: 11, type: "scent", scent: "Lavender", duration_s: 1 },
      { time_s: 12, type: "scent", scent: "Sea Breeze", duration_s: 1 },
      { time_s: 13.5, type: "scent", scent: "Rose", duration_s: 1 },
      { time_s: 40, type: "scent", scent: "Lavender", duration_s: 2 },
    ],
    chapters: [{ name: "Opening", time_s: 0 }, { name: "The Long Middle Section of the Show", time_s: 20 }],
  });
});
after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

for (const p of PAGES) {
  test(`${p.path} loads cleanly`, async () => {
    const page = await openPage(browser, studio.url(p.path));
    await page.waitForLoadState("load");
    await sleep(1500);
    if (typeof p.title === "string") assert.equal(await page.title(), p.title);
    else assert.match(await page.title(), p.title);
    assert.ok(await page.isVisible(p.visible), `${p.visible} is shown`);
    if (p.nav) {
      const current = await page.$$eval(".ov-nav [aria-current=page]", (links) => links.map((a) => a.textContent));
      assert.deepEqual(current, [p.nav]);
      // The logo loaded (the text stand-in appears only when it does not).
      assert.equal(await page.$eval(".ov-logo img", (img) => img.naturalWidth > 0), true);
    }
    await screenshot(page, `load-${p.shot}`);
    // The accessibility rules over the page as it first shows: nothing serious or critical
    // (names of controls, contrast, labels of fields, roles).  The embedded run serves the same
    // bytes, so it is left to the files run.
    if (!process.env.OLVANTA_UI_EMBEDDED) {
      await expectNoSeriousA11yViolations(page, p.path);
      // The shutdown question every page can ask (the window's close button asks it too).
      await page.evaluate(() => /** @type {any} */ (window).promptShutdown());
      await page.locator("#olv-shutdown-overlay").waitFor();
      await expectNoSeriousA11yViolations(page, `${p.path} with the shutdown question`, "#olv-shutdown-overlay");
      await page.evaluate(() => /** @type {any} */ (window).closeShutdownConfirm());
    }
    assert.deepEqual(page.problems, []);
    assert.deepEqual(page.failedResponses, []);
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });
}

// Each page at the two window sizes operators use: nothing wider than the window, and a
// screenshot of each to look at.
const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 1024, height: 768 }];
for (const p of PAGES) {
  test(`${p.path} fits a 1280×800 and a 1024×768 window`, async () => {
    for (const viewport of VIEWPORTS) {
      const size = `${viewport.width}x${viewport.height}`;
      const page = await openPage(browser, studio.url(p.path), { viewport });
      await page.waitForLoadState("load");
      if (p.path === "/studio") {
        await waitFor("the crowded clip to be offered", async () => (await page.locator(`#clipSelect option[value="${crowded.clip_id}"]`).count()) === 1);
        await page.selectOption("#clipSelect", crowded.clip_id);
        await waitFor("the cues on the timeline", async () => (await page.locator("#timelineCues .cue").count()) === 5);
      }
      await sleep(1500);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${p.path} at ${size} is ${overflow} px wider than the window`);
      if (p.path === "/studio") {
        // No two cue labels, and no label and the playhead, cover each other.
        const boxes = await page.$$eval("#timelineCues .cue .name, #timelineCues .cue .at, #playhead", (nodes) =>
          nodes.filter((n) => getComputedStyle(n).visibility !== "hidden" && n.getClientRects().length)
               .map((n) => { const r = n.getBoundingClientRect(); return { what: n.id || n.textContent, l: r.left, r: r.right, t: r.top, b: r.bottom }; }));
        for (let i = 0; i < boxes.length; i++) {
          for (let j = i + 1; j < boxes.length; j++) {
            const a = boxes[i];
            const b = boxes[j];
            const overlap = a.l < b.r - 1 && b.l < a.r - 1 && a.t < b.b - 1 && b.t < a.b - 1;
            assert.ok(!overlap, `at ${size} "${a.what}" covers "${b.what}"`);
          }
        }
      }
      await screenshot(page, `layout-${p.shot}-${size}`);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });
}
