// The Cartridge and Network pages against the real Studio: a layout becomes "active" on the page
// only when the Studio took it, a refusal says why and changes nothing; the network profile is
// never saved over when it could not be read; a refused save shows the answer's detail.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { expectTouchable, expectVisibleTexts, launchBrowser, openPage, screenshot, startStudio, waitFor } from "./support.mjs";

let studio;
let browser;
// Without a catalogue file the Studio offers the active cartridge's names.
const scents = ["Rose", "Lavender", "Sea Breeze"];
const FIRST = { "01": scents[0], "02": scents[1], "03": scents[2] };
before(async () => {
  studio = await startStudio();
  await studio.api("/config/cartridge", { json: { scent_cartridge: FIRST } });
  await studio.api("/config/profiles", { json: { name: "Evening", scent_cartridge: { "01": scents[1], "03": scents[2] } } });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

const DISK_FULL = "Not enough space on the data disk to save the cartridge";
// Refusals the Studio gives a layout or a profile, as the page receives them.
const REFUSALS = [
  { status: 409, body: { detail: "The cartridge changed meanwhile" }, shown: "The cartridge changed meanwhile" },
  { status: 422, body: { detail: [{ msg: "channel 13 does not exist" }] }, shown: "channel 13 does not exist" },
  { status: 507, body: { detail: DISK_FULL }, shown: DISK_FULL },
];

const channelScent = (page, ch) => page.$eval(`#grid .cell[data-channel="${ch}"] select`, (s) => s.value);
const toastText = (page) => page.textContent("#toast");
const activeLayout = async () => (await studio.api("/config")).scent_cartridge;

async function openCartridge(viewport = { width: 1280, height: 800 }) {
  const page = await openPage(browser, studio.url("/cartridge"), { viewport });
  await waitFor("the cartridge loaded", async () => (await page.textContent("#status")) === "Cartridge loaded");
  return page;
}

test("cartridge: loading or saving a profile shows it active only when the Studio took the layout", async () => {
  const page = await openCartridge({ width: 1024, height: 768 });
  const actions = {
    load: async () => page.selectOption("#profiles", "Evening"),
    save: async () => { await page.fill("#name", "Matinee"); await page.click("#save"); },
  };
  for (const [action, run] of Object.entries(actions)) {
    for (const refusal of REFUSALS) {
      const what = `${action}, ${refusal.status}`;
      await page.route("**/config/cartridge", (route) => route.fulfill({ status: refusal.status, contentType: "application/json",
        body: JSON.stringify(refusal.body) }));
      await page.evaluate(() => { document.getElementById("toast").textContent = ""; });
      await run();
      await waitFor(`${what}: the refusal shown`, async () => (await toastText(page)).includes(refusal.shown));
      assert.equal(await page.getAttribute("#toast", "class"), "error", what);
      assert.doesNotMatch(await page.textContent("#status"), /Active/, what);
      assert.equal(await channelScent(page, "01"), scents[0], `${what}: the grid stays`);
      assert.equal(await page.inputValue("#profiles"), action === "load" ? "" : "Matinee", what);
      if (action === "load") assert.equal(await page.inputValue("#name"), "", `${what}: the name field stays`);
      if (action === "load" && refusal.status === 507) await screenshot(page, "cartridge-refused-1024x768");
      await page.unroute("**/config/cartridge");
    }
  }
  assert.deepEqual(await activeLayout(), FIRST, "nothing the page was refused became active");

  // Taken: the profile's layout is the grid, the status and the Studio's active cartridge.
  await actions.load();
  await waitFor("active", async () => (await page.textContent("#status")) === "Active: Evening");
  assert.equal(await toastText(page), "Loaded: Evening");
  assert.equal(await channelScent(page, "03"), scents[2]);
  assert.deepEqual(await activeLayout(), { "01": scents[1], "03": scents[2] });
  await page.selectOption(`#grid .cell[data-channel="05"] select`, scents[0]);
  await actions.save();
  await waitFor("saved", async () => (await toastText(page)) === "Saved & active: Matinee");
  assert.equal(await page.textContent("#status"), "Active: Matinee");
  assert.deepEqual(await activeLayout(), { "01": scents[1], "03": scents[2], "05": scents[0] });
  await page.close();
});

test("cartridge: a profile the Studio cannot store shows why, and nothing becomes active", async () => {
  const page = await openCartridge();
  const before = await activeLayout();
  const cases = [
    { name: "Full disk", route: { status: 507, body: { detail: DISK_FULL } }, shown: "Save failed: " + DISK_FULL },
    { name: "?!*", route: null, shown: /^Save failed: ./ },
  ];
  for (const c of cases) {
    if (c.route) await page.route("**/config/profiles", (route) => route.fulfill({ status: c.route.status, contentType: "application/json",
      body: JSON.stringify(c.route.body) }));
    await page.fill("#name", c.name);
    await page.click("#save");
    await waitFor(`${c.name}: refused`, async () => (await page.getAttribute("#toast", "class")) === "error");
    const shown = await toastText(page);
    if (c.shown instanceof RegExp) assert.match(shown, c.shown, c.name); else assert.equal(shown, c.shown, c.name);
    assert.equal(await page.textContent("#status"), "Cartridge loaded", c.name);
    if (c.route) await page.unroute("**/config/profiles");
  }
  assert.deepEqual(await activeLayout(), before);
  await page.close();
});

const NETWORK = { friendly_name: "Museum Floor 2", target_ssid: "Olvanta-Show", target_password: "s3cret", use_network_lock: true };

test("network: a profile that could not be read is said so and cannot be saved over", async () => {
  await studio.api("/config/network", { json: NETWORK });
  const failures = {
    "an error answer": (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"detail":"Internal Server Error"}' }),
    "no answer": (route) => route.abort("connectionrefused"),
  };
  for (const [what, answer] of Object.entries(failures)) {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    const page = await context.newPage();
    await page.route("**/api/headset/config", answer);
    await page.goto(studio.url("/network"));
    await waitFor(`${what}: said`, async () => /could not read the network profile/i.test(await page.textContent("#status")));
    assert.equal(await page.isDisabled("#save"), true, what);
    assert.equal(await page.inputValue("#friendlyName"), "", what);
    if (what === "an error answer") await screenshot(page, "network-unread-1024x768");

    // The read succeeds on reload: the stored profile fills the form and Save comes back.
    await page.unroute("**/api/headset/config");
    await page.reload();
    await waitFor(`${what}: read on reload`, async () => (await page.inputValue("#friendlyName")) === NETWORK.friendly_name);
    assert.equal(await page.isDisabled("#save"), false, what);
    assert.equal(await page.textContent("#status"), "", what);
    assert.equal(await page.inputValue("#ssid"), NETWORK.target_ssid);
    await context.close();
  }
  const stored = await studio.api("/api/headset/config");
  assert.equal(stored.target_ssid, NETWORK.target_ssid);
  assert.equal(stored.target_password, NETWORK.target_password);
});

test("network: a refused save shows the answer's detail and stores nothing", async () => {
  await studio.api("/config/network", { json: NETWORK });
  const page = await openPage(browser, studio.url("/network"), { viewport: { width: 1280, height: 800 } });
  await waitFor("read", async () => (await page.inputValue("#friendlyName")) === NETWORK.friendly_name);
  const detail = "Not enough space on the data disk to save the network profile";
  await page.route("**/config/network", (route) => route.fulfill({ status: 507, contentType: "application/json", body: JSON.stringify({ detail }) }));
  await page.fill("#friendlyName", "Lobby");
  await page.click("#save");
  await waitFor("refused", async () => (await page.textContent("#status")) === "Error: " + detail);
  assert.equal(await page.getAttribute("#status", "class"), "error");
  assert.equal((await studio.api("/api/headset/config")).friendly_name, NETWORK.friendly_name);
  await page.context().close();
});

// On a tablet: every control of the two pages takes a finger (40×40 CSS px at least), and the
// explanation of each option is on screen rather than in a hover.
const TABLET = [
  {
    path: "/cartridge",
    ready: async (page) => (await page.textContent("#status")) === "Cartridge loaded",
    touch: ["#grid .cell select", "#grid .cell input[type=number]", "#grid .cell button", "#profiles", "#name", "#save"],
    texts: [],
  },
  {
    path: "/network",
    ready: async (page) => (await page.inputValue("#friendlyName")) === NETWORK.friendly_name,
    touch: ["#friendlyName", "#useLockRow", "#ssid", "#password", "#showPassword", "#save"],
    texts: [["#useLockRow .explain", /Keep Olvanta bound to a local Wi-Fi network that may not provide internet access/]],
  },
];
for (const c of TABLET) {
  test(`${c.path} on a tablet: controls take a finger, explanations are shown`, async () => {
    await studio.api("/config/network", { json: { ...NETWORK, use_network_lock: true } });
    const page = await openPage(browser, studio.url(c.path), { viewport: { width: 1024, height: 768 } });
    await waitFor(`${c.path} loaded`, () => c.ready(page));
    await expectTouchable(page, c.touch);
    await expectVisibleTexts(page, c.texts);
    if (c.path === "/network") {
      // The whole row toggles the option (and with it the Wi-Fi fields).
      await page.click("#useLockRow .explain");
      assert.equal(await page.isChecked("#useLock"), false);
      assert.equal(await page.isVisible("#ssid"), false);
    }
    await screenshot(page, `tablet${c.path.replace("/", "-")}-1024x768`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}
