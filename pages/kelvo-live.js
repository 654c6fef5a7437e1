// The pages' one connection to the server's live port (WebSocket text frames at /live, one line
// a frame). A page opens one Live and so is one row in the server's client list, however many
// instruments it shows. It subscribes on every open, so a server restart or a lost network needs
// nothing from the page; it keeps every value's freshness (a `stale` line, the link not
// CONNECTED, or the socket closed make it stale; the next `val` makes it current again); and it
// carries the knobs' writes, one at a time per value, the newest target winning.
"use strict";

const LINK_CONNECTED = "CONNECTED";
const LINK_UNREACHABLE = "SERVER NOT REACHABLE";

class Live {
  // `server` is HOST:PORT of the live port: ?server=HOST:PORT, else the host that served the
  // page (then the page is the server's own and may write, where the settings allow).
  constructor() {
    this.server = new URLSearchParams(location.search).get("server") || location.host;
    this.subs = new Map();      // id -> {value, hz, listeners, raw, stale}
    this.pending = new Map();   // request id -> {resolve}
    this.writes = new Map();    // value -> {target, inFlight, listeners}
    this.linkState = "";
    this.writesAllowed = null;  // null until hello answers; then true or false
    this.writesWhy = "";
    this.linkListeners = [];
    this.helloListeners = [];
    this.nextId = 1;
    this.retryMs = 500;
    this.socket = null;
    this.away = false;
    // A page left for another may be kept in the browser's back-forward cache, its socket open:
    // it would stay a row of the client list with all its subscriptions. Gone means gone; back
    // from the cache, it connects anew.
    addEventListener("pagehide", () => {
      this.away = true;
      if (this.socket) {
        this.socket.close(1000, "page left");
      }
    });
    addEventListener("pageshow", (event) => {
      if (event.persisted && this.away) {
        this.away = false;
        this.connect();
      }
    });
    this.connect();
  }

  // Calls `onValue(raw, stale)` with the value's text (a number's decimal text, or null before
  // the first) each time it or its freshness changes. Values of one name share one subscription.
  watch(value, onValue, hz = 20) {
    let sub = [...this.subs.values()].find((s) => s.value === value);
    if (!sub) {
      const id = `s${this.subs.size + 1}`;
      sub = { id, value, hz, listeners: [], raw: null, stale: true };
      this.subs.set(id, sub);
      this.send(`sub ${id} ${value} ${hz}`);
    }
    sub.listeners.push(onValue);
    onValue(sub.raw, sub.stale);
  }

  onLink(listener) {
    this.linkListeners.push(listener);
    listener(this.linkState || "connecting", this.socket !== null);
  }

  // `listener(allowed, why)` once hello has answered, and on every reconnect.
  onHello(listener) {
    this.helloListeners.push(listener);
    if (this.writesAllowed !== null) {
      listener(this.writesAllowed, this.writesWhy);
    }
  }

  // A knob's new target for `value` (an integer already in the simulator's units). While a write
  // of it is under way the newest target waits and goes next, so a fast drag sends no backlog.
  // `onAnswer(ok, text)` hears each answer.
  write(value, target, onAnswer) {
    let w = this.writes.get(value);
    if (!w) {
      w = { target: null, inFlight: false, onAnswer: null };
      this.writes.set(value, w);
    }
    w.target = target;
    w.onAnswer = onAnswer || w.onAnswer;
    this.pumpWrite(value, w);
  }

  pumpWrite(value, w) {
    if (w.inFlight || w.target === null || !this.isOpen()) {
      return;
    }
    const target = w.target;
    w.target = null;
    w.inFlight = true;
    this.request(`set ${this.freshId("w")} ${value} ${target}`).then((answer) => {
      w.inFlight = false;
      if (w.onAnswer) {
        w.onAnswer(answer.ok, answer.text);
      }
      this.pumpWrite(value, w);
    });
  }

  // The server's diagnostics, parsed; null when the server is not reachable.
  async status() {
    const answer = await this.request(`status ${this.freshId("st")}`);
    if (!answer.ok) {
      return null;
    }
    try {
      return JSON.parse(answer.text);
    } catch (e) {
      return null;
    }
  }

  isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  freshId(prefix) {
    this.nextId = this.nextId >= 999999 ? 1 : this.nextId + 1;
    return `${prefix}${this.nextId}`;
  }

  // One request with an id; resolves with {ok, text} when its answer comes, or {ok: false} when
  // the socket closes first.
  request(line) {
    const id = line.split(" ")[1];
    return new Promise((resolve) => {
      if (!this.isOpen()) {
        resolve({ ok: false, text: "not connected" });
        return;
      }
      this.pending.set(id, { resolve });
      this.socket.send(line);
    });
  }

  send(line) {
    if (this.isOpen()) {
      this.socket.send(line);
    }
  }

  connect() {
    const socket = new WebSocket(`ws://${this.server}/live`);
    this.socket = socket;
    socket.onopen = () => {
      this.retryMs = 500;
      // The client speaks first: hello tells whether this page may write, the link line follows.
      socket.send(`hello ${this.freshId("h")}`);
      for (const sub of this.subs.values()) {
        socket.send(`sub ${sub.id} ${sub.value} ${sub.hz}`);
      }
      for (const [value, w] of this.writes) {
        this.pumpWrite(value, w);
      }
    };
    socket.onmessage = (event) => this.take(String(event.data));
    socket.onclose = () => {
      if (this.socket !== socket) {
        return;
      }
      this.socket = null;
      for (const p of this.pending.values()) {
        p.resolve({ ok: false, text: "connection closed" });
      }
      this.pending.clear();
      for (const w of this.writes.values()) {
        w.inFlight = false;
      }
      this.setLink(LINK_UNREACHABLE);
      if (this.away) {
        return;
      }
      // Back by itself: try again, a little less often while the server stays away.
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 4000);
    };
  }

  setLink(state) {
    this.linkState = state;
    if (state !== LINK_CONNECTED) {
      for (const sub of this.subs.values()) {
        this.setSub(sub, sub.raw, true);
      }
    }
    for (const listener of this.linkListeners) {
      listener(state, this.socket !== null);
    }
  }

  setSub(sub, raw, stale) {
    if (sub.raw === raw && sub.stale === stale) {
      return;
    }
    sub.raw = raw;
    sub.stale = stale;
    for (const listener of sub.listeners) {
      listener(raw, stale);
    }
  }

  // One line of the server: the first word says what it is, the second is mostly the id.
  take(line) {
    const words = line.split(" ");
    const [word, id] = words;
    const rest = words.slice(2).join(" ");
    if (word === "link") {
      this.setLink(words.slice(1).join(" "));
    } else if (word === "val" && this.subs.has(id)) {
      // A value while the link is down cannot be: it is current, so the link is up.
      this.setSub(this.subs.get(id), rest, this.linkState !== LINK_CONNECTED);
    } else if (word === "stale" && this.subs.has(id)) {
      const sub = this.subs.get(id);
      this.setSub(sub, sub.raw, true);
    } else if (word === "hello") {
      // hello ID kelvo-live 1 writes=yes | writes=no CODE TEXT
      const writes = words.find((w) => w.startsWith("writes=")) || "writes=no";
      this.writesAllowed = writes === "writes=yes";
      this.writesWhy = this.writesAllowed ? "" : words.slice(words.indexOf(writes) + 1).join(" ");
      for (const listener of this.helloListeners) {
        listener(this.writesAllowed, this.writesWhy);
      }
    } else if (word === "ok" || word === "err" || word === "val" || word === "status") {
      const p = this.pending.get(id);
      if (p) {
        this.pending.delete(id);
        p.resolve({ ok: word !== "err", text: rest });
      }
    } else if (word === "bye") {
      this.setLink(`${LINK_UNREACHABLE} (${words.slice(1).join(" ")})`);
    }
  }
}

// A page that breaks the server's Content-Security-Policy (an inline script or style crept in)
// says so on <html data-csp-violations>, where the browser test looks.
document.addEventListener("securitypolicyviolation", (e) => {
  const root = document.documentElement;
  root.dataset.cspViolations = `${root.dataset.cspViolations || ""}${e.violatedDirective} ${e.blockedURI};`;
});

// Night mode for every page: a toggle kept in localStorage, so the panel and each single
// instrument on a cockpit's tablets stay dark once set.
function KelvoNight(button) {
  const apply = (on) => {
    document.documentElement.classList.toggle("night", on);
    if (button) {
      button.setAttribute("aria-pressed", on ? "true" : "false");
    }
  };
  let on = false;
  try {
    on = localStorage.getItem("kelvo-night") === "1";
  } catch (e) {
    on = false;
  }
  apply(on);
  if (button) {
    button.addEventListener("click", () => {
      on = !on;
      try {
        localStorage.setItem("kelvo-night", on ? "1" : "0");
      } catch (e) {
        // A browser without storage still switches, for this page's life.
      }
      apply(on);
    });
  }
}
