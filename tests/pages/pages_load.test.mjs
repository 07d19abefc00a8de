// Every operator page loads in a real browser against the real Studio without a console error
// or an uncaught exception, shows its frame, and names no asset that answers 404.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, screenshot, sleep, startStudio } from "./support.mjs";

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
before(async () => {
  studio = await startStudio({ demo: true });
  browser = await launchBrowser();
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
    assert.deepEqual(page.problems, []);
    assert.deepEqual(page.failedResponses, []);
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });
}
