// The home page saves only what it read: with the Studio's configuration the cartridge can be
// saved; without it the page shows the marked defaults and keeps Save off.  Its Library tab
// lists the clip numbers the library holds.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createClip, expectTouchable, launchBrowser, openPage, screenshot, startStudio, waitFor } from "./support.mjs";

let studio;
let browser;
before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  await studio.api("/config/cartridge", { json: { scent_cartridge: { "03": "Lavender" } } });
});
after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

async function channels(page) {
  return page.$$eval("#channelGrid .channel", (boxes) => boxes.map((b) => ({
    ch: b.querySelector(".ch").textContent,
    scent: b.querySelector(".scent").firstChild ? b.querySelector(".scent").firstChild.textContent : "",
    isDefault: !!b.querySelector(".default"),
  })));
}

test("the cartridge can be saved only once the Studio's configuration was read", async () => {
  const cases = [
    { label: "configuration read", block: false, saveEnabled: true, ch03: "Lavender", ch07: "Empty", defaults: 0 },
    { label: "configuration unreadable", block: true, saveEnabled: false, ch03: "Empty", ch07: "FreshOlive", defaults: 6 },
  ];
  for (const c of cases) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    if (c.block) await context.route("**/config", (r) => r.abort("connectionrefused"));
    const page = await context.newPage();
    await page.goto(studio.url("/"));
    await waitFor(`${c.label}: the grid`, async () => (await channels(page)).length === 12);
    await waitFor(`${c.label}: the cartridge`, async () => (await channels(page))[2].scent === c.ch03);
    const grid = await channels(page);
    assert.equal(grid[0].ch, "CH 01", c.label);
    assert.equal(grid[6].scent, c.ch07, c.label);
    assert.equal(grid.filter((g) => g.isDefault).length, c.defaults, c.label);
    assert.equal(await page.isEnabled("#saveCartridge"), c.saveEnabled, c.label);
    await screenshot(page, `home-${c.label.replace(/ /g, "-")}`);
    await context.close();
  }
  // Nothing was written over the stored cartridge.
  assert.deepEqual((await studio.api("/config")).scent_cartridge, { "03": "Lavender" });
});

test("assigning a scent and saving stores the cartridge", async () => {
  const page = await openPage(browser, studio.url("/"));
  await waitFor("the catalogue", async () => (await page.locator("#catalogList li").count()) > 0);
  const scent = await page.locator("#catalogList li").last().textContent();
  // The search narrows the list case-insensitively to the names holding the text.
  await page.fill("#catalogSearch", scent.slice(1, 4).toUpperCase());
  const shown = await page.$$eval("#catalogList li", (items) => items.map((i) => i.textContent));
  assert.ok(shown.includes(scent));
  assert.ok(shown.every((name) => name.toLowerCase().includes(scent.slice(1, 4).toLowerCase())));
  await page.locator("#catalogList li", { hasText: scent }).first().click();
  await page.click("#channelGrid .channel:nth-child(5) button:has-text('Assign')");
  await waitFor("the toast", async () => (await page.textContent("#toast")) === `CH 05 → ${scent}`);
  await page.click("#saveCartridge");
  await waitFor("the saved toast", async () => (await page.textContent("#toast")) === "Cartridge config saved ✓");
  assert.deepEqual((await studio.api("/config")).scent_cartridge, { "03": "Lavender", "05": scent });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the Library tab lists the clip numbers", async () => {
  const clip = await createClip(studio, { name: "Numbered <b>Clip</b>" });
  const page = await openPage(browser, studio.url("/"));
  await page.click("nav.tabs button:has-text('Library')");
  await waitFor("the clip row", async () => (await page.locator("#clipRows tr").count()) === 1);
  const cells = await page.$$eval("#clipRows tr td", (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(cells, [String(clip.clip_number), "Numbered <b>Clip</b>", clip.clip_id]);
  assert.equal(await page.locator("#clipRows b").count(), 0);
  await screenshot(page, "home-library-tab");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// On a tablet (1024×768) every control of the Cartridge tab takes a finger.
test("on a tablet the cartridge controls take a finger", async () => {
  const page = await openPage(browser, studio.url("/"), { viewport: { width: 1024, height: 768 } });
  await waitFor("the channels", async () => (await page.locator("#channelGrid .channel").count()) === 12);
  await expectTouchable(page, [
    "#stopServer", "nav.tabs button", "#channelGrid button", "#saveCartridge", "#clearAll", "#fireChannel", "#fireDuration",
    "#fireTest", "#catalogSearch", "#profileSelect", "#profileLoad", "#profileDelete", "#profileName", "#profileSave",
  ]);
  await screenshot(page, "home-tablet-1024x768");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
