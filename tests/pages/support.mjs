// Browser test support: the real Studio on a free port with a temporary data folder, the
// simulated scent bridge and headset fleet, and Debian's Chromium driven by playwright-core.
// Every process a test starts is recorded by its id and ended by that id only.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, copyFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { createSocket } from "node:dgram";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import assert from "node:assert/strict";

export const BUILD_DIR = resolve(process.env.OLVANTA_BUILD_DIR || join(import.meta.dirname, "..", "..", "build"));
export const SOURCE_DIR = resolve(import.meta.dirname, "..", "..");
// Screenshots and logs of a run go here (CTest gives each run its own folder).
export const OUTPUT_DIR = resolve(process.env.OLVANTA_PAGES_OUTPUT || join(BUILD_DIR, "tests", "pages-output"));
mkdirSync(OUTPUT_DIR, { recursive: true });

export const HOSTILE_TEXT = "<img src=x onerror=alert(1)>";

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function waitFor(what, check, timeoutMs = 15000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ""));
}

function freeTcpPort() {
  return new Promise((res, rej) => {
    const server = createServer();
    server.once("error", rej);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => res(port));
    });
  });
}

function freeUdpPort() {
  return new Promise((res, rej) => {
    const socket = createSocket("udp4");
    socket.once("error", rej);
    socket.bind(0, "127.0.0.1", () => {
      const { port } = socket.address();
      socket.close(() => res(port));
    });
  });
}

// Processes whose executable is the given file: the scent bridge the Studio started from the
// test's own copy of the simulator (it outlives the Studio by design).
function pidsRunning(executable) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === executable) pids.push(Number(name));
    } catch {
      /* gone, or not ours to read */
    }
  }
  return pids;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function endPid(pid, graceMs = 3000) {
  if (!alive(pid)) return;
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  const deadline = Date.now() + graceMs;
  while (alive(pid) && Date.now() < deadline) await sleep(50);
  if (alive(pid)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      /* already gone */
    }
  }
}

export class Studio {
  constructor(root, port, child, bridgeExe, env) {
    this.root = root;
    this.port = port;
    this.child = child;
    this.bridgeExe = bridgeExe;
    this.env = env;
    this.fleets = [];
  }

  spawnProcess() {
    this.child = spawn(join(BUILD_DIR, "olvanta-studio"), [], { env: this.env, stdio: ["ignore", "ignore", "ignore"] });
  }

  async waitHealthy() {
    const child = this.child;
    await waitFor("the Studio to answer /health", async () => {
      if (child.exitCode !== null) throw new Error(`the Studio exited with ${child.exitCode}`);
      const r = await fetch(this.url("/health"), { signal: AbortSignal.timeout(1000) });
      return r.ok;
    }, 20000, 50);
  }

  // Ends this Studio process and starts a new one on the same port and data folder; the
  // simulated headsets and the scent bridge are left running.
  async restart() {
    await endPid(this.child.pid, 8000);
    // The new process may bind the port only once the old one has let go of it.
    await waitFor("the old Studio to let go of its port", async () => {
      try {
        await fetch(this.url("/health"), { signal: AbortSignal.timeout(500) });
        return false;
      } catch {
        return true;
      }
    }, 20000);
    this.spawnProcess();
    await this.waitHealthy();
  }

  url(path = "/") {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  get dataDir() {
    return join(this.root, "programdata", "Olvanta");
  }

  async api(path, options = {}) {
    const init = { ...options };
    if (init.json !== undefined) {
      init.method = init.method || "POST";
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(init.json);
      delete init.json;
    }
    const response = await fetch(this.url(path), init);
    const text = await response.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
    if (options.expectOk !== false && !response.ok) throw new Error(`${init.method || "GET"} ${path}: ${response.status} ${text}`);
    return body;
  }

  // N simulated headsets; extra arguments as headset-sim takes them.
  startFleet(count, extra = []) {
    const events = join(this.root, `fleet-${this.fleets.length + 1}.jsonl`);
    const args = ["--studio", this.url(""), "--count", String(count), "--report-ms", "300", "--buffer-ms", "300", "--events", events, ...extra];
    const child = spawn(join(BUILD_DIR, "headset-sim"), args, { stdio: ["ignore", "ignore", "inherit"] });
    this.fleets.push(child);
    return child;
  }

  async endFleet(child) {
    await endPid(child.pid);
    this.fleets = this.fleets.filter((f) => f !== child);
  }

  async waitConnected(count) {
    return waitFor(`${count} headsets connected`, async () => {
      const h = await this.api("/health");
      return h.headsets_connected >= count;
    }, 20000);
  }

  async stop() {
    for (const fleet of this.fleets) await endPid(fleet.pid);
    this.fleets = [];
    if (this.child && this.child.exitCode === null) await endPid(this.child.pid, 8000);
    for (const pid of pidsRunning(this.bridgeExe)) await endPid(pid);
    rmSync(this.root, { recursive: true, force: true });
  }
}

// The real Studio on a free port with a fresh data folder.  The demo clip is left out unless
// `demo` is true; the scent bridge is the simulator, recording what it receives.
export async function startStudio({ demo = false, env = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "olv-pages-"));
  const port = await freeTcpPort();
  const udpPort = await freeUdpPort();
  mkdirSync(join(root, "run"), { mode: 0o700 });
  const bridgeDir = join(root, "bridge");
  mkdirSync(bridgeDir);
  const bridgeExe = join(bridgeDir, "scent-bridge");
  copyFileSync(join(BUILD_DIR, "scent-bridge-sim"), bridgeExe);
  const config = join(root, "programdata", "Olvanta", "config");
  mkdirSync(config, { recursive: true });
  if (!demo) writeFileSync(join(config, "demo_seed.json"), JSON.stringify({ clip_id: "dc9e7791-5334-4af9-932b-099876938c79" }));

  const childEnv = {
    ...process.env,
    PROGRAMDATA: join(root, "programdata"),
    XDG_RUNTIME_DIR: join(root, "run"),
    OLVANTA_HTTP_PORT: String(port),
    OLVANTA_MDNS_INTERFACES: "none",
    OLVANTA_MACHINE_KEY_FILE: join(root, "machine.key"),
    OLVANTA_SCENT_BRIDGE_EXE: bridgeExe,
    OLVANTA_SCENT_UDP_PORT: String(udpPort),
    OLVANTA_SCENT_SERIAL_PORT: join(root, "no-dongle"),
    SCENT_BRIDGE_SIM_PORT: String(udpPort),
    SCENT_BRIDGE_SIM_RECORD: join(root, "datagrams.jsonl"),
    ...env,
  };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const studio = new Studio(root, port, null, bridgeExe, childEnv);
  studio.spawnProcess();
  try {
    await studio.waitHealthy();
  } catch (e) {
    await studio.stop();
    throw e;
  }
  return studio;
}

// The demo's real reference video, copied into the Studio's reference folder.
export function installReferenceVideo(studio, name = "Show_Reference.mp4") {
  const folder = join(studio.dataDir, "reference_clips");
  mkdirSync(folder, { recursive: true });
  copyFileSync(join(SOURCE_DIR, "demo", "Olvanta_Intro_Reference.mp4"), join(folder, name));
  return name;
}

// A playable clip: EN media on disk, the given cues and chapters, and a reference video.
export async function createClip(studio, { name, cues = [], chapters = [], reference = null }) {
  const media = join(studio.root, "media");
  mkdirSync(media, { recursive: true });
  writeFileSync(join(media, "EN_Show.mp4"), "v".repeat(1000));
  const body = {
    display_name: name,
    projection: "equirect180",
    stereo: "sbs",
    languages: [{ language: "EN", source_path: join(media, "EN_Show.mp4"), filename: "EN_Show.mp4" }],
    cues,
    chapters,
  };
  if (reference) body.reference_media = { filename: reference };
  return studio.api("/clips", { json: body });
}

export function chromiumPath() {
  // Debian's /usr/bin/chromium is a wrapper script; the browser itself lives beside its libraries.
  for (const candidate of [process.env.OLVANTA_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  throw new Error("Debian's chromium is not installed (scripts/setup installs it)");
}

// Headless Chromium with a fresh profile of its own (playwright makes one per launch and
// removes it on close).
export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
  });
}

// A page that records console errors, uncaught exceptions and dialogs.  A 404 of the update
// status is how a Studio without an update service answers "no update", so it is not an error.
export async function openPage(browser, url, { viewport = { width: 1600, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.problems = [];
  page.dialogs = [];
  page.failedResponses = [];
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/api/update/status")) page.failedResponses.push(`${r.status()} ${r.url()}`);
  });
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const where = message.location() && message.location().url;
    if (/Failed to load resource/.test(message.text()) && where && where.endsWith("/api/update/status")) return;
    page.problems.push(`console: ${message.text()} (${where || "?"})`);
  });
  page.on("pageerror", (error) => page.problems.push(`exception: ${error.message}`));
  page.on("dialog", (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await page.goto(url);
  return page;
}

export async function screenshot(page, name) {
  const path = join(OUTPUT_DIR, `${name}.png`);
  await page.screenshot({ path, fullPage: false });
  console.log(`screenshot: ${path}`);
  return path;
}

// The texts of the Studio page's events log, newest first.
export async function eventTexts(page) {
  return page.$$eval("#eventLog li .text", (items) => items.map((i) => i.textContent));
}

export async function waitForLog(page, pattern, timeoutMs = 20000) {
  const re = pattern instanceof RegExp ? pattern : new RegExp(pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  return waitFor(`events log entry ${re}`, async () => (await eventTexts(page)).find((t) => re.test(t)), timeoutMs, 100);
}

export function readJsonLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// The accessibility rules engine the page tests run in each page (a pinned dev dependency).
let axeSource = null;
function axeScript() {
  if (axeSource === null) axeSource = readFileSync(join(import.meta.dirname, "node_modules", "axe-core", "axe.min.js"), "utf8");
  return axeSource;
}

// Runs the accessibility rules over the page as it stands (an open dialog included) and fails
// naming every violation an operator with a screen reader, a low-contrast screen or a keyboard
// would hit hard: impact "serious" or "critical".  `within` narrows the run to one part (an open
// dialog) of a page whose whole was checked before.  The engine is evaluated as a script of the
// page's own, so no policy of the page can block it.
export async function expectNoSeriousA11yViolations(page, what, within = null) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeScript());
  const violations = await page.evaluate(async (selector) => {
    const context = selector ? { include: [selector] } : document;
    // @ts-ignore: injected above
    const result = await window.axe.run(context, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        count: v.nodes.length,
        targets: v.nodes.slice(0, 4).map((n) => n.target.join(" ")),
        summary: v.nodes[0] && v.nodes[0].failureSummary ? v.nodes[0].failureSummary.split("\n").slice(0, 3).join(" ") : "",
      }));
  }, within);
  const lines = violations.map((v) => `${v.id} (${v.impact}, ${v.count} nodes): ${v.help} — ${v.targets.join(", ")} — ${v.summary}`);
  if (lines.length) throw new Error(`${what}: accessibility violations\n  ${lines.join("\n  ")}`);
}

// Texts a tablet must show without hover: each [selector, pattern] is on screen (not only in a
// `title`) and says what the pattern asks.
export async function expectVisibleTexts(page, cases) {
  for (const [selector, pattern] of cases) {
    const shown = await page.locator(selector).first().evaluate((n) => {
      const r = n.getBoundingClientRect();
      const style = getComputedStyle(n);
      return r.width > 0 && r.height > 0 && style.visibility !== "hidden" && Number(style.opacity) > 0 ? n.textContent : null;
    });
    assert.ok(shown !== null, `${selector} is shown`);
    assert.match(shown.replace(/\s+/g, " "), pattern, selector);
  }
}

// Controls a finger must hit: every element each selector finds, while shown, is at least
// 40×40 CSS px.
export async function expectTouchable(page, selectors) {
  const small = [];
  for (const selector of selectors) {
    const found = page.locator(selector);
    const n = await found.count();
    assert.ok(n > 0, `${selector} is on the page`);
    for (let i = 0; i < n; i++) {
      const box = await found.nth(i).boundingBox();
      if (box && (box.width < 40 || box.height < 40)) small.push(`${selector}[${i}] ${Math.round(box.width)}×${Math.round(box.height)}`);
    }
  }
  assert.deepEqual(small, [], "controls smaller than 40×40");
}
