// The instrument page. Every value is one panel request ("offset,size,type" on a panel kind's
// port) that kelvo-web relays over the WebSocket at /ws. A round asks every value of the page at
// once and the next round starts when the last reply is in (at most `rate` rounds a second), so a
// page never piles up requests while the server is slow or away.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const ANGLE = 360 / 4294967296;  // degrees per unit of a 32-bit angle
const FEET = 3.28084;

// What each instrument asks: [name, panel kind (a settings section), request].
const REQUESTS = {
  attitude: [["pitch", "PFD", "0x0578,4,1"], ["bank", "PFD", "0x057C,4,1"]],
  airspeed: [["airspeed", "SPEED", "0x02BC,4,1"]],
  altimeter: [["altitude", "ALTIMETER", "0x0574,4,1"], ["qnh", "ALTIMETER", "0x0330,2,6"]],
  heading: [["heading", "PFD", "0x0580,4,6"]],
  vsi: [["vs", "VERTICAL", "0x02C8,4,1"]],
  rpm: [["rpm", "ENGINE", "0x0898,2,4"]],
  // The interface version: answered whenever the server has its simulator link.
  link: [["version", "ENGINE", "0x3304,4,5"]],
};

const TITLES = {
  attitude: "ATTITUDE", airspeed: "AIRSPEED", altimeter: "ALTIMETER", heading: "HEADING",
  vsi: "VERTICAL SPEED", rpm: "ENGINE RPM", link: "SIMULATOR LINK",
};

function el(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function polar(cx, cy, r, deg) {
  const a = (deg - 90) * Math.PI / 180;
  return [cx + r * Math.cos(a), cy + r * Math.sin(a)];
}

function arc(parent, cls, r, from, to) {
  const [x1, y1] = polar(100, 100, r, from);
  const [x2, y2] = polar(100, 100, r, to);
  const large = to - from > 180 ? 1 : 0;
  el("path", { class: cls, d: `M ${x1} ${y1} A ${r} ${r} 0 ${large} 1 ${x2} ${y2}` }, parent);
}

// A round dial: ticks from `min` to `max` spread over `from`..`to` degrees (clockwise from the top).
function dial(svg, min, max, from, to, major, minor, label) {
  el("circle", { class: "dial", cx: 100, cy: 100, r: 96 }, svg);
  const angle = (v) => from + (v - min) / (max - min) * (to - from);
  for (let v = min; v <= max + 1e-9; v += minor) {
    const isMajor = Math.abs((v - min) / major - Math.round((v - min) / major)) < 1e-6;
    const [x1, y1] = polar(100, 100, 90, angle(v));
    const [x2, y2] = polar(100, 100, isMajor ? 76 : 83, angle(v));
    el("line", { class: isMajor ? "tick" : "tick minor", x1, y1, x2, y2 }, svg);
    if (isMajor && label && !(to - from >= 360 && v === max)) {
      const [tx, ty] = polar(100, 100, 64, angle(v));
      el("text", { class: "label", x: tx, y: ty }, svg).textContent = label(v);
    }
  }
  return angle;
}

function needle(svg, cls, length) {
  const g = el("g", {}, svg);
  el("line", { class: cls, x1: 100, y1: 112, x2: 100, y2: 100 - length }, g);
  return g;
}

function hub(svg) { el("circle", { class: "hub", cx: 100, cy: 100, r: 7 }, svg); }

function rotate(g, deg) { g.setAttribute("transform", `rotate(${deg} 100 100)`); }

function fixed(v, digits) { return (Math.abs(v) < 0.5 * Math.pow(10, -digits) ? 0 : v).toFixed(digits); }

function signed(v, digits) {
  const text = fixed(v, digits);
  return (Number(text) > 0 ? "+" : "") + text;
}

// Each instrument: draws itself once, then shows the values it is given (undefined: no value).
const INSTRUMENTS = {
  attitude(svg) {
    const clip = el("clipPath", { id: "attitude-clip" }, el("defs", {}, svg));
    el("circle", { cx: 100, cy: 100, r: 92 }, clip);
    el("circle", { class: "dial", cx: 100, cy: 100, r: 96 }, svg);
    const world = el("g", { "clip-path": "url(#attitude-clip)" }, svg);
    const horizon = el("g", {}, world);
    el("rect", { class: "sky", x: -200, y: -300, width: 600, height: 400 }, horizon);
    el("rect", { class: "ground", x: -200, y: 100, width: 600, height: 400 }, horizon);
    el("line", { class: "horizon", x1: -200, y1: 100, x2: 400, y2: 100 }, horizon);
    for (const p of [-20, -10, 10, 20]) {
      const y = 100 - p * 3;
      el("line", { class: "horizon", x1: 80, y1: y, x2: 120, y2: y }, horizon);
      el("text", { class: "label", x: 134, y }, horizon).textContent = Math.abs(p);
    }
    for (const b of [-60, -30, -20, -10, 0, 10, 20, 30, 60]) {
      const [x1, y1] = polar(100, 100, 92, b);
      const [x2, y2] = polar(100, 100, b % 30 === 0 ? 80 : 85, b);
      el("line", { class: "tick", x1, y1, x2, y2 }, svg);
    }
    const pointer = el("g", {}, svg);
    el("path", { class: "lubber", d: "M 100 22 L 94 34 L 106 34 Z" }, pointer);
    el("path", { class: "wings", d: "M 50 100 L 85 100 L 92 108 M 150 100 L 115 100 L 108 108" }, svg);
    el("circle", { class: "lubber", cx: 100, cy: 100, r: 3 }, svg);
    return (v) => {
      const pitch = v.pitch === undefined ? 0 : -v.pitch * ANGLE;  // nose up positive
      const bank = v.bank === undefined ? 0 : -v.bank * ANGLE;      // right wing down positive
      horizon.setAttribute("transform",
          `rotate(${-bank} 100 100) translate(0 ${Math.max(-60, Math.min(60, pitch)) * 3})`);
      rotate(pointer, -bank);
      if (v.pitch === undefined || v.bank === undefined) return null;
      const side = Math.abs(bank) < 0.05 ? "" : bank > 0 ? "R " : "L ";
      return [`pitch ${signed(pitch, 1)}\u00b0`, `bank ${side}${fixed(Math.abs(bank), 1)}\u00b0`];
    };
  },

  airspeed(svg) {
    const angle = dial(svg, 0, 200, 0, 330, 20, 10, (v) => v);
    arc(svg, "arc-green", 93, angle(50), angle(150));
    arc(svg, "arc-red", 93, angle(180), angle(200));
    const n = needle(svg, "needle", 80);
    hub(svg);
    el("text", { class: "label", x: 100, y: 135 }, svg).textContent = "KNOTS";
    return (v) => {
      if (v.airspeed === undefined) return null;
      const kt = v.airspeed / 128;
      rotate(n, angle(Math.max(0, Math.min(200, kt))));
      return [`${fixed(kt, 0)} kt`];
    };
  },

  altimeter(svg) {
    const angle = dial(svg, 0, 1000, 0, 360, 100, 20, (v) => v / 100);
    const qnhText = el("text", { class: "label small", x: 100, y: 128 }, svg);
    const shortHand = needle(svg, "needle short", 50);
    const longHand = needle(svg, "needle", 82);
    hub(svg);
    return (v) => {
      qnhText.textContent = v.qnh === undefined ? "" : `${fixed(v.qnh / 16, 1)} hPa`;
      if (v.altitude === undefined) return null;
      const feet = v.altitude * FEET;
      rotate(longHand, angle(((feet % 1000) + 1000) % 1000));
      rotate(shortHand, (feet / 10000) * 360);
      const parts = [`${fixed(feet, 0)} ft`];
      if (v.qnh !== undefined) parts.push(`QNH ${fixed(v.qnh / 16, 1)} hPa`);
      return parts;
    };
  },

  heading(svg) {
    el("circle", { class: "dial", cx: 100, cy: 100, r: 96 }, svg);
    const card = el("g", {}, svg);
    const names = { 0: "N", 90: "E", 180: "S", 270: "W" };
    for (let d = 0; d < 360; d += 10) {
      const [x1, y1] = polar(100, 100, 90, d);
      const [x2, y2] = polar(100, 100, d % 30 === 0 ? 76 : 83, d);
      el("line", { class: d % 30 === 0 ? "tick" : "tick minor", x1, y1, x2, y2 }, card);
      if (d % 30 === 0) {
        const [tx, ty] = polar(100, 100, 64, d);
        el("text", { class: "label", x: tx, y: ty, transform: `rotate(${d} ${tx} ${ty})` }, card)
            .textContent = names[d] || d / 10;
      }
    }
    el("path", { class: "lubber", d: "M 100 8 L 93 22 L 107 22 Z" }, svg);
    el("path", { class: "wings", d: "M 100 80 L 100 125 M 82 98 L 118 98 M 92 120 L 108 120" }, svg);
    return (v) => {
      if (v.heading === undefined) return null;
      const deg = ((v.heading * ANGLE) % 360 + 360) % 360;
      rotate(card, -deg);
      const shown = Math.round(deg) % 360;
      return [`${String(shown === 0 ? 360 : shown).padStart(3, "0")}\u00b0`];
    };
  },

  vsi(svg) {
    // -2000 .. +2000 ft/min over 170 degrees each way from the left.
    const angle = dial(svg, -2000, 2000, 100, 440, 500, 100, (v) => Math.abs(v / 1000));
    const n = needle(svg, "needle", 80);
    hub(svg);
    el("text", { class: "label", x: 130, y: 100 }, svg).textContent = "FT/MIN";
    return (v) => {
      if (v.vs === undefined) return null;
      const fpm = v.vs / 256 * 60 * FEET;
      rotate(n, angle(Math.max(-2000, Math.min(2000, fpm))));
      return [`${signed(Math.round(fpm), 0)} ft/min`];
    };
  },

  rpm(svg) {
    const angle = dial(svg, 0, 110, 225, 495, 10, 5, (v) => (v % 20 === 0 ? v : ""));
    arc(svg, "arc-green", 93, angle(60), angle(100));
    arc(svg, "arc-red", 93, angle(100), angle(110));
    const n = needle(svg, "needle", 80);
    hub(svg);
    el("text", { class: "label", x: 100, y: 140 }, svg).textContent = "% RPM";
    return (v) => {
      if (v.rpm === undefined) return null;
      const percent = v.rpm * 100 / 16384;
      rotate(n, angle(Math.max(0, Math.min(110, percent))));
      return [`${fixed(percent, 1)} %`];
    };
  },

  link(svg) {
    el("circle", { class: "dial", cx: 100, cy: 100, r: 96 }, svg);
    const lamp = el("circle", { class: "lamp", cx: 100, cy: 86, r: 40, fill: "#555" }, svg);
    const text = el("text", { class: "label", x: 100, y: 152 }, svg);
    return (v, link) => {
      const colours = { connected: "#2fa84f", "no-link": "#e0962a" };
      lamp.setAttribute("fill", colours[link.state] || "#c83737");
      text.textContent = link.text;
      if (link.state !== "connected" || v.version === undefined) return [link.text];
      return [link.text, `interface ${(v.version >>> 0).toString(16).toUpperCase().padStart(8, "0")}`];
    };
  },
};

const LINK_TEXT = {
  connected: "CONNECTED",
  "no-link": "NO SIMULATOR LINK",
  "server-down": "SERVER NOT REACHABLE",
  "gateway-down": "GATEWAY NOT REACHABLE",
  starting: "STARTING",
};

class Page {
  constructor() {
    this.panel = document.getElementById("panel");
    this.banner = document.getElementById("link-banner");
    this.rateText = document.getElementById("rate");
    this.views = [];
    this.values = {};
    this.link = { state: "starting", text: LINK_TEXT.starting, why: "" };
    this.nextId = 1;
    this.waiting = new Map();  // id -> value name
    this.rounds = 0;
    this.rate = 20;
    this.retryMs = 500;
    this.connect();
    setInterval(() => this.showRate(), 1000);
  }

  build(show, rate) {
    this.rate = rate;
    this.panel.textContent = "";
    this.views = [];
    this.requests = [];
    for (const name of show) {
      if (!INSTRUMENTS[name]) continue;
      const section = document.createElement("section");
      section.className = "instrument stale";
      section.id = name;
      const title = document.createElement("h2");
      title.textContent = TITLES[name];
      const svg = el("svg", { viewBox: "0 0 200 200", role: "img", "aria-label": TITLES[name] });
      const readout = document.createElement("div");
      readout.className = "readout";
      readout.id = `${name}-readout`;
      readout.textContent = "--";
      section.append(title, svg, readout);
      this.panel.appendChild(section);
      this.views.push({ name, section, readout, update: INSTRUMENTS[name](svg) });
      for (const [value, kind, request] of REQUESTS[name]) this.requests.push({ value, kind, request });
    }
    // The link check goes to the first kind the page uses: every port answers it alike.
    const firstKind = this.requests.find((r) => r.value !== "version");
    for (const r of this.requests) if (r.value === "version" && firstKind) r.kind = firstKind.kind;
    if (!show.includes("link") && this.requests.length > 0) {
      const r = this.requests[0];
      this.requests.push({ value: "version", kind: r.kind, request: "0x3304,4,5" });
    }
  }

  connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/ws`);
    this.ws = ws;
    ws.onmessage = (e) => this.onFrame(String(e.data));
    ws.onopen = () => { this.retryMs = 500; };
    ws.onclose = (e) => {
      if (this.ws !== ws) return;
      this.ws = null;
      clearTimeout(this.roundTimer);
      clearTimeout(this.stuckTimer);
      this.waiting.clear();
      this.values = {};
      this.setLink("gateway-down", e.reason ? `gateway: ${e.reason}` : "");
      this.draw();
      // Back by itself: try again, a little less often while the gateway stays away.
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 4000);
    };
  }

  onFrame(text) {
    const [head, status, ...rest] = text.split(" ");
    if (head === "config") {
      const config = {};
      for (const part of text.split(" ").slice(1)) {
        const [k, v] = part.split("=");
        config[k] = v;
      }
      this.build((config.show || "").split(",").filter((s) => s), Number(config.rate) || 20);
      this.startRound();
      return;
    }
    const name = this.waiting.get(head);
    if (name === undefined) return;
    this.waiting.delete(head);
    const detail = rest.join(" ");
    if (status === "ok") {
      const number = Number(detail.replace(",", "."));
      this.values[name] = Number.isFinite(number) ? number : undefined;
      this.answered.ok = true;
      if (name === "version") this.answered.version = true;
    } else {
      this.values[name] = undefined;
      if (status === "down") this.answered.down = detail;
      if (status === "none") this.answered.none = true;
    }
    if (this.waiting.size === 0) this.endRound();
  }

  startRound() {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN || this.requests.length === 0) return;
    this.roundStart = performance.now();
    this.answered = {};
    for (const r of this.requests) {
      const id = String(this.nextId);
      this.nextId = this.nextId >= 999999999 ? 1 : this.nextId + 1;
      this.waiting.set(id, r.value);
      this.ws.send(`${id} ${r.kind} ${r.request}`);
    }
    // Every request gets an answer from the gateway within a few seconds; a round that does not
    // end means the WebSocket is stuck: start afresh.
    clearTimeout(this.stuckTimer);
    this.stuckTimer = setTimeout(() => { if (this.ws) this.ws.close(); }, 10000);
  }

  endRound() {
    clearTimeout(this.stuckTimer);
    this.rounds++;
    const a = this.answered;
    if (a.version) this.setLink("connected", "");
    else if (a.down && !a.ok) this.setLink("server-down", a.down);
    else this.setLink("no-link", a.down || "");
    this.draw();
    const wait = Math.max(0, this.roundStart + 1000 / this.rate - performance.now());
    this.roundTimer = setTimeout(() => this.startRound(), wait);
  }

  setLink(state, why) {
    this.link = { state, text: LINK_TEXT[state], why };
    this.banner.dataset.state = state;
    this.banner.textContent = LINK_TEXT[state];
    this.banner.title = why;
  }

  draw() {
    for (const view of this.views) {
      const parts = view.update(this.values, this.link);
      view.section.classList.toggle("stale", !parts && view.name !== "link");
      view.readout.textContent = "";
      if (!parts) {
        view.readout.textContent = "--";
        continue;
      }
      parts.forEach((p, i) => {
        const span = document.createElement("span");
        span.className = i === 0 ? "main" : "sub";
        span.textContent = p;
        view.readout.appendChild(span);
      });
    }
    // For whoever watches the page (the browser tests): a new picture is up.
    document.dispatchEvent(new Event("kelvo-round"));
  }

  showRate() {
    this.rateText.textContent = `${this.rounds} updates/s`;
    this.rateText.dataset.rounds = this.rounds;
    this.rounds = 0;
  }
}

window.kelvoPage = new Page();
