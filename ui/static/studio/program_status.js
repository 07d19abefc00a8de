// The program as GET /program/status has it, asked for when the dashboard channel opens, when a
// headset connects and when the page becomes visible again: a page that missed events catches up.
import * as api from "./api.js";
import { S, clipName } from "./state.js";
import { refreshButtons, setStatus } from "./view_transport.js";
import { setPlayhead } from "./view_timeline.js";
import { followProgram } from "./view_video.js";
import { selectClip } from "./view_clip.js";
import { showSeekPhase } from "./seek_phase.js";

export async function statusPoll() {
  let r;
  try { r = await api.getProgramStatus(); } catch (e) { return; }
  if (!r.ok || !r.body) return;
  const st = r.body;
  if (st.state === "running" || st.state === "paused") {
    // The program's clip by id, never by its display name.
    if (st.clip_id && st.clip_id !== S.clipId) await selectClip(st.clip_id);
    S.program = st.state;
    S.held = !!st.waiting_room_held;
    const name = st.clip || clipName(S.clip);
    setPlayhead(st.elapsed_s);
    if (S.held) setStatus("⏸ Waiting Room — " + name);
    else if (st.state === "running") setStatus("▶ " + name);
    else setStatus("⏸ Paused");
    followProgram(st.elapsed_s, st.state === "running");
  } else {
    // An idle program leaves the operator's selection alone; a show the page still showed as
    // running or paused (the Studio restarted meanwhile) is over: the video stops with it.
    const wasActive = S.program === "running" || S.program === "paused" || S.held;
    S.program = "idle";
    S.held = !!st.waiting_room_held;
    if (wasActive) {
      followProgram(S.playhead, false);
      setStatus(S.clip ? clipName(S.clip) : "No clip loaded");
    }
  }
  if (st.seek && st.seek.phase && st.seek.phase !== "started") {
    S.lastSeekKey = null;
    showSeekPhase(st.seek, st.clip || clipName(S.clip));
  } else {
    S.seekPending = false;
    S.seekFailed = false;
  }
  refreshButtons();
}
