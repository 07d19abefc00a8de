// Reading the big answers.  The overview, readiness and run answers grow with headsets × assets;
// they are fetched and parsed in a worker and reduced to what the page shows, so a long parse
// never stalls the page.  Where a worker cannot run, the same reducers run on this thread.
import * as OlvFrame from "../frame.js";
import { reduce } from "./reducers.js";

/** @typedef {import("./reducers.js").ReaderKind} ReaderKind */
/** @typedef {import("./reader_worker.js").ReadReply} ReadReply */
/** @typedef {{ok: boolean, status: number, body: unknown}} ReadResult */
/** @typedef {{resolve: (r: ReadResult) => void, reject: (e: Error) => void, retry: () => void}} Pending */

const WORKER_URL = "/static/headsets/reader_worker.js";

/** @type {Worker | null} */
let worker = null;
try {
  worker = new Worker(WORKER_URL, { type: "module" });
} catch (e) { worker = null; }
/** @type {Map<number, Pending>} */
const pending = new Map();
let seq = 0;
if (worker) {
  worker.onmessage = (/** @type {MessageEvent<ReadReply>} */ e) => {
    const p = pending.get(e.data.seq);
    if (!p) return;
    pending.delete(e.data.seq);
    if ("error" in e.data) p.reject(new Error(e.data.error));
    else p.resolve({ ok: e.data.ok, status: e.data.status, body: e.data.body });
  };
  worker.onerror = () => {
    // A worker that cannot run (blocked by the browser): read on this thread from now on.
    worker = null;
    for (const p of pending.values()) p.retry();
    pending.clear();
  };
}

/**
 * @param {string} path
 * @param {RequestInit} init
 * @param {ReaderKind} kind
 * @returns {Promise<ReadResult>}
 */
function here(path, init, kind) {
  return OlvFrame.api(path, init).then((r) => (r.ok ? Object.assign(r, { body: reduce(kind, r.body) }) : r));
}

/**
 * A same-origin request whose successful answer is reduced as `kind` says; a network failure
 * rejects.
 * @param {string} path
 * @param {OlvFrame.ApiOptions | null} options `json` is sent as the JSON body (POST unless a method is given)
 * @param {ReaderKind} kind
 * @returns {Promise<ReadResult>}
 */
export function read(path, options, kind) {
  /** @type {OlvFrame.ApiOptions} */
  const init = Object.assign({}, options || {});
  if (init.json !== undefined) {
    init.method = init.method || "POST";
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(init.json);
    delete init.json;
  }
  const w = worker;
  if (!w) return here(path, init, kind);
  return new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject, retry: () => { here(path, init, kind).then(resolve, reject); } });
    w.postMessage({ seq: id, url: location.origin + path, init, kind });
  });
}
