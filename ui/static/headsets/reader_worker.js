// The reading worker: fetches a big answer, parses it and reduces it to what the page shows, off
// the page's thread.  Started by reader.js as a module worker.
import { reduce } from "./reducers.js";

/** @typedef {import("./reducers.js").ReaderKind} ReaderKind */
/**
 * @typedef {object} ReadRequest
 * @property {number} seq
 * @property {string} url
 * @property {RequestInit} init
 * @property {ReaderKind} kind
 */
/**
 * @typedef {{seq: number, ok: boolean, status: number, body: unknown} | {seq: number, error: string}} ReadReply
 */
/**
 * The part of the worker's global scope used here (the page's type library describes a window).
 * @typedef {object} ReaderScope
 * @property {((e: MessageEvent<ReadRequest>) => void) | null} onmessage
 * @property {(reply: ReadReply) => void} postMessage
 */

const scope = /** @type {ReaderScope} */ (/** @type {unknown} */ (self));

scope.onmessage = async (/** @type {MessageEvent<ReadRequest>} */ e) => {
  const { seq, url, init, kind } = e.data;
  try {
    const response = await fetch(url, init);
    /** @type {unknown} */
    let body = null;
    try { body = await response.json(); } catch (x) { body = null; }
    if (response.ok) body = reduce(kind, body);
    scope.postMessage({ seq, ok: response.ok, status: response.status, body });
  } catch (err) {
    scope.postMessage({ seq, error: String((err instanceof Error && err.message) || err) });
  }
};
