// The instrument faces and the pages that mount them. Every face is drawn once into an SVG of
// viewBox 0 0 200 200: the round dial fills the circle of radius 96 about (100, 100), the
// square's corners outside it hold what is no part of the dial (the OFF flag top left, a
// window bottom left, the knob bottom right), so nothing is ever drawn under a needle but the
// scale it points at. Unit labels sit in the gap of a scale, where no needle goes. The numbers
// a pilot reads twice are also in the readout line under the face, which is text a test reads.
//
// A page's <body data-faces="altimeter"> (or "airspeed,attitude,..." for the panel) says what to
// mount; everything else is here.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const ANGLE32 = 360 / 4294967296;   // degrees per unit of a 32-bit angle
const ANGLE16 = 360 / 65536;        // degrees per unit of a 16-bit angle
const FEET = 3.28084;               // feet per metre
const HPA_PER_INHG = 33.8639;

function El(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) {
    e.setAttribute(k, v);
  }
  if (parent) {
    parent.appendChild(e);
  }
  return e;
}

function Text(parent, cls, x, y, text, attrs) {
  const t = El("text", { class: cls, x, y, ...(attrs || {}) }, parent);
  t.textContent = text;
  return t;
}

function Polar(r, deg) {
  const a = (deg - 90) * Math.PI / 180;
  return [100 + r * Math.cos(a), 100 + r * Math.sin(a)];
}

function Arc(parent, cls, r, from, to) {
  const [x1, y1] = Polar(r, from);
  const [x2, y2] = Polar(r, to);
  const large = to - from > 180 ? 1 : 0;
  El("path", { class: cls, d: `M ${x1} ${y1} A ${r} ${r} 0 ${large} 1 ${x2} ${y2}` }, parent);
}

function Rotate(g, deg) {
  g.setAttribute("transform", `rotate(${deg} 100 100)`);
}

function Clamp(v, lo, hi) {
  return Math.max(lo, Math.min(hi, v));
}

function Fixed(v, digits) {
  return (Math.abs(v) < 0.5 * Math.pow(10, -digits) ? 0 : v).toFixed(digits);
}

function Signed(v, digits) {
  const text = Fixed(v, digits);
  return (Number(text) > 0 ? "+" : "") + text;
}

function Degrees3(deg) {
  const d = ((Math.round(deg) % 360) + 360) % 360;
  return String(d === 0 ? 360 : d).padStart(3, "0");
}

function Wrap360(deg) {
  return ((deg % 360) + 360) % 360;
}

// A round scale: ticks from `min` to `max` over `from`..`to` degrees clockwise from the top,
// a numeral at each major tick (`label` returns "" for none); returns value -> angle.
function Scale(g, min, max, from, to, major, minor, label, r = 90) {
  const angle = (v) => from + (v - min) / (max - min) * (to - from);
  const whole = to - from >= 360;
  for (let v = min; v <= max + 1e-9; v += minor) {
    const isMajor = Math.abs((v - min) / major - Math.round((v - min) / major)) < 1e-6;
    const [x1, y1] = Polar(r, angle(v));
    const [x2, y2] = Polar(r - (isMajor ? 13 : 7), angle(v));
    El("line", { class: isMajor ? "tick" : "tick minor", x1, y1, x2, y2 }, g);
    const text = isMajor && label ? String(label(v)) : "";
    if (text !== "" && !(whole && v === max)) {
      const [tx, ty] = Polar(r - 26, angle(v));
      Text(g, "numeral", tx, ty, text);
    }
  }
  return angle;
}

function Needle(g, cls, length, tail = 14) {
  const n = El("g", { class: "needle-group" }, g);
  El("path", { class: cls, d: `M 100 ${100 + tail} L 100 ${100 - length}` }, n);
  return n;
}

function Hub(g) {
  El("circle", { class: "hub", cx: 100, cy: 100, r: 6 }, g);
}

function Bezel(g) {
  El("circle", { class: "bezel", cx: 100, cy: 100, r: 98 }, g);
  El("circle", { class: "dial", cx: 100, cy: 100, r: 94 }, g);
}

// What the raw values mean. Each takes the value's text as the server sends it.
const RAW = {
  s32: (t) => Number(t) | 0,
  u8s: (t) => { const n = Number(t); return n > 127 ? n - 256 : n; },  // signed byte read unsigned
  num: (t) => Number(t),
};

// The faces. Each: its title, the values it reads {name: [request, decode]}, and a build(g, ui)
// that draws it and returns show(v) -> {readout: [text...], shown: {...}} for the values decoded
// (undefined before the first). `ui` gives the corners: ui.Knob(...), ui.Window(...).
const FACES = {
  attitude: {
    title: "ATTITUDE",
    values: { pitch: ["0x0578,4,1", RAW.s32], bank: ["0x057C,4,1", RAW.s32] },
    build(g) {
      const clip = El("clipPath", { id: `clip-${Math.random().toString(36).slice(2)}` },
        El("defs", {}, g));
      El("circle", { cx: 100, cy: 100, r: 94 }, clip);
      Bezel(g);
      const world = El("g", { "clip-path": `url(#${clip.id})` }, g);
      const horizon = El("g", {}, world);
      El("rect", { class: "sky", x: -200, y: -400, width: 600, height: 500 }, horizon);
      El("rect", { class: "ground", x: -200, y: 100, width: 600, height: 500 }, horizon);
      El("line", { class: "horizon", x1: -200, y1: 100, x2: 400, y2: 100 }, horizon);
      // The pitch ladder, 2.5 units a degree; its numbers beside the bars, left only, so they
      // never meet the aircraft symbol's wings.
      for (const p of [-20, -10, -5, 5, 10, 20]) {
        const y = 100 - p * 2.5;
        const half = Math.abs(p) % 10 === 0 ? 22 : 11;
        El("line", { class: "ladder", x1: 100 - half, y1: y, x2: 100 + half, y2: y }, horizon);
        if (Math.abs(p) % 10 === 0) {
          Text(horizon, "numeral small", 100 - half - 11, y, String(Math.abs(p)));
        }
      }
      // The bank scale: fixed marks at 10, 20, 30, 60 degrees, a pointer turning with the sky.
      for (const b of [-60, -30, -20, -10, 0, 10, 20, 30, 60]) {
        const [x1, y1] = Polar(94, b);
        const [x2, y2] = Polar(b % 30 === 0 ? 80 : 86, b);
        El("line", { class: "tick", x1, y1, x2, y2 }, g);
      }
      const pointer = El("g", {}, g);
      El("path", { class: "pointer", d: "M 100 21 L 94 33 L 106 33 Z" }, pointer);
      El("path", { class: "wings", d: "M 48 100 L 84 100 L 92 110 M 152 100 L 116 100 L 108 110" }, g);
      El("circle", { class: "pointer", cx: 100, cy: 100, r: 3.5 }, g);
      return (v) => {
        const pitch = v.pitch === undefined ? 0 : -v.pitch * ANGLE32;  // nose up positive
        const bank = v.bank === undefined ? 0 : -v.bank * ANGLE32;      // right wing down positive
        horizon.setAttribute("transform",
          `rotate(${-bank} 100 100) translate(0 ${Clamp(pitch, -35, 35) * 2.5})`);
        Rotate(pointer, -bank);
        if (v.pitch === undefined || v.bank === undefined) {
          return null;
        }
        const side = Math.abs(bank) < 0.05 ? "" : bank > 0 ? "R" : "L";
        const pitchText = Signed(pitch, 1);
        const bankText = `${side}${Fixed(Math.abs(bank), 1)}`;
        return { readout: [`PITCH ${pitchText}\u00b0`, `BANK ${bankText}\u00b0`],
          shown: { pitch: pitchText, bank: bankText } };
      };
    },
  },

  airspeed: {
    title: "AIRSPEED",
    values: { ias: ["0x02BC,4,1", RAW.s32] },
    build(g) {
      Bezel(g);
      // 0 to 200 kt over 30..330 degrees: the gap at the top holds the unit.
      const angle = Scale(g, 0, 200, 30, 330, 20, 5, (v) => (v >= 40 ? v : ""));
      Arc(g, "arc-white", 86, angle(40), angle(85));
      Arc(g, "arc-green", 91, angle(50), angle(125));
      Arc(g, "arc-yellow", 91, angle(125), angle(160));
      Arc(g, "arc-red-wide", 91, angle(160), angle(163));
      Text(g, "unit", 100, 56, "KNOTS");
      const n = Needle(g, "needle", 82);
      Hub(g);
      return (v) => {
        const kt = v.ias === undefined ? 0 : v.ias / 128;
        Rotate(n, angle(Clamp(kt, 0, 200)));
        if (v.ias === undefined) {
          return null;
        }
        return { readout: [`${Fixed(kt, 0)} kt`], shown: { ias: Fixed(kt, 0) } };
      };
    },
  },

  altimeter: {
    title: "ALTIMETER",
    values: { alt: ["0x0574,4,1", RAW.s32], qnh: ["0x0330,2,6", RAW.num] },
    build(g, ui) {
      Bezel(g);
      const angle = Scale(g, 0, 1000, 0, 360, 100, 20, (v) => v / 100);
      const tenK = Needle(g, "needle thin", 88, 0);
      El("path", { class: "pointer", d: "M 100 4 L 95 14 L 105 14 Z" }, tenK);
      const thousands = Needle(g, "needle wide", 48);
      const hundreds = Needle(g, "needle", 84);
      Hub(g);
      const inHg = () => ui.Pref("pressure") === "inHg";
      const pressureText = (raw) => {
        const hpa = raw / 16;
        return inHg() ? Fixed(hpa / HPA_PER_INHG, 2) : Fixed(hpa, hpa % 1 === 0 ? 0 : 2);
      };
      const pressureWindow = ui.Window("pressure");
      // The pressure setting: a whole hPa (or a hundredth of an inch) a step.
      ui.Knob("0x0330,2,6", "qnh", (raw, n) => {
        if (inHg()) {
          const hg = Math.round(raw / 16 / HPA_PER_INHG * 100) + n;
          return Clamp(Math.round(hg / 100 * HPA_PER_INHG * 16), 14400, 17600);
        }
        return Clamp((Math.round(raw / 16) + n) * 16, 14400, 17600);
      }, "pressure setting");
      return (v) => {
        const feet = v.alt === undefined ? 0 : v.alt * FEET;
        Rotate(hundreds, angle(((feet % 1000) + 1000) % 1000));
        Rotate(thousands, (feet / 10000) * 360);
        Rotate(tenK, (feet / 100000) * 360);
        const unit = inHg() ? "inHg" : "hPa";
        pressureWindow.set(v.qnh === undefined ? "----" : pressureText(v.qnh), unit);
        if (v.alt === undefined || v.qnh === undefined) {
          return null;
        }
        return { readout: [`${Fixed(feet, 0)} ft`, { text: `${pressureText(v.qnh)} ${unit}`, toggle: "pressure" }],
          shown: { alt: Fixed(feet, 0), qnh: Fixed(v.qnh / 16, 2), unit } };
      };
    },
  },

  heading: {
    title: "HEADING",
    values: { hdg: ["0x0580,4,6", RAW.num], bug: ["0x07CC,2,6", RAW.num] },
    build(g, ui) {
      Bezel(g);
      const card = El("g", {}, g);
      const names = { 0: "N", 90: "E", 180: "S", 270: "W" };
      for (let d = 0; d < 360; d += 5) {
        const [x1, y1] = Polar(90, d);
        const [x2, y2] = Polar(d % 30 === 0 ? 79 : d % 10 === 0 ? 82 : 85, d);
        El("line", { class: d % 10 === 0 ? "tick" : "tick minor", x1, y1, x2, y2 }, card);
        if (d % 30 === 0) {
          // Far enough out and small enough that two turned numerals' boxes stay apart.
          const [tx, ty] = Polar(67, d);
          Text(card, names[d] ? "numeral compass cardinal" : "numeral compass", tx, ty, names[d] || String(d / 10),
            { transform: `rotate(${d} ${tx} ${ty})` });
        }
      }
      const bug = El("g", {}, card);
      El("path", { class: "bug", d: "M 92 4 L 92 12 L 97 12 L 100 8 L 103 12 L 108 12 L 108 4 Z" }, bug);
      El("path", { class: "pointer", d: "M 100 13 L 95 22 L 105 22 Z" }, g);
      El("path", { class: "wings", d: "M 100 74 L 100 124 M 78 96 L 122 96 M 90 120 L 110 120" }, g);
      ui.Knob("0x07CC,2,6", "bug", (raw, n) => {
        const deg = Math.round(raw * ANGLE16) + n;
        return Math.round(Wrap360(deg) / ANGLE16) % 65536;
      }, "heading bug");
      return (v) => {
        const deg = v.hdg === undefined ? 0 : Wrap360(v.hdg * ANGLE32);
        Rotate(card, -deg);
        Rotate(bug, v.bug === undefined ? 0 : v.bug * ANGLE16);
        if (v.hdg === undefined || v.bug === undefined) {
          return null;
        }
        return { readout: [`${Degrees3(deg)}\u00b0`, `BUG ${Degrees3(v.bug * ANGLE16)}\u00b0`],
          shown: { hdg: Degrees3(deg), bug: Degrees3(v.bug * ANGLE16) } };
      };
    },
  },

  vsi: {
    title: "VERTICAL SPEED",
    values: { vs: ["0x02C8,4,1", RAW.s32] },
    build(g) {
      Bezel(g);
      // 0 at nine o'clock, climb clockwise over the top to +2000 ft/min at 60 degrees, descent
      // under the bottom to -2000 at 120: each side's "2" apart, the gap at three o'clock holds
      // the unit, "x1000 FT/MIN".
      const angle = Scale(g, -2000, 2000, 120, 420, 500, 100,
        (v) => String(Math.abs(v) / 1000).replace(/^0\./, "."));
      Text(g, "unit", 150, 92, "x1000");
      Text(g, "unit", 150, 108, "FT/MIN");
      const n = Needle(g, "needle", 82);
      Hub(g);
      return (v) => {
        const fpm = v.vs === undefined ? 0 : v.vs / 256 * 60 * FEET;
        Rotate(n, angle(Clamp(fpm, -2000, 2000)));
        if (v.vs === undefined) {
          return null;
        }
        const text = Signed(Math.round(fpm / 10) * 10, 0);
        return { readout: [`${text} ft/min`], shown: { vs: text } };
      };
    },
  },

  rpm: {
    title: "ENGINE RPM",
    values: { rpm: ["0x0898,2,4", RAW.num] },
    build(g) {
      Bezel(g);
      // 0 to 110 % over 225..495 degrees: the gap at the bottom holds the unit.
      const angle = Scale(g, 0, 110, 225, 495, 10, 5, (v) => (v % 20 === 0 ? v : ""));
      Arc(g, "arc-green", 91, angle(60), angle(100));
      Arc(g, "arc-red-wide", 91, angle(100), angle(110));
      Text(g, "unit", 100, 150, "% RPM");
      const n = Needle(g, "needle", 82);
      Hub(g);
      return (v) => {
        const percent = v.rpm === undefined ? 0 : v.rpm * 100 / 16384;
        Rotate(n, angle(Clamp(percent, 0, 110)));
        if (v.rpm === undefined) {
          return null;
        }
        return { readout: [`${Fixed(percent, 1)} % RPM`], shown: { rpm: Fixed(percent, 1) } };
      };
    },
  },

  cdi: {
    title: "NAV 1",
    values: { dev: ["0x0C48,1,3", RAW.u8s], obs: ["0x0C4E,2,6", RAW.num],
      tofrom: ["0x0C4B,1,3", RAW.num] },
    build(g, ui) {
      Bezel(g);
      // The OBS card turns so the course stands at the top index.
      const card = El("g", {}, g);
      for (let d = 0; d < 360; d += 5) {
        const [x1, y1] = Polar(92, d);
        const [x2, y2] = Polar(d % 30 === 0 ? 80 : d % 10 === 0 ? 84 : 88, d);
        El("line", { class: d % 10 === 0 ? "tick" : "tick minor", x1, y1, x2, y2 }, card);
        if (d % 30 === 0) {
          const [tx, ty] = Polar(70, d);
          Text(card, "numeral small", tx, ty, String(d / 10),
            { transform: `rotate(${d} ${tx} ${ty})` });
        }
      }
      El("path", { class: "pointer", d: "M 100 6 L 94 16 L 106 16 Z" }, g);
      // Five dots a side, 10 units each: full scale at +-127.
      for (let i = -5; i <= 5; i++) {
        if (i !== 0) {
          El("circle", { class: "dot", cx: 100 + i * 10, cy: 100, r: 2.2 }, g);
        }
      }
      El("circle", { class: "dot-ring", cx: 100, cy: 100, r: 6 }, g);
      const bar = El("line", { class: "needle", x1: 100, y1: 58, x2: 100, y2: 142 }, g);
      const toFrom = Text(g, "flag-text", 126, 48, "");
      const navFlag = El("g", {}, g);
      El("rect", { class: "nav-flag", x: 58, y: 146, width: 30, height: 13, rx: 2 }, navFlag);
      Text(navFlag, "flag-label", 73, 152.5, "NAV");
      ui.Knob("0x0C4E,2,6", "obs", (raw, n) => Wrap360(Math.round(raw) + n), "OBS course");
      return (v, stale) => {
        Rotate(card, v.obs === undefined ? 0 : -v.obs);
        const dev = v.dev === undefined ? 0 : Clamp(v.dev, -127, 127);
        const x = 100 + dev / 127 * 50;
        bar.setAttribute("x1", x);
        bar.setAttribute("x2", x);
        const flag = v.tofrom === 1 ? "TO" : v.tofrom === 2 ? "FROM" : "";
        toFrom.textContent = flag;
        navFlag.classList.toggle("hidden", flag !== "" && !stale);
        if (v.dev === undefined || v.obs === undefined || v.tofrom === undefined) {
          return null;
        }
        const dots = Fixed(dev / 127 * 5, 1);
        return { readout: [`OBS ${Degrees3(v.obs)}\u00b0`, flag || "NAV", `${dots} dots`],
          shown: { obs: Degrees3(v.obs), dev: String(dev), flag: flag || "NAV" } };
      };
    },
  },

  adf: {
    title: "ADF",
    values: { brg: ["0x0C6A,2,6", RAW.num], freq: ["0x034C,2,6", RAW.num] },
    build(g) {
      Bezel(g);
      const names = { 0: "N", 90: "E", 180: "S", 270: "W" };
      for (let d = 0; d < 360; d += 5) {
        const [x1, y1] = Polar(90, d);
        const [x2, y2] = Polar(d % 30 === 0 ? 79 : d % 10 === 0 ? 82 : 85, d);
        El("line", { class: d % 10 === 0 ? "tick" : "tick minor", x1, y1, x2, y2 }, g);
        if (d % 30 === 0) {
          const [tx, ty] = Polar(67, d);
          Text(g, names[d] ? "numeral compass cardinal" : "numeral compass", tx, ty, names[d] || String(d / 10),
            { transform: `rotate(${d} ${tx} ${ty})` });
        }
      }
      El("path", { class: "wings", d: "M 100 84 L 100 116 M 88 98 L 112 98 M 94 113 L 106 113" }, g);
      const n = El("g", {}, g);
      El("path", { class: "needle-arrow", d: "M 100 16 L 93 32 L 98 32 L 98 184 L 102 184 L 102 32 L 107 32 Z" }, n);
      Hub(g);
      return (v) => {
        const deg = v.brg === undefined ? 0 : Wrap360(v.brg * ANGLE16);
        Rotate(n, deg);
        if (v.brg === undefined || v.freq === undefined) {
          return null;
        }
        const khz = v.freq.toString(16);
        return { readout: [`REL ${Degrees3(deg)}\u00b0`, `ADF ${khz} kHz`],
          shown: { brg: Degrees3(deg), freq: khz } };
      };
    },
  },

  "fuel-oil": {
    title: "FUEL / OIL",
    values: { fuel: ["0x0B7C,4,1", RAW.s32], temp: ["0x08B8,2,4", RAW.num],
      press: ["0x08BA,2,4", RAW.num] },
    build(g) {
      Bezel(g);
      // Three small gauges, each a 240-degree scale whose gap below the hub holds its name.
      const gauge = (cx, cy, r, name, min, max, major, green, red) => {
        const s = El("g", { transform: `translate(${cx - 100 * r / 94} ${cy - 100 * r / 94}) scale(${r / 94})` }, g);
        El("circle", { class: "subdial", cx: 100, cy: 100, r: 94 }, s);
        const angle = Scale(s, min, max, -120, 120, major, major / 2, null, 88);
        // Only the scale's ends are numbered: the middle is where the needle mostly stands.
        for (const v of [min, max]) {
          const [tx, ty] = Polar(56, angle(v));
          Text(s, "numeral big", tx, ty, String(v));
        }
        Arc(s, "arc-green wide", 86, angle(green[0]), angle(green[1]));
        if (red) {
          Arc(s, "arc-red-wide wide", 86, angle(red[0]), angle(red[1]));
        }
        Text(s, "unit big", 100, 160, name);
        const n = Needle(s, "needle wide", 80, 16);
        El("circle", { class: "hub", cx: 100, cy: 100, r: 12 }, s);
        return (v) => Rotate(n, angle(Clamp(v, min, max)));
      };
      const fuel = gauge(100, 60, 44, "FUEL %", 0, 100, 25, [25, 100], [0, 8]);
      const temp = gauge(60, 132, 36, "OIL \u00b0C", 0, 140, 35, [40, 115], [120, 140]);
      const press = gauge(140, 132, 36, "OIL PSI", 0, 100, 25, [25, 80], [90, 100]);
      return (v) => {
        const percent = v.fuel === undefined ? 0 : v.fuel / 8388608;
        const celsius = v.temp === undefined ? 0 : v.temp * 140 / 16384;
        const psi = v.press === undefined ? 0 : v.press * 55 / 16384;
        fuel(percent);
        temp(celsius);
        press(psi);
        if (v.fuel === undefined || v.temp === undefined || v.press === undefined) {
          return null;
        }
        return { readout: [`FUEL ${Fixed(percent, 0)} %`, `OIL ${Fixed(celsius, 0)} \u00b0C`, `${Fixed(psi, 0)} psi`],
          shown: { fuel: Fixed(percent, 0), temp: Fixed(celsius, 0), press: Fixed(psi, 0) } };
      };
    },
  },

  clock: {
    title: "CLOCK",
    values: { h: ["0x0238,1,3", RAW.num], m: ["0x0239,1,3", RAW.num], s: ["0x023A,1,3", RAW.num] },
    build(g) {
      Bezel(g);
      Scale(g, 0, 60, 0, 360, 5, 1, (v) => (v === 0 ? 12 : v / 5));
      const hour = Needle(g, "needle wide", 46, 10);
      const minute = Needle(g, "needle", 80, 12);
      const second = Needle(g, "needle thin second", 86, 18);
      Hub(g);
      return (v) => {
        const h = v.h || 0;
        const m = v.m || 0;
        const s = v.s || 0;
        Rotate(hour, (h % 12) * 30 + m / 2);
        Rotate(minute, m * 6 + s / 10);
        Rotate(second, s * 6);
        if (v.h === undefined || v.m === undefined || v.s === undefined) {
          return null;
        }
        const text = [h, m, s].map((x) => String(x).padStart(2, "0")).join(":");
        return { readout: [text], shown: { time: text } };
      };
    },
  },
};

// Preferences a pilot sets once (the pressure unit), kept with the browser.
function Pref(name, value) {
  const key = `kelvo-${name}`;
  try {
    if (value !== undefined) {
      localStorage.setItem(key, value);
    }
    return localStorage.getItem(key);
  } catch (e) {
    return value === undefined ? null : value;
  }
}

// One face on a page: its card, the SVG, the readout line, its values and its knob.
class Instrument {
  constructor(parent, name, live) {
    this.face = FACES[name];
    this.live = live;
    this.name = name;
    this.values = {};
    this.fresh = {};
    this.card = document.createElement("section");
    this.card.className = "instrument stale";
    this.card.id = name;
    this.card.dataset.face = name;
    this.card.dataset.stale = "true";
    const svg = El("svg", { class: "face", viewBox: "0 0 200 200", role: "img",
      "aria-label": this.face.title });
    this.dialGroup = El("g", { class: "dial-group" }, svg);
    this.corners = El("g", { class: "corners" }, svg);
    this.readout = document.createElement("div");
    this.readout.className = "readout";
    this.card.append(svg, this.readout);
    parent.appendChild(this.card);

    this.flag = El("g", { class: "off-flag" }, this.corners);
    El("rect", { class: "off-flag-box", x: 2, y: 2, width: 34, height: 15, rx: 2 }, this.flag);
    Text(this.flag, "flag-label", 19, 9.5, "OFF");
    Text(this.corners, "corner-title", 198, 10, this.face.title, { "text-anchor": "end" });

    this.show = this.face.build(this.dialGroup, this.ui());
    for (const [key, [request, decode]] of Object.entries(this.face.values)) {
      live.watch(request, (raw, stale) => {
        this.values[key] = raw === null || raw === "" ? undefined : decode(raw);
        this.fresh[key] = !stale;
        this.redraw();
      });
    }
    live.onLink(() => this.redraw());
  }

  // The corners' parts a face may ask for.
  ui() {
    return {
      Pref: (name) => Pref(name),
      Window: (name) => {
        const g = El("g", { class: "window" }, this.corners);
        El("rect", { class: "window-box", x: 3, y: 178, width: 42, height: 19, rx: 2 }, g);
        const value = Text(g, "window-text", 24, 188, "");
        const unit = Text(g, "window-unit", 24, 172, "");
        g.addEventListener("click", () => this.toggle(name));
        return { set: (text, unitText) => {
          value.textContent = text;
          unit.textContent = unitText;
        } };
      },
      Knob: (request, key, step, what) => {
        this.knob = new Knob(this, request, key, step, what);
      },
    };
  }

  toggle(name) {
    if (name === "pressure") {
      Pref("pressure", Pref("pressure") === "inHg" ? "hPa" : "inHg");
      this.redraw();
    }
  }

  isStale() {
    if (this.live.linkState !== LINK_CONNECTED) {
      return true;
    }
    return Object.keys(this.face.values).some((k) => !this.fresh[k] || this.values[k] === undefined);
  }

  redraw() {
    const stale = this.isStale();
    const result = this.show(this.values, stale);
    this.card.classList.toggle("stale", stale);
    this.card.dataset.stale = stale ? "true" : "false";
    this.card.dataset.shown = JSON.stringify(result ? result.shown : {});
    this.readout.textContent = "";
    const parts = result ? result.readout : ["--"];
    for (const part of parts) {
      const text = typeof part === "string" ? part : part.text;
      let span;
      if (typeof part === "object" && part.toggle) {
        span = document.createElement("button");
        span.type = "button";
        span.title = "switch between hPa and inHg";
        span.addEventListener("click", () => this.toggle(part.toggle));
      } else {
        span = document.createElement("span");
      }
      span.className = "value";
      span.textContent = text;
      this.readout.appendChild(span);
    }
    if (this.knob) {
      this.knob.onValue(this.values[this.knob.key]);
    }
    document.dispatchEvent(new CustomEvent("kelvo-drawn", { detail: this.name }));
  }
}

// A knob in the face's bottom right corner: dragged (right or up turns it up), tapped (its right
// half one step up, its left half one step down) or scrolled. It writes a new target; the face
// keeps showing the simulator's value, which moves once the simulator has the write. Where the
// server refuses this page's writes the knob shows a lock and its title says why.
class Knob {
  constructor(instrument, request, key, step, what) {
    this.instrument = instrument;
    this.live = instrument.live;
    this.request = request;
    this.key = key;
    this.step = step;
    this.what = what;
    this.target = null;  // the last target written and not yet seen back
    this.sent = 0;
    this.allowed = false;
    const g = El("g", { class: "knob locked", tabindex: "0", role: "slider",
      "aria-label": what }, instrument.corners);
    this.g = g;
    this.title = El("title", {}, g);
    El("circle", { class: "knob-body", cx: 182, cy: 182, r: 15 }, g);
    for (let a = 0; a < 360; a += 30) {
      const r1 = 12;
      const r2 = 15;
      const rad = a * Math.PI / 180;
      El("line", { class: "knob-ridge", x1: 182 + r1 * Math.cos(rad), y1: 182 + r1 * Math.sin(rad),
        x2: 182 + r2 * Math.cos(rad), y2: 182 + r2 * Math.sin(rad) }, g);
    }
    this.arrows = El("path", { class: "knob-mark", d: "M 174 182 L 178 178 L 178 186 Z M 190 182 L 186 178 L 186 186 Z" }, g);
    this.lock = El("g", { class: "knob-lock" }, g);
    El("path", { class: "lock-shackle", d: "M 178 181 L 178 177 A 4 4 0 0 1 186 177 L 186 181" }, this.lock);
    El("rect", { class: "lock-body", x: 176, y: 181, width: 12, height: 9, rx: 1.5 }, this.lock);
    this.setAllowed(false, "waiting for the server");
    this.live.onHello((allowed, why) => this.setAllowed(allowed, why));

    g.addEventListener("pointerdown", (e) => this.down(e));
    g.addEventListener("pointermove", (e) => this.move(e));
    g.addEventListener("pointerup", (e) => this.up(e));
    g.addEventListener("pointercancel", () => { this.drag = null; });
    g.addEventListener("wheel", (e) => {
      e.preventDefault();
      this.turn(e.deltaY < 0 ? 1 : -1);
    }, { passive: false });
    g.addEventListener("keydown", (e) => {
      if (e.key === "ArrowUp" || e.key === "ArrowRight") {
        this.turn(1);
      } else if (e.key === "ArrowDown" || e.key === "ArrowLeft") {
        this.turn(-1);
      }
    });
  }

  setAllowed(allowed, why) {
    this.allowed = allowed;
    this.g.classList.toggle("locked", !allowed);
    this.g.dataset.locked = allowed ? "false" : "true";
    this.title.textContent = allowed ? `Turn to set the ${this.what}: drag, tap either side, or scroll`
      : `Locked: this page may not set the ${this.what} (${why})`;
  }

  down(e) {
    e.preventDefault();
    this.g.setPointerCapture(e.pointerId);
    this.drag = { x: e.clientX, y: e.clientY, steps: 0, moved: false };
  }

  move(e) {
    if (!this.drag) {
      return;
    }
    // One step each 10 CSS pixels, right or up turning up: a finger's drag on a small knob.
    const d = (e.clientX - this.drag.x) - (e.clientY - this.drag.y);
    const steps = Math.trunc(d / 10);
    if (Math.abs(d) > 4) {
      this.drag.moved = true;
    }
    if (steps !== this.drag.steps) {
      this.turn(steps - this.drag.steps);
      this.drag.steps = steps;
    }
  }

  up(e) {
    if (!this.drag) {
      return;
    }
    if (!this.drag.moved) {
      const box = this.g.getBoundingClientRect();
      this.turn(e.clientX < box.left + box.width / 2 ? -1 : 1);
    }
    this.drag = null;
  }

  turn(n) {
    if (!this.allowed || n === 0) {
      return;
    }
    const base = this.target !== null ? this.target : this.instrument.values[this.key];
    if (base === undefined) {
      return;
    }
    const target = this.step(base, n);
    if (target === base) {
      return;
    }
    this.target = target;
    this.sent++;
    this.g.dataset.sent = String(this.sent);
    this.g.dataset.target = String(target);
    this.g.classList.add("turning");
    this.live.write(this.request, target, (ok, text) => {
      if (!ok) {
        // Refused (the rules changed, or the link is down): the shown value stays the simulator's.
        this.target = null;
        this.g.classList.remove("turning");
        this.g.dataset.refused = text;
      }
    });
  }

  // The simulator's value: once it is the target, the knob's turn is done.
  onValue(value) {
    if (this.target !== null && value === this.target) {
      this.target = null;
      this.g.classList.remove("turning");
    }
  }
}

// The page: its header (title, link state, night switch) and the faces its body names.
function KelvoPage() {
  const body = document.body;
  const live = new Live();
  window.kelvoLive = live;
  const link = document.getElementById("link");
  live.onLink((state) => {
    link.dataset.state = state;
    link.textContent = state === LINK_CONNECTED ? "LINK OK" : state;
    link.title = `simulator link: ${state}`;
  });
  KelvoNight(document.getElementById("night"));
  const host = document.getElementById("faces");
  const names = (body.dataset.faces || "").split(",").filter((n) => FACES[n]);
  window.kelvoInstruments = names.map((n) => new Instrument(host, n, live));
}

KelvoPage();
