// The status page: the live port's `status` JSON as tables, asked again each second. Every text
// from the server goes in as text, never as markup: a request's text is whatever a client sent.
"use strict";

function Cell(row, text, cls, header) {
  const c = document.createElement(header ? "th" : "td");
  if (cls) {
    c.className = cls;
  }
  c.textContent = text;
  row.appendChild(c);
  return c;
}

function Table(id, head, rows) {
  const table = document.getElementById(id);
  table.textContent = "";
  const h = table.insertRow();
  for (const title of head) {
    Cell(h, title, "", true);
  }
  for (const cells of rows) {
    const r = table.insertRow();
    for (const cell of cells) {
      if (cell instanceof Node) {
        r.insertCell().appendChild(cell);
      } else {
        Cell(r, String(cell));
      }
    }
  }
  return table;
}

// Why requests went unanswered: the counts by reason, then the last few requests as they came.
function Why(entry) {
  const box = document.createElement("div");
  box.className = "why";
  const counts = Object.entries(entry.unanswered || {}).filter(([, n]) => n > 0)
    .map(([reason, n]) => `${reason} ${n}`);
  const summary = document.createElement("div");
  summary.textContent = counts.length > 0 ? counts.join(", ") : "none";
  box.appendChild(summary);
  for (const r of entry.recent || []) {
    const line = document.createElement("div");
    line.className = "recent";
    line.textContent = `${r.text}: ${r.reason}`;
    box.appendChild(line);
  }
  return box;
}

function Show(s) {
  const link = s.link || {};
  const badge = document.createElement("span");
  badge.className = "state-badge";
  badge.dataset.state = link.state || "";
  badge.textContent = link.state || "?";
  Table("link-table", ["State", "Exchanges", "Failed", "Per second", "Median", "99th percentile"],
    [[badge, link.exchanges ?? "", link.failures ?? "", link.perSecond ?? "",
      link.medianUs === undefined ? "" : `${link.medianUs} \u00b5s`,
      link.p99Us === undefined ? "" : `${link.p99Us} \u00b5s`]]);
  const panels = s.panels || { total: 0, shown: [] };
  document.getElementById("panels-total").textContent = `(${panels.total})`;
  Table("panels-table", ["Kind", "Address", "Requests", "Replies", "Without a reply"],
    (panels.shown || []).map((p) => [p.kind, p.address, p.requests, p.replies, Why(p)]));
  const lives = s.live || { total: 0, shown: [] };
  document.getElementById("live-total").textContent =
    `(${lives.total}, ${lives.distinctValues ?? 0} distinct values)`;
  Table("live-table", ["Address", "Transport", "Requests", "Answers", "Subscriptions", "Under way",
    "Without an answer"],
  (lives.shown || []).map((c) => [`${c.address}${c.you ? " (this page)" : ""}`, c.transport,
    c.requests, c.answers, c.subscriptions, c.inFlight, Why(c)]));
  document.body.dataset.link = link.state || "";
  document.body.dataset.panels = String(panels.total);
  document.body.dataset.live = String(lives.total);
  document.dispatchEvent(new Event("kelvo-drawn"));
}

const live = new Live();
KelvoNight(document.getElementById("night"));
const linkBadge = document.getElementById("link");
live.onLink((state) => {
  linkBadge.dataset.state = state;
  linkBadge.textContent = state === LINK_CONNECTED ? "LINK OK" : state;
});

async function Poll() {
  if (live.isOpen()) {
    const status = await live.status();
    if (status) {
      Show(status);
    }
  }
  setTimeout(Poll, 1000);
}
Poll();
