// The Studio page's update indicator against the real Studio and a loopback update server (the
// local-development allowance): the start-up check finds a newer release, the page offers it,
// and an install whose package is not signed under the build's vendor root is refused.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { eventTexts, launchBrowser, openPage, screenshot, startStudio, waitFor, waitForLog } from "./support.mjs";

let studio;
let browser;
let updates;
const requests = [];

before(async () => {
  const pkg = Buffer.from("x".repeat(40000) + "olvanta-studio 9.0.0");
  updates = createServer((req, res) => {
    requests.push({ url: req.url, agent: req.headers["user-agent"] });
    const base = `http://127.0.0.1:${updates.address().port}`;
    const files = {
      "/updates/stable.json": JSON.stringify({
        schema_version: 1, channel: "stable", latest_version: "9.0.0",
        download_url: `${base}/pkg/olvanta-studio_9.0.0_amd64.deb`,
        sha256: createHash("sha256").update(pkg).digest("hex"),
        release_notes_url: "https://example.com/notes/9.0.0",
      }),
      "/pkg/olvanta-studio_9.0.0_amd64.deb": pkg,
      "/pkg/olvanta-studio_9.0.0_amd64.deb.p7s": "not a signature",
    };
    if (!(req.url in files)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream" }).end(files[req.url]);
  });
  await new Promise((r) => updates.listen(0, "127.0.0.1", r));
  studio = await startStudio({ env: { OLVANTA_UPDATE_MANIFEST_URL: `http://127.0.0.1:${updates.address().port}/updates/stable.json` } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
  if (updates) await new Promise((r) => updates.close(r));
});

test("the indicator offers the newer release and the install refuses an unverified package", async () => {
  await waitFor("the start-up check", async () => (await studio.api("/api/update/status")).available === true);
  assert.ok(requests.every((r) => r.agent === "Olvanta-Updater"));
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
    const page = await openPage(browser, studio.url("/studio"), { viewport });
    await page.waitForSelector(".update-dot", { state: "visible" });
    await page.click(".update-dot");
    assert.deepEqual(await page.$$eval(".update-menu p", (p) => p.map((x) => x.textContent)), ["Update available", "Version 9.0.0"]);
    await screenshot(page, `studio-update-${viewport.width}x${viewport.height}`);
    if (viewport.width === 1024) {
      await page.click(".update-menu button");
      await waitForLog(page, "Could not install the update — please try again later.");
      assert.equal(await page.textContent(".update-menu button"), "Update Olvanta");
      assert.ok(!(await eventTexts(page)).some((t) => t.includes("127.0.0.1")));
      await screenshot(page, "studio-update-refused");
      assert.ok(requests.some((r) => r.url.endsWith(".deb.p7s")), "the signature was fetched");
      // The installer's own outcomes name their reason, and the Studio stays.
      for (const [error, message] of [["authorisation_cancelled", "authorisation cancelled"],
                                      ["verification_failed", "verification failed: <b>not the release</b>"]]) {
        await page.route("**/api/update/install", (route) => route.fulfill({
          status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error, message }) }));
        await page.click(".update-dot");
        await page.click(".update-menu button");
        await waitForLog(page, "Update not installed: " + message);
        await page.unroute("**/api/update/install");
      }
      assert.equal(await page.$$eval("#eventLog b", (b) => b.length), 0, "a reason is shown as text");
    }
    assert.deepEqual(page.problems, []);
    assert.deepEqual(page.failedResponses, []);
    await page.context().close();
  }
  assert.equal((await studio.api("/health")).headsets_connected, 0);
});
