// The transport row as the program's state shows it: the status text and the buttons.
import { $, $button } from "./dom.js";
import { S } from "./state.js";

/** @param {string} text */
export function setStatus(text) { $("statusText").textContent = text; $("statusText").title = text; }

export function refreshButtons() {
  const playing = S.program === "running" || S.seekPending;
  const playPause = $button("playPause");
  playPause.textContent = S.starting !== null ? "Starting…" : playing ? "Pause" : "Play";
  playPause.disabled = S.held || S.starting !== null;
  const wr = $button("waitingRoom");
  wr.textContent = S.held ? "Return to Experience" : "Go to Waiting Room";
  wr.disabled = !(S.held || S.program === "running" || S.program === "paused");
  $("retrySeek").hidden = !S.seekFailed;
}
