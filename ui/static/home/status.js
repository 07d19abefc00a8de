// The two status pills (bridge and hardware, from the Studio's health every 8 s) and "⏹ Stop".
import { readHealth, shutdown } from "./api.js";
import { byId, toast } from "./dom.js";

/** @type {ReturnType<typeof setInterval> | undefined} */
let healthTimer;

/**
 * @param {string} id
 * @param {"green" | "yellow" | "red" | "grey"} colour
 * @param {string} text
 */
function pill(id, colour, text) {
  byId(id).className = "pill " + colour;
  byId(id).textContent = text;
}

async function healthPoll() {
  try {
    const r = await readHealth();
    if (!r.ok || !r.body) throw r;
    const h = r.body;
    if (h.scent_hardware === "warning") pill("bridgePill", "yellow", h.scent_hardware_message || "Bridge warning");
    else if (h.bridge_udp_port_in_use) pill("bridgePill", "green", "Bridge active");
    else pill("bridgePill", "yellow", "Bridge offline");
    if (h.hardware_dongle) pill("hardwarePill", "green", "Dongle OK");
    else pill("hardwarePill", "red", "No dongle (" + (h.hardware_port || "?") + ")");
  } catch (e) {
    pill("bridgePill", "red", "Olvanta offline");
    pill("hardwarePill", "red", "Hardware unknown");
  }
}

async function stopServer() {
  if (!confirm("Stop Olvanta server?")) return;
  try {
    const r = await shutdown();
    if (!r.ok) throw r;
    clearInterval(healthTimer);
    pill("bridgePill", "red", "Offline");
    pill("hardwarePill", "red", "Offline");
    byId("stoppedNote").textContent = "Olvanta stopped — you can close this tab";
    byId("stoppedNote").hidden = false;
  } catch (e) {
    toast("Could not reach server");
  }
}

export function wireStatus() {
  byId("stopServer").addEventListener("click", stopServer);
}

export function startHealthPolling() {
  healthPoll();
  healthTimer = setInterval(healthPoll, 8000);
}
