// The System Monitor: the Studio's own health and the scent hardware, from GET /health.
import * as api from "./api.js";
import { $ } from "./dom.js";

/**
 * @param {string} dotId
 * @param {string} textId
 * @param {string} cls
 * @param {string} text
 */
function setMonitor(dotId, textId, cls, text) {
  $(dotId).className = "dot " + cls;
  $(textId).textContent = text;
}

export async function healthPoll() {
  const message = $("scentMessage");
  try {
    const r = await api.getHealth();
    if (!r.ok || !r.body) throw r;
    const h = r.body;
    setMonitor("serverDot", "serverText", "ok", "Online");
    message.hidden = true;
    if (h.scent_hardware === "ok") setMonitor("scentDot", "scentText", "ok", "OK");
    else if (h.scent_hardware === "warning") {
      setMonitor("scentDot", "scentText", "warn", "Warning");
      message.textContent = h.scent_hardware_message || "Scent hardware warning";
      message.hidden = false;
    } else if (h.scent_hardware === "offline") {
      setMonitor("scentDot", "scentText", "bad", "Offline");
      message.textContent = h.scent_hardware_message || "Scent hardware offline";
      message.hidden = false;
    } else if (h.hardware_dongle) setMonitor("scentDot", "scentText", "ok", "OK");
    else if (h.bridge_udp_port_in_use) setMonitor("scentDot", "scentText", "warn", "Bridge only");
    else setMonitor("scentDot", "scentText", "bad", "Offline");
  } catch (e) {
    setMonitor("serverDot", "serverText", "bad", "Unreachable");
    setMonitor("scentDot", "scentText", "", "Unknown");
    message.hidden = true;
  }
}
