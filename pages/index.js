// The index: every page with its address and a QR code of it. The address is the host this page
// came from (or ?server=), unless the server's status names the machine's addresses: then one
// entry per address, since a tablet cannot reach "localhost".
"use strict";

const PAGES = [
  ["panel", "Panel", "the six instruments in their standard arrangement"],
  ["attitude", "Attitude", "pitch and bank"],
  ["airspeed", "Airspeed", "knots"],
  ["altimeter", "Altimeter", "feet, pressure setting knob"],
  ["heading", "Heading", "card with bug knob"],
  ["vsi", "Vertical speed", "x1000 ft/min"],
  ["rpm", "Engine RPM", "percent"],
  ["cdi", "NAV 1 CDI", "course deviation, OBS knob, TO/FROM"],
  ["adf", "ADF", "relative bearing"],
  ["fuel-oil", "Fuel and oil", "fuel, oil temperature and pressure"],
  ["clock", "Clock", "simulator time"],
  ["status", "Status", "link, panels and live clients"],
];

// A QR code of `text` as SVG squares: byte mode, error correction M, the smallest version that
// holds it (a URL of this length needs version 3 or 4).
function QrSvg(text) {
  const qr = qrcode(0, "M");
  qr.addData(text, "Byte");
  qr.make();
  const n = qr.getModuleCount();
  const quiet = 4;
  const svg = El("svg", { class: "qr", viewBox: `0 0 ${n + 2 * quiet} ${n + 2 * quiet}`,
    role: "img", "aria-label": `QR code of ${text}`, "shape-rendering": "crispEdges" });
  svg.dataset.text = text;
  svg.dataset.modules = String(n);
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (qr.isDark(r, c)) {
        El("rect", { x: c + quiet, y: r + quiet, width: 1, height: 1 }, svg);
      }
    }
  }
  return svg;
}

function El(name, attrs, parent) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", name);
  for (const [k, v] of Object.entries(attrs || {})) {
    e.setAttribute(k, v);
  }
  if (parent) {
    parent.appendChild(e);
  }
  return e;
}

function Hosts(live, status) {
  const port = live.server.includes(":") ? live.server.slice(live.server.lastIndexOf(":") + 1) : "";
  const addresses = status && Array.isArray(status.addresses) ? status.addresses : [];
  const hosts = addresses.filter((a) => typeof a === "string" && a !== "")
    .map((a) => (a.includes(":") && !a.startsWith("[") ? `[${a}]` : a) + (port ? `:${port}` : ""));
  return hosts.length > 0 ? hosts : [live.server];
}

function Draw(hosts) {
  const list = document.getElementById("pages");
  list.textContent = "";
  const query = location.search;
  for (const [name, title, what] of PAGES) {
    for (const host of hosts) {
      const address = `http://${host}/${name}`;
      const item = document.createElement("li");
      item.className = "page-card";
      item.dataset.page = name;
      const text = document.createElement("div");
      text.className = "what";
      const link = document.createElement("a");
      link.className = "name";
      // Opened with ?server=, the page beside this one keeps it.
      link.href = `${name}${location.host === live.server ? "" : query}`;
      link.textContent = title;
      const addr = document.createElement("span");
      addr.className = "address";
      addr.textContent = address;
      const note = document.createElement("span");
      note.className = "note";
      note.textContent = what;
      text.append(link, addr, note);
      item.append(QrSvg(address), text);
      list.appendChild(item);
    }
  }
  document.getElementById("addresses").textContent =
    `Server: ${hosts.join(", ")}`;
  document.body.dataset.hosts = hosts.join(" ");
}

const live = new Live();
KelvoNight(document.getElementById("night"));
const linkBadge = document.getElementById("link");
let asked = false;
live.onLink((state) => {
  linkBadge.dataset.state = state;
  linkBadge.textContent = state === LINK_CONNECTED ? "LINK OK" : state;
  if (!asked && live.isOpen()) {
    asked = true;
    live.status().then((status) => Draw(Hosts(live, status)));
  }
});
Draw([live.server]);
