// The shared export/import helper of the pages in a real browser: an export is a download with
// the Studio's file name, an import reads the file the operator picks and posts it; inside the
// desktop window (a stand-in bridge here) the native dialogs take the place of both.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createClip, launchBrowser, openPage, startStudio } from "./support.mjs";

let studio;
let browser;
before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

async function pageWithHelper() {
  const page = await openPage(browser, studio.url("/studio"), { viewport: { width: 1280, height: 800 } });
  // The helper is a module: the test reaches it through a name of its own on window.
  await page.addScriptTag({
    type: "module",
    content: 'import * as OlvExchange from "/static/exchange.js"; window.OlvExchange = OlvExchange;',
  });
  await page.waitForFunction(() => window.OlvExchange);
  return page;
}

test("in a browser an export is a download and an import a file input", async () => {
  const clip = await createClip(studio, { name: "Forêt: walk?" });
  const page = await pageWithHelper();
  assert.equal(await page.evaluate(() => OlvExchange.inDesktopWindow()), false);

  const [download, exported] = await Promise.all([
    page.waitForEvent("download"),
    page.evaluate((id) => OlvExchange.exportToFile(`/clips/${id}/export`), clip.clip_id),
  ]);
  const expectedName = `Forêt_ walk__${clip.clip_id.slice(0, 8)}.ovclip`;
  assert.equal(download.suggestedFilename(), expectedName);
  assert.deepEqual(exported, { saved: true, filename: expectedName });
  const file = join(studio.root, expectedName);
  await download.saveAs(file);
  assert.equal(JSON.parse(readFileSync(file, "utf8")).clip.clip_id, clip.clip_id);

  // Importing it back into the same Studio is a conflict the page can show.
  const [chooser] = await Promise.all([
    page.waitForEvent("filechooser"),
    page.evaluate(() => {
      window.picked = OlvExchange.pickImportFile("clip");
    }),
  ]);
  await chooser.setFiles(file);
  const picked = await page.evaluate(() => window.picked);
  assert.equal(picked.filename, expectedName);
  const answer = await page.evaluate((text) => OlvExchange.importText("clip", text), picked.text);
  assert.equal(answer.status, 409);
  assert.equal(answer.body.detail.reason, "clip_id_conflict");

  // An unknown clip answers with its detail as the error's message.
  const missing = await page.evaluate(() =>
    OlvExchange.exportToFile("/clips/00000000-0000-4000-8000-000000000000/export").catch((e) => e.message));
  assert.equal(missing, "Clip '00000000-0000-4000-8000-000000000000' not found");
  // The refused import and the unknown clip were asked for on purpose.
  assert.deepEqual(page.problems.filter((p) => !/status of (404|409)/.test(p)), []);
  await page.context().close();
});

test("inside the desktop window the native dialogs read and write the files", async () => {
  const clip = await createClip(studio, { name: "Beach" });
  const page = await pageWithHelper();
  await page.evaluate(() => {
    window.saved = [];
    window.olvantaNative = {
      save_export_file: async (name, content) => {
        window.saved.push({ name, content });
        return { path: `/exports/${name}`, filename: name };
      },
      pick_import_file: async (kind) => ({ path: "/exports/x", filename: `picked-${kind}`, content: window.saved[0].content }),
    };
  });
  assert.equal(await page.evaluate(() => OlvExchange.inDesktopWindow()), true);
  const result = await page.evaluate((id) => OlvExchange.exportToFile(`/clips/${id}/export`), clip.clip_id);
  assert.equal(result.path, `/exports/Beach_${clip.clip_id.slice(0, 8)}.ovclip`);
  const saved = await page.evaluate(() => window.saved[0]);
  assert.equal(JSON.parse(saved.content).format, "olvanta-clip-export");

  await studio.api(`/clips/${clip.clip_id}`, { method: "DELETE" });
  const picked = await page.evaluate(() => OlvExchange.pickImportFile("catalogue"));
  assert.equal(picked.filename, "picked-catalogue");
  const answer = await page.evaluate((text) => OlvExchange.importText("clip", text), picked.text);
  assert.equal(answer.status, 200);
  assert.equal(answer.body.clip.clip_id, clip.clip_id);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
