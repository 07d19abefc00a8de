// The Media Library page against the real Studio: a clip made from nothing (reference video
// uploaded as a plain browser does, headset media picked through a stand-in for the desktop
// window's native functions, cues, chapters and two languages) survives save and reload; the
// unsaved-changes guard; a cue type the page cannot edit travels through a save untouched; the
// catalogue editor with a broken member and the unused-media question; export and import when the
// Studio offers them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  HOSTILE_TEXT, SOURCE_DIR, expectNoSeriousA11yViolations, expectTouchable, expectVisibleTexts, launchBrowser, openPage,
  screenshot, startStudio, waitFor,
} from "./support.mjs";

let studio;
let browser;
const media = [];

function mediaFile(dir, name, size) {
  const bytes = randomBytes(size);
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return { path, filename: name, size_bytes: size, sha256: createHash("sha256").update(bytes).digest("hex") };
}

before(async () => {
  studio = await startStudio();
  await studio.api("/config/cartridge", { json: { scent_cartridge: { "01": "Lavender", "02": "Sea Breeze" } } });
  const dir = join(studio.root, "media");
  mkdirSync(dir, { recursive: true });
  media.push(mediaFile(dir, "Show_EN.mp4", 5000), mediaFile(dir, "Show_FR.mp4", 6000));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

// The desktop window's headset media picker, answering the given files in turn.  The other
// native functions stay absent, so the page uses the browser's ways for them.
function nativeMediaPicker(files) {
  const queue = files.slice();
  window.olvantaNative = { pick_language_media_file: async () => queue.shift() || null };
}

const toasts = (page) => page.$$eval(".ov-toast", (items) => items.map((i) => i.textContent));
async function waitToast(page, pattern) {
  return waitFor(`toast ${pattern}`, async () => (await toasts(page)).find((t) => pattern.test(t)), 15000);
}
async function seekTo(page, seconds) {
  await page.evaluate((s) => new Promise((resolve) => {
    const v = document.getElementById("refVideo");
    v.addEventListener("seeked", resolve, { once: true });
    v.currentTime = s;
  }), seconds);
}
const editorState = (page) => page.evaluate(() => ({ payload: textForm(payload()), dirty: isDirty() }));

let clipId;
test("a new clip with cues, chapters and two languages survives save and reload", async () => {
  const page = await openPage(browser, studio.url("/library"), { viewport: { width: 1280, height: 800 } });
  await page.addInitScript(nativeMediaPicker, media);
  await page.reload();
  await page.locator("#clipList").waitFor();
  assert.equal(await page.textContent("#statusText"), "New clip");

  const name = `Harbour ${HOSTILE_TEXT}`;
  await page.fill("#clipName", name);
  await page.selectOption("#projection", "equirect360");
  await page.selectOption("#stereo", "tb");
  await page.setInputFiles("#videoInput", join(SOURCE_DIR, "demo", "Olvanta_Intro_Reference.mp4"));
  await waitToast(page, /^Uploaded: Olvanta_Intro_Reference\.mp4$/);
  await waitFor("the video loaded", () => page.locator("#addCueBtn").isEnabled());

  // Two scent cues and two chapters, placed from the video's position.
  for (const [at, duration] of [[2.04, "7"], [1.0, "2.5"]]) {
    await seekTo(page, at);
    await page.click("#addCueBtn");
    await page.locator("#cueScent").selectOption({ index: 1 });
    await page.fill("#cueDuration", duration);
    await page.click("#cueSave");
  }
  for (const [at, title] of [[0, "Opening"], [3.0, "Harbour"]]) {
    await seekTo(page, at);
    await page.click("#addChapterBtn");
    await page.fill("#chapterName", title);
    await page.click("#chapterSave");
  }
  assert.equal(await page.locator("#cueRows li").count(), 2);
  assert.match(await page.locator("#cueRows li").first().textContent(), /^0:01\.00Scent.+1s/, "a duration that is not a whole number is stored as 1");

  // Headset media: EN on the first row, a second row set to French through the picker.
  await page.locator('#mediaRows .media-row[data-index="0"] button.browse').click();
  await waitFor("EN picked", async () => (await page.locator('#mediaRows .media-row[data-index="0"] .file').textContent()) === "Show_EN.mp4");
  await page.click("#addLangBtn");
  await page.locator('#mediaRows .media-row[data-index="1"] button.lang-btn').click();
  await page.fill("#langPicker input", "fren");
  await page.locator('#langPicker li[data-code="FR"]').click();
  await page.locator('#mediaRows .media-row[data-index="1"] button.browse').click();
  await waitFor("FR picked", async () => (await page.locator('#mediaRows .media-row[data-index="1"] .file').textContent()) === "Show_FR.mp4");
  assert.equal(await page.textContent("#mediaCount"), "2");
  await page.click("#captureBtn");
  await waitToast(page, /^Thumbnail captured/);

  await page.click("#saveBtn");
  await waitToast(page, /^Saved: Harbour /);
  clipId = new URL(page.url()).hash.slice(1);
  assert.match(clipId, /^[0-9a-f-]{36}$/);
  assert.equal(await page.inputValue("#clipNumber"), "1");
  const stored = await studio.api(`/clips/${clipId}`);
  assert.equal(stored.display_name, name);
  assert.equal(stored.projection, "equirect360");
  assert.equal(stored.stereo, "tb");
  assert.deepEqual(stored.reference_media, { filename: "Olvanta_Intro_Reference.mp4" });
  assert.deepEqual(stored.languages.map((l) => [l.language, l.filename, l.size_bytes, l.sha256]),
                   [["EN", "Show_EN.mp4", 5000, media[0].sha256], ["FR", "Show_FR.mp4", 6000, media[1].sha256]]);
  assert.deepEqual(stored.cues.map((c) => [c.time_s, c.type, c.duration_s]), [[1, "scent", 1], [2, "scent", 7]]);
  assert.deepEqual(stored.chapters, [{ name: "Opening", time_s: 0 }, { name: "Harbour", time_s: 3 }]);
  assert.equal(stored.thumbnail.kind, "embedded");
  assert.equal(await page.locator("#clipList img[src^='x']").count(), 0, "a name is never markup");
  const saved = await editorState(page);
  assert.equal(saved.dirty, false);
  await screenshot(page, "library-clip-1280x800");
  await page.setViewportSize({ width: 1024, height: 768 });
  await screenshot(page, "library-clip-1024x768");

  // A fresh load of /library#<id> opens the clip exactly as it was saved.
  await page.reload();
  await waitFor("the clip reopened", async () => (await page.inputValue("#clipName")) === name);
  await waitFor("statuses shown", async () => (await page.locator("#mediaRows .media-row").count()) === 2);
  const reopened = await editorState(page);
  assert.ok(reopened.payload === saved.payload, "the reopened clip equals the saved one");
  assert.equal(reopened.dirty, false);
  assert.match(await page.textContent("#statusText"), /^Loaded: #1 Harbour/);
  assert.equal(await page.locator("#clipList li.active").count(), 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the unsaved-changes guard: Cancel stays, Discard and Save go on, closing asks first", async () => {
  const other = await studio.api("/clips", { json: { display_name: "Forest", projection: "equirect180", stereo: "sbs" } });
  const page = await openPage(browser, studio.url(`/library#${clipId}`), { viewport: { width: 1280, height: 800 } });
  await waitFor("the clip opened", async () => (await page.inputValue("#clipName")).startsWith("Harbour"));
  await page.locator(`#clipList li[data-clip="${other.clip_id}"]`).waitFor();

  await page.fill("#clipName", "Harbour edited");
  await page.locator(`#clipList li[data-clip="${other.clip_id}"]`).click();
  await page.locator("#unsavedDialog").waitFor();
  assert.equal(await page.textContent("#unsavedDialog h2"), "Clip not saved");
  // The page with a clip open, then the question over it.
  await expectNoSeriousA11yViolations(page, "the Library with a clip open");
  await expectNoSeriousA11yViolations(page, "the unsaved-changes question", "#unsavedDialog");
  await page.click("#unsavedCancel");
  assert.equal(await page.inputValue("#clipName"), "Harbour edited", "Cancel keeps the edit");

  await page.locator(`#clipList li[data-clip="${other.clip_id}"]`).click();
  await page.click("#unsavedDiscard");
  await waitFor("the other clip", async () => (await page.inputValue("#clipName")) === "Forest");
  assert.match((await studio.api(`/clips/${clipId}`)).display_name, /^Harbour </, "Discard saved nothing");

  await page.fill("#clipName", "Forest walk");
  await page.click("#newClipBtn");
  await page.click("#unsavedSave");
  await waitFor("a new clip after the save", async () => (await page.textContent("#statusText")) === "New clip");
  assert.equal((await studio.api(`/clips/${other.clip_id}`)).display_name, "Forest walk");

  // The window's close button: the clip's question first, then the shutdown confirmation.
  await page.fill("#clipName", "Unsaved");
  await page.evaluate(() => window.promptShutdown());
  await page.locator("#unsavedDialog").waitFor();
  assert.equal(await page.locator("#olv-shutdown-overlay").count(), 0);
  await page.click("#unsavedDiscard");
  await page.locator("#olv-shutdown-overlay").waitFor();
  await page.evaluate(() => window.closeShutdownConfirm());

  // A browser tab closed while dirty gets the browser's leave-page question.
  await page.click("#clipName");
  await page.keyboard.type(" again");
  await page.close({ runBeforeUnload: true });
  await waitFor("the leave-page question", async () => page.dialogs.length > 0, 5000);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// Discard from the close button, then Cancel on the shutdown question: the operator stays on the
// page, which must show (and export) what is stored, and leaving must not warn any more.
test("Discard puts the stored clip, or the empty new-clip form, back on screen", async () => {
  const cases = [
    { name: "a stored clip", url: `/library#${clipId}`, edit: async (page) => {
      await page.fill("#clipName", "Harbour edited");
      await page.selectOption("#projection", "equirect180");
      await page.locator("#cueRows li button.x").first().click();
    } },
    { name: "a new clip", url: "/library", edit: async (page) => { await page.fill("#clipName", "Never saved"); } },
  ];
  for (const c of cases) {
    const page = await openPage(browser, studio.url(c.url), { viewport: { width: 1024, height: 768 } });
    if (c.url.includes("#")) await waitFor("the clip opened", async () => (await page.inputValue("#clipName")).startsWith("Harbour"));
    else await page.locator("#clipList").waitFor();
    await waitFor(`${c.name}: statuses in`, async () => !(await editorState(page)).dirty);
    const before = await editorState(page);
    const cuesBefore = await page.locator("#cueRows li").count();
    const shownBefore = await page.inputValue("#clipName");
    await c.edit(page);
    assert.equal((await editorState(page)).dirty, true, `${c.name}: the edit makes the clip dirty`);

    await page.evaluate(() => window.promptShutdown());
    await page.click("#unsavedDiscard");
    await page.locator("#olv-shutdown-overlay").waitFor();
    await page.evaluate(() => window.closeShutdownConfirm());

    const after = await editorState(page);
    assert.equal(after.dirty, false, c.name);
    assert.ok(after.payload === before.payload, `${c.name}: the editor holds the stored clip again`);
    assert.equal(await page.inputValue("#clipName"), shownBefore, c.name);
    assert.equal(await page.locator("#cueRows li").count(), cuesBefore, `${c.name}: the deleted cue is back`);
    if (c.url.includes("#")) {
      await screenshot(page, "library-after-discard-1024x768");
      const [download] = await Promise.all([page.waitForEvent("download", { timeout: 10000 }), page.click("#exportBtn")]);
      assert.match(download.suggestedFilename(), /\.ovclip$/, "Export exports the stored clip, without a refusal");
    }
    await page.close({ runBeforeUnload: true });
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(page.dialogs, [], `${c.name}: leaving does not warn`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

// A save the Studio refuses shows what the answer says, and the clip stays unsaved.
test("a refused save shows the answer's detail", async () => {
  const page = await openPage(browser, studio.url(`/library#${clipId}`), { viewport: { width: 1280, height: 800 } });
  await waitFor("the clip opened", async () => (await page.inputValue("#clipName")).startsWith("Harbour"));
  const detail = "Not enough space on the data disk to save the clip";
  await page.route(`**/clips/${clipId}/save`,
    (route) => route.fulfill({ status: 507, contentType: "application/json", body: JSON.stringify({ detail }) }));
  await page.fill("#clipName", "Harbour, disk full");
  await page.click("#saveBtn");
  await waitToast(page, new RegExp("^" + detail + "$"));
  assert.equal(await page.textContent("#statusText"), "Save failed: " + detail);
  assert.equal((await editorState(page)).dirty, true);
  assert.match((await studio.api(`/clips/${clipId}`)).display_name, /^Harbour </);
  await page.context().close();
});

// The timeline follows a finger as it follows a mouse, and a drag that ends (lifted, or taken
// over by the browser) stops seeking.
test("the timeline seeks by touch and lets go when the drag ends", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
  const page = await context.newPage();
  await page.goto(studio.url(`/library#${clipId}`));
  await waitFor("the video loaded", () => page.locator("#addCueBtn").isEnabled());
  assert.equal(await page.$eval("#timeline", (t) => getComputedStyle(t).touchAction), "none");
  const box = await page.locator("#timeline").boundingBox();
  const y = box.y + box.height / 2;
  const position = () => page.$eval("#refVideo", (v) => v.currentTime / v.duration);

  // A finger put down at a quarter of the track and dragged to three quarters.
  const cdp = await context.newCDPSession(page);
  const touch = (type, x) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x, y }] });
  await touch("touchStart", box.x + box.width * 0.25);
  await waitFor("seek to a quarter", async () => Math.abs((await position()) - 0.25) < 0.05, 5000);
  for (let f = 0.3; f <= 0.751; f += 0.05) await touch("touchMove", box.x + box.width * f);
  await waitFor("the drag followed", async () => Math.abs((await position()) - 0.75) < 0.05, 5000);
  await touch("touchEnd");

  // After the end of a drag, moving over the track no longer seeks.
  for (const end of ["pointerup", "pointercancel"]) {
    const moved = await page.evaluate(({ end, x0, x1, y }) => {
      const track = document.getElementById("timeline");
      const video = document.getElementById("refVideo");
      const fire = (type, x) => track.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 7,
        pointerType: "touch", isPrimary: true, clientX: x, clientY: y }));
      fire("pointerdown", x0);
      fire(end, x0);
      const at = video.currentTime;
      fire("pointermove", x1);
      return video.currentTime !== at;
    }, { end, x0: box.x + box.width * 0.1, x1: box.x + box.width * 0.9, y });
    assert.equal(moved, false, `after ${end} a move seeks no more`);
  }
  await context.close();
});

test("in a plain browser, headset media needs the desktop window; other cue types travel untouched", async () => {
  const haptic = { time_s: 4, type: "haptic", intensity: 0.6, pattern: [1, 0, 1] };
  const clip = await studio.api("/clips", { json: { display_name: "Mixed cues", projection: "planar", stereo: "mono",
    cues: [haptic, { time_s: 1, type: "scent", scent: "Lavender", duration_s: 3 }] } });
  const page = await openPage(browser, studio.url(`/library#${clip.clip_id}`), { viewport: { width: 1024, height: 768 } });
  await waitFor("the clip opened", async () => (await page.inputValue("#clipName")) === "Mixed cues");
  const rows = page.locator("#cueRows li");
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(1).getAttribute("title"), "Not editable in this version");
  assert.match(await rows.nth(1).textContent(), /Haptic/);

  await page.locator('#mediaRows .media-row[data-index="0"] button.browse').click();
  await waitToast(page, /^No native file dialog available in this browser tab — run inside the Olvanta Studio desktop app to browse for media files\.$/);

  await rows.nth(0).click();
  await page.fill("#cueDuration", "9");
  await page.click("#cueSave");
  await page.click("#saveBtn");
  await waitToast(page, /^Saved: Mixed cues$/);
  const stored = await studio.api(`/clips/${clip.clip_id}`);
  assert.deepEqual(stored.cues, [{ time_s: 1, type: "scent", scent: "Lavender", duration_s: 9 }, haptic]);
  assert.deepEqual(stored.languages, [], "a row without a file is not saved");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("relinking: a picked file whose fingerprint differs from the recorded one is flagged, then saved as picked", async () => {
  const moved = await studio.api("/clips", { json: { display_name: "Moved", projection: "planar", stereo: "mono",
    languages: [{ language: "EN", source_path: join(studio.root, "elsewhere", "Show_EN.mp4"), filename: "Show_EN.mp4",
                  size_bytes: media[0].size_bytes, sha256: media[0].sha256 }] } });
  const page = await openPage(browser, "about:blank", { viewport: { width: 1280, height: 800 } });
  await page.addInitScript(nativeMediaPicker, [media[1]]);
  await page.goto(studio.url(`/library#${moved.clip_id}`));
  await waitFor("the source shown missing", async () => (await page.locator("#mediaRows .badge").allTextContents()).join() === "Source missing");
  await page.evaluate(() => openRelink({ imported: true }));
  const dialog = page.locator("#relinkDialog");
  await dialog.waitFor();
  const row = dialog.locator('.relink-row[data-language="EN"]');
  assert.match(await row.textContent(), new RegExp(`Expected: Show_EN\\.mp4 · 5 KB · sha256 ${media[0].sha256.slice(0, 12)}…`));
  assert.equal(await row.locator(".relink-status").textContent(), "Source missing");
  await row.locator("button").click();
  await waitToast(page, /^Fingerprint mismatch for EN — check you picked the intended file$/);
  assert.equal(await row.locator(".relink-status").textContent(), "Fingerprint mismatch");
  assert.match(await dialog.locator(".warnbox").textContent(), /does not match the exported fingerprint/);
  await screenshot(page, "library-relink-1280x800");
  await dialog.locator("button", { hasText: "Save Clip" }).click();
  await dialog.waitFor({ state: "detached" });
  const stored = await studio.api(`/clips/${moved.clip_id}`);
  assert.deepEqual(stored.languages.map((l) => [l.source_path, l.sha256]), [[media[1].path, media[1].sha256]]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the catalogue editor: languages per clip, a broken member, the unused-media question", async () => {
  const gone = await studio.api("/clips", { json: { display_name: "Gone", projection: "planar", stereo: "mono",
    languages: [{ language: "EN", source_path: media[0].path, filename: "Show_EN.mp4" }] } });
  const old = await studio.api("/catalogues", { json: { name: "Old show", clips: { [gone.clip_id]: ["EN"], [clipId]: ["EN", "FR"] } } });
  await studio.api(`/clips/${gone.clip_id}`, { method: "DELETE" });
  await studio.api("/headsets/assignments", { json: { headset_ids: ["hall-1"], add: [old.catalogue_id] } });

  const page = await openPage(browser, studio.url("/library"), { viewport: { width: 1280, height: 800 } });
  // A new catalogue: tick the clip (all its languages), then leave French out.
  await page.click("#newCatBtn");
  const editor = page.locator("#catalogueEditor");
  await editor.waitFor();
  await page.fill("#catalogueName", "Evening");
  const harbour = editor.locator(`.cat-clip[data-clip="${clipId}"]`);
  await harbour.locator("input[type=checkbox]").check();
  assert.deepEqual(await harbour.locator(".chip.on").allTextContents(), ["EN", "FR"]);
  await harbour.locator(".chip", { hasText: "FR" }).click();
  await screenshot(page, "library-catalogue-editor-1280x800");
  await expectNoSeriousA11yViolations(page, "the catalogue editor", "#catalogueEditor");
  await page.click("#catalogueSave");
  await waitToast(page, /^Catalogue "Evening" saved$/);
  const catalogues = await studio.api("/catalogues");
  const evening = catalogues.find((c) => c.name === "Evening");
  assert.deepEqual((await studio.api(`/catalogues/${evening.catalogue_id}`)).clips.map((c) => [c.clip_id, c.selected]), [[clipId, ["EN"]]]);

  // The old show lists a clip that no longer exists; dropping it and French from an assigned
  // catalogue asks about unused media first.
  await page.locator(`#catalogueList li[data-catalogue="${old.catalogue_id}"]`).click();
  await editor.waitFor();
  assert.equal(await editor.locator("h2").textContent(), "Edit Catalogue");
  const broken = editor.locator(`.cat-clip.broken[data-clip="${gone.clip_id}"]`);
  assert.match(await broken.textContent(), /Missing clip.*this clip no longer exists in the Media Library/);
  await broken.locator("input").click();
  await broken.waitFor({ state: "detached" });
  await editor.locator(`.cat-clip[data-clip="${clipId}"] .chip`, { hasText: "FR" }).click();
  await page.click("#catalogueSave");
  const question = page.locator("#unusedDialog");
  await question.waitFor();
  assert.equal(await question.locator("h2").textContent(), "Catalogue change affects assigned headsets");
  assert.match(await question.textContent(), /2 files may no longer be required on this headset \(inventory not reported\):/);
  await page.click("#keepFiles");
  await waitToast(page, /^Catalogue "Old show" saved$/);
  assert.deepEqual((await studio.api(`/catalogues/${old.catalogue_id}`)).clips.map((c) => [c.clip_id, c.selected]), [[clipId, ["EN"]]]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("export, then import into a second, empty Studio", async (t) => {
  const probe = await fetch(studio.url(`/clips/${clipId}/export`));
  if (probe.status === 404 && !(await probe.text()).includes("Clip '")) {
    t.skip("this Studio offers no export endpoint");
    return;
  }
  const page = await openPage(browser, studio.url(`/library#${clipId}`), { viewport: { width: 1280, height: 800 } });
  await waitFor("the clip opened", async () => (await page.inputValue("#clipName")).startsWith("Harbour"));
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#exportBtn")]);
  assert.match(download.suggestedFilename(), /\.ovclip$/);
  const file = join(studio.root, download.suggestedFilename());
  await download.saveAs(file);
  await page.context().close();

  const second = await startStudio();
  try {
    const other = await openPage(browser, second.url("/library"), { viewport: { width: 1280, height: 800 } });
    await other.locator("#clipList").waitFor();
    const pick = async () => {
      const [chooser] = await Promise.all([other.waitForEvent("filechooser"), other.click("#importClipBtn")]);
      await chooser.setFiles(file);
    };
    await pick();
    await waitToast(other, /^Imported #1 Harbour .* — clip number 1 assigned locally$/);
    await other.locator("#relinkDialog").waitFor();
    await expectNoSeriousA11yViolations(other, "the relink dialog after an import", "#relinkDialog");
    assert.match(await other.textContent("#relinkDialog"), /The clip metadata was imported/);
    const imported = await second.api(`/clips/${clipId}`);
    assert.equal(imported.languages.length, 2);
    // Importing the same export again is a conflict, shown as such.
    await other.keyboard.press("Escape");
    await pick();
    await other.locator("#importResult").waitFor();
    assert.equal(await other.textContent("#importResult h2"), "Import clip — conflict");
    assert.deepEqual(other.problems.filter((p) => !/409/.test(p)), []);
    JSON.parse(readFileSync(file, "utf8"));
  } finally {
    await second.stop();
  }
});

// On a tablet (1024×768): the page's main controls and a dialog's answers take a finger, and what
// a hover would tell is on screen.
test("on a tablet: controls take a finger, and what a hover would say is on screen", async () => {
  const clip = await studio.api("/clips", { json: { display_name: "Tablet", projection: "planar", stereo: "mono",
    languages: [{ language: "EN", source_path: media[0].path, filename: media[0].filename }],
    cues: [{ time_s: 1, type: "scent", scent: "Rose", duration_s: 3 }, { time_s: 2, type: "haptic", intensity: 0.5 }],
    chapters: [{ name: "Start", time_s: 0 }] } });
  const catalogue = await studio.api("/catalogues", { json: { name: "Tablet show", clips: { [clip.clip_id]: ["EN"] } } });
  const page = await openPage(browser, studio.url(`/library#${clip.clip_id}`), { viewport: { width: 1024, height: 768 } });
  await waitFor("the clip opened", async () => (await page.inputValue("#clipName")) === "Tablet");
  await page.locator(`#catalogueList li[data-catalogue="${catalogue.catalogue_id}"]`).waitFor();
  await expectTouchable(page, [
    "#newClipBtn", "#importClipBtn", "#newCatBtn", "#importCatBtn", "#clipList li .del", "#timeline", "#back5", "#playBtn",
    "#fwd5", "#addCueBtn", "#addChapterBtn", "#captureBtn", "#refBrowse", "#refClear", "#thumbUpload", "#thumbClear",
    ".media-row button", "#addLangBtn", "#cueRows .x", "#chapterRows .x", "#exportBtn", "#deleteBtn", "#saveBtn",
  ]);
  await expectVisibleTexts(page, [
    [`#catalogueList li[data-catalogue="${catalogue.catalogue_id}"]`, /Tablet show\s*1 clip\(s\) · 1 language variant\(s\) · 0 headset\(s\)/],
    ["#cueRows li.editable .warnsign", /⚠ not in cartridge/],
    ["#cueRows li.readonly", /not editable in this version/],
    ["#timelineHint", /Tap or drag the bar to seek/],
    ["#newClipBtn", /New/],
    ["#newCatBtn", /New/],
  ]);
  await screenshot(page, "library-tablet-1024x768");

  // A dialog of the editor and the delete question: answers a finger can take, named and labelled.
  await page.locator("#cueRows li.editable").click();
  await page.locator("#cueDialog").waitFor();
  await expectTouchable(page, ["#cueDialog .actions button"]);
  await expectNoSeriousA11yViolations(page, "the cue dialog", "#cueDialog");
  await screenshot(page, "library-cue-dialog-1024x768");
  await page.keyboard.press("Escape");
  await page.locator("#cueDialog").waitFor({ state: "detached" });
  await page.locator(`#clipList li[data-clip="${clip.clip_id}"] .del`).click();
  await page.locator("#confirmDialog").waitFor();
  await expectTouchable(page, ["#confirmDialog .actions button"]);
  await expectNoSeriousA11yViolations(page, "the delete question", "#confirmDialog");
  await page.keyboard.press("Escape");
  await page.locator("#confirmDialog").waitFor({ state: "detached" });
  assert.equal((await studio.api("/clips")).some((c) => c.clip_id === clip.clip_id), true, "Escape deletes nothing");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
