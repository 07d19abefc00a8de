// The operator pages at a large venue, in Chromium: the Studio page and the Headsets page with the
// planning data (100 simulated headsets reporting every second, 800 desired assets each), idle and
// then during a show (Studio page) or a content sync (Headsets page).  Per page and phase: bytes
// per second the page received (HTTP answers and WebSocket frames), its main-thread tasks over
// 50 ms (wall and processor time from the browser's trace) and the Studio's processor time beside
// what the headsets cost it with no page open.  The page reaches the Studio through a relay here
// that counts the bytes on the wire towards the browser: HTTP answers of the page and of its
// workers, headers included, and WebSocket frames as sent (compressed when agreed).
//
// Each page runs twice in the same run: as the reference, reading every answer uncompressed and
// without validators (Accept-Encoding: identity, If-None-Match dropped, no WebSocket compression
// offered), and as the browser reads it by default (gzip, revalidation, permessage-deflate).
//
//   node bench/pages.mjs BUILD_DIR
// BENCH_PAGES_PHASE_S (default 20) sets the length of each phase, BENCH_PAGES_HEADSETS (100) the
// fleet, BENCH_PAGES_ONLY ("studio" or "headsets") one page; BENCH_PAGES_READS=0 leaves out the
// bytes per read.
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { createSocket } from "node:dgram";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] || "build");
process.env.OLVANTA_BUILD_DIR = build;
const { launchBrowser, sleep, waitFor } = await import("../tests/pages/support.mjs");

const SOURCE = resolve(import.meta.dirname, "..");
const PHASE_MS = Number(process.env.BENCH_PAGES_PHASE_S || 20) * 1000;
const HEADSETS = Number(process.env.BENCH_PAGES_HEADSETS || 100);
const ONLY = process.env.BENCH_PAGES_ONLY || "";
const TICKS = 100;  // clock ticks per second of /proc/<pid>/stat

const children = [];
function start(exe, args, env) {
  const child = spawn(exe, args, { env, stdio: ["ignore", "ignore", "ignore"] });
  children.push(child);
  return child;
}
async function endAll() {
  for (const child of children.reverse()) {
    if (child.exitCode !== null) continue;
    try { process.kill(child.pid, "SIGTERM"); } catch { continue; }
    for (let i = 0; i < 100 && child.exitCode === null; i++) await sleep(50);
    if (child.exitCode === null) try { process.kill(child.pid, "SIGKILL"); } catch { /* gone */ }
  }
}
// The scent bridge outlives the Studio by design: end the one this run's Studio launched, known by
// its program, the run's own copy.
function endBridges(exe) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let target = "";
    try { target = readlinkSync(`/proc/${entry}/exe`); } catch { continue; }
    if (target === exe) try { process.kill(Number(entry), "SIGTERM"); } catch { /* gone */ }
  }
}
function freePort(udp = false) {
  return new Promise((res, rej) => {
    if (udp) {
      const s = createSocket("udp4");
      s.once("error", rej);
      s.bind(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => res(port)); });
      return;
    }
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => res(port)); });
  });
}
// A relay from a loopback port of its own to the Studio that counts the bytes towards the browser.
// For the reference it withholds the browser's WebSocket compression offer.
function countingRelay(port, { withholdDeflate }) {
  const relay = { bytes: 0, port: 0, server: null, answers: new Map() };
  relay.server = createServer((client) => {
    const upstream = connect(port, "127.0.0.1");
    let head = withholdDeflate ? Buffer.alloc(0) : null;
    client.on("data", (d) => {
      if (!head) { upstream.write(d); return; }
      head = Buffer.concat([head, d]);
      if (head.indexOf("\r\n\r\n") < 0) return;
      // A WebSocket's upgrade request is the first request of its own connection.
      let text = head.toString("latin1");
      if (/^GET \/ws\//.test(text)) text = text.replace(/\r\nSec-WebSocket-Extensions:[^\r]*/i, "");
      head = null;
      upstream.write(Buffer.from(text, "latin1"));
    });
    upstream.on("data", (d) => {
      relay.bytes += d.length;
      // Answer heads by status, 304s above all (a compressed body never holds this text).
      for (const m of d.toString("latin1").matchAll(/HTTP\/1\.1 (\d{3}) /g)) relay.answers.set(m[1], (relay.answers.get(m[1]) || 0) + 1);
      client.write(d);
    });
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on("close", end); upstream.on("close", end);
    client.on("error", end); upstream.on("error", end);
  });
  return new Promise((res) => relay.server.listen(0, "127.0.0.1", () => { relay.port = relay.server.address().port; res(relay); }));
}
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime + stime
}

const root = mkdtempSync(join(tmpdir(), "olv-bench-pages-"));
let browser;
try {
  // ---- the Studio with the planning data and its fleet
  const pd = join(root, "pd");
  const storage = join(root, "storage");
  mkdirSync(join(pd, "Olvanta"), { recursive: true });
  mkdirSync(storage);
  mkdirSync(join(root, "run"), { mode: 0o700 });
  execFileSync(join(build, "bench", "planning_bench"), ["prepare", join(pd, "Olvanta"), storage, String(HEADSETS)]);
  // A clip the show plays: EN media on disk and the demo's reference video.
  const media = join(root, "media");
  mkdirSync(media);
  writeFileSync(join(media, "EN_Show.mp4"), "v".repeat(1000));
  mkdirSync(join(pd, "Olvanta", "reference_clips"), { recursive: true });
  copyFileSync(join(SOURCE, "demo", "Olvanta_Intro_Reference.mp4"), join(pd, "Olvanta", "reference_clips", "Show_Reference.mp4"));
  const bridge = join(root, "scent-bridge");
  copyFileSync(join(build, "scent-bridge-sim"), bridge);
  const port = await freePort();
  const udp = await freePort(true);
  const env = { ...process.env, PROGRAMDATA: pd, XDG_RUNTIME_DIR: join(root, "run"), OLVANTA_HTTP_PORT: String(port),
    OLVANTA_MDNS_INTERFACES: "none", OLVANTA_MACHINE_KEY_FILE: join(root, "machine.key"), OLVANTA_SCENT_BRIDGE_EXE: bridge,
    OLVANTA_SCENT_UDP_PORT: String(udp), OLVANTA_SCENT_SERIAL_PORT: join(root, "no-dongle"), SCENT_BRIDGE_SIM_PORT: String(udp) };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const studio = start(join(build, "olvanta-studio"), [], env);
  const base = `http://127.0.0.1:${port}`;
  const api = async (path, init = {}) => {
    const r = await fetch(base + path, init);
    const text = await r.text();
    try { return JSON.parse(text); } catch { return text; }
  };
  await waitFor("the Studio", async () => (await fetch(base + "/health")).ok, 30000, 100);
  // Slow downloads keep a sync going for the whole phase.
  start(join(build, "headset-sim"), ["--studio", base, "--count", String(HEADSETS), "--storage", storage, "--report-ms", "1000",
    "--rate-kbps", "100"], process.env);
  await waitFor("every inventory reported", async () => {
    const s = await api("/headsets/status?view=summary");
    return Object.values(s.headsets || {}).filter((h) => typeof h.asset_count === "number").length >= HEADSETS;
  }, 360000, 2000);
  const clip = await api("/clips", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({
    display_name: "Bench show", projection: "equirect180", stereo: "sbs",
    languages: [{ language: "EN", source_path: join(media, "EN_Show.mp4"), filename: "EN_Show.mp4" }],
    reference_media: { filename: "Show_Reference.mp4" } }) });

  // What the headsets cost the Studio with no page open.
  const cpuOver = async (ms) => { const c0 = cpuSeconds(studio.pid); const t0 = Date.now(); await sleep(ms);
    return (100 * (cpuSeconds(studio.pid) - c0)) / ((Date.now() - t0) / 1000); };
  const baseline = await cpuOver(Math.min(PHASE_MS, 15000));
  console.log(`pages: ${HEADSETS} headsets x 800 desired assets, reports every 1 s; Studio CPU without pages ${baseline.toFixed(1)}% of one core`);

  browser = await launchBrowser();

  // The trace's renderer main-thread tasks over 50 ms: count, worst wall and worst processor time.
  function longTasks(path) {
    const trace = JSON.parse(readFileSync(path, "utf8"));
    const events = Array.isArray(trace) ? trace : trace.traceEvents;
    const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args && e.args.name === "CrRendererMain")
      .map((e) => `${e.pid}/${e.tid}`));
    let count = 0, wall = 0, cpu = 0;
    /** @type {Map<string, number>} end of the last task counted on each main thread */
    const until = new Map();
    const tasks = events.filter((e) => e.ph === "X" && mains.has(`${e.pid}/${e.tid}`) && (e.dur || 0) > 50000)
      .sort((a, b) => a.ts - b.ts);
    for (const e of tasks) {
      const thread = `${e.pid}/${e.tid}`;
      if (e.ts < (until.get(thread) || 0)) continue;  // a slice inside a task already counted
      until.set(thread, e.ts + e.dur);
      count += 1;
      wall = Math.max(wall, e.dur);
      if (typeof e.tdur === "number") cpu = Math.max(cpu, e.tdur);
    }
    return { count, wall_ms: Math.round(wall / 1000), cpu_ms: Math.round(cpu / 1000) };
  }

  async function run(pageName, form) {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    if (form === "reference") {
      // Every answer whole and uncompressed, as the pages read them before validators and gzip.
      await context.route("**/*", (route) => {
        const headers = { ...route.request().headers(), "accept-encoding": "identity" };
        delete headers["if-none-match"];
        route.continue({ headers });
      });
    }
    const page = await context.newPage();
    const relay = await countingRelay(port, { withholdDeflate: form === "reference" });
    // Bytes per read (method and path, ids folded), with how many answered 304; the reading
    // worker's requests are the page's too (Playwright attaches to dedicated workers).
    /** @type {Map<string, {reads: number, bytes: number, not_modified: number}>} */
    let reads = new Map();
    const tally = (key, n, notModified) => {
      const t = reads.get(key) || { reads: 0, bytes: 0, not_modified: 0 };
      t.reads += 1; t.bytes += n; if (notModified) t.not_modified += 1;
      reads.set(key, t);
    };
    page.on("requestfinished", async (request) => {
      const url = new URL(request.url());
      const path = url.pathname.replace(/\/(runs|headsets)\/(?!active|status|overview|assignment)[^/]+/, "/$1/{id}");
      let n = 0, notModified = false;
      try { const response = await request.response(); notModified = !!response && response.status() === 304; } catch { /* gone */ }
      // A read the browser's cache answered after a 304 has no sizes of its own.
      try { const s = await request.sizes(); n = s.responseBodySize + s.responseHeadersSize; } catch { /* none */ }
      tally(`${request.method()} ${path}${url.search}`, n, notModified);
    });
    page.on("websocket", (ws) => ws.on("framereceived", (f) => {
      tally("WebSocket frames (as read)", typeof f.payload === "string" ? Buffer.byteLength(f.payload) : f.payload.length, false);
    }));
    await page.goto(`http://127.0.0.1:${relay.port}/${pageName}`);
    await sleep(5000);  // the first reads of the page are not part of a phase
    const rows = [];
    const measure = async (phase) => {
      const trace = join(root, `trace-${pageName}-${form}-${phase}.json`);
      await browser.startTracing(page, { path: trace, categories: ["toplevel"] });
      const b0 = relay.bytes;
      relay.answers = new Map();
      reads = new Map();
      const cpu = await cpuOver(PHASE_MS);
      const received = relay.bytes - b0;
      const phaseReads = reads;
      reads = new Map();
      await browser.stopTracing();
      const answers = [...relay.answers].sort().map(([status, n]) => `${n}x ${status}`).join(", ");
      rows.push({ phase, kbps: received / 1024 / (PHASE_MS / 1000), cpu: cpu - baseline, tasks: longTasks(trace), reads: phaseReads, answers });
    };
    await measure("idle");
    if (pageName === "studio") {
      await api("/program/toggle", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ clip_number: clip.clip_number }) });
      await measure("show");
      await api("/program/stop", { method: "POST" });
    } else {
      await page.click("#selectAllBtn");
      await page.click("#syncBtn");
      await page.locator("#startSync").waitFor({ timeout: 120000 });
      if (await page.locator("#ackWarnings").count()) await page.check("#ackWarnings");
      await page.click("#startSync");
      await page.locator("#cancelSync").waitFor({ timeout: 120000 });
      await measure("sync");
      const active = await api("/sync/runs/active");
      const runId = active && (active.run_id || (active.run && active.run.run_id));
      if (runId) await api(`/sync/runs/${encodeURIComponent(runId)}/cancel`, { method: "POST" });
      await sleep(3000);
    }
    // Revalidation: the page reads an unchanged answer twice as it reads everything (plain fetch,
    // the browser's cache); the second read should come back as a 304 on the wire.
    relay.answers = new Map();
    await page.evaluate(async () => {
      for (let i = 0; i < 2; i++) await (await fetch("/headsets/overview?view=summary")).text();
    });
    const revalidated = relay.answers.get("304") || 0;
    await context.close();
    relay.server.close();
    console.log(`pages: ${pageName.padEnd(8)} ${form.padEnd(9)} the overview summary read twice: ${revalidated} of the answers a 304`);
    for (const r of rows)
      console.log(`pages: ${pageName.padEnd(8)} ${form.padEnd(9)} ${r.phase.padEnd(4)}  received ${r.kbps.toFixed(1).padStart(8)} KB/s` +
        `  long tasks ${String(r.tasks.count).padStart(3)} (worst ${r.tasks.wall_ms} ms wall, ${r.tasks.cpu_ms} ms processor)` +
        `  Studio CPU for the page ${r.cpu.toFixed(1)}% of one core  HTTP answers ${r.answers || "none"}`);
    if (process.env.BENCH_PAGES_READS !== "0")
      for (const r of rows)
        for (const [key, t] of [...r.reads].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 8))
          console.log(`pages:    ${pageName} ${form} ${r.phase}: ${key}  ${t.reads} reads, ${t.not_modified} answered 304, ` +
            `${(t.bytes / 1024 / (PHASE_MS / 1000)).toFixed(1)} KB/s`);
    return rows;
  }

  const results = {};
  for (const pageName of ["studio", "headsets"]) {
    if (ONLY && ONLY !== pageName) continue;
    results[pageName] = { reference: await run(pageName, "reference"), current: await run(pageName, "current") };
    const { reference, current } = results[pageName];
    for (let i = 0; i < current.length; i++) {
      const ratio = reference[i].kbps > 0 ? current[i].kbps / reference[i].kbps : 0;
      console.log(`pages: ${pageName} ${current[i].phase}: ${ratio.toFixed(2)}x the reference's bytes (goal <= 100 KB/s, tasks <= 50 ms processor, Studio <= 5% of a core)`);
    }
  }
} finally {
  if (browser) await browser.close();
  await endAll();
  endBridges(join(root, "scent-bridge"));
  rmSync(root, { recursive: true, force: true });
}
