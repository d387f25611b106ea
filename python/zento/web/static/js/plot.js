// A plot of a sweep drawn as SVG: the measured points, growing as they arrive, and the fitted curve.
import { h, s, text } from "./dom.js";

const W = 640, H = 360, M = { left: 56, right: 16, top: 14, bottom: 44 };
const TICKS = 5;

function ticks(low, high) {
  const step = Math.pow(10, Math.floor(Math.log10((high - low) / TICKS || 1)));
  const nice = [1, 2, 5, 10].map((f) => f * step).find((f) => (high - low) / f <= TICKS) || step * 10;
  const out = [];
  for (let v = Math.ceil(low / nice) * nice; v <= high + nice * 1e-9; v += nice) out.push(+v.toPrecision(12));
  return out;
}

export class Plot {
  constructor(label = "", unit = "", scale = 1) {
    this.x = []; this.y = []; this.curve = null;
    this.label = label; this.unit = unit; this.scale = scale || 1;
    this.svg = s("svg", { viewBox: `0 0 ${W} ${H}`, role: "img", "aria-label": "plot" });
    this.node = h("div", { class: "plot" }, this.svg);
    this.draw();
  }

  // shown: {axis, unit, scale, x, y, curve, domain: the sweep's [first, last] value or null}
  set(shown) {
    this.label = shown.axis; this.unit = shown.unit; this.scale = shown.scale || 1;
    this.x = shown.x.slice(); this.y = shown.y.slice(); this.curve = shown.curve;
    this.domain = shown.domain || null;
    this.draw();
  }

  // A point as it arrives: one more circle while it falls inside the axes drawn, else all anew.
  add(x, y) {
    if (x === null || y === null) return;
    this.x.push(x); this.y.push(y);
    const [x0, x1, y0, y1] = this.ranges;
    const v = x / this.scale;
    if (this.x.length > 1 && v >= x0 && v <= x1 && y >= y0 && y <= y1) {
      this.svg.append(s("circle", { class: "point", cx: this.px(v).toFixed(1), cy: this.py(y).toFixed(1), r: 3 }));
      this.node.dataset.points = String(this.x.length);
    } else this.draw();
  }

  draw() {
    const xs = this.x.map((v) => v / this.scale);
    const all = this.curve ? this.y.concat(this.curve) : this.y;
    const ends = xs.concat(this.domain ? this.domain.map((v) => v / this.scale) : []);
    const [x0, x1] = ends.length ? [Math.min(...ends), Math.max(...ends)] : [0, 1];
    const [y0, y1] = all.length ? [Math.min(0, ...all), Math.max(1, ...all)] : [0, 1];
    const spanX = x1 - x0 || 1, spanY = y1 - y0 || 1;
    const px = this.px = (v) => M.left + (v - x0) / spanX * (W - M.left - M.right);
    const py = this.py = (v) => H - M.bottom - (v - y0) / spanY * (H - M.top - M.bottom);
    this.ranges = [x0, x1, y0, y1];
    const parts = [];
    for (const t of ticks(y0, y1)) {
      parts.push(s("line", { class: "grid", x1: M.left, x2: W - M.right, y1: py(t), y2: py(t) }));
      parts.push(s("text", { class: "tick", x: M.left - 6, y: py(t) + 4, "text-anchor": "end" }, text(t)));
    }
    for (const t of ends.length ? ticks(x0, x1) : []) {
      parts.push(s("text", { class: "tick", x: px(t), y: H - M.bottom + 16, "text-anchor": "middle" }, text(t)));
    }
    parts.push(s("line", { class: "axis", x1: M.left, x2: W - M.right, y1: H - M.bottom, y2: H - M.bottom }));
    parts.push(s("line", { class: "axis", x1: M.left, x2: M.left, y1: M.top, y2: H - M.bottom }));
    parts.push(s("text", { class: "label", x: (M.left + W - M.right) / 2, y: H - 8, "text-anchor": "middle" },
                 this.unit ? `${this.label} (${this.unit})` : this.label));
    parts.push(s("text", { class: "label", x: 14, y: H / 2, "text-anchor": "middle", transform: `rotate(-90 14 ${H / 2})` }, "P(1)"));
    if (this.curve && this.curve.length === xs.length) {
      const order = xs.map((_, i) => i).sort((a, b) => xs[a] - xs[b]);
      const d = order.map((i, k) => `${k ? "L" : "M"}${px(xs[i]).toFixed(1)},${py(this.curve[i]).toFixed(1)}`).join("");
      parts.push(s("path", { class: "curve", d }));
    }
    xs.forEach((v, i) => parts.push(s("circle", { class: "point", cx: px(v).toFixed(1), cy: py(this.y[i]).toFixed(1), r: 3 })));
    this.svg.replaceChildren(...parts);
    this.node.dataset.points = String(xs.length);
    this.node.dataset.fitted = this.curve ? "true" : "false";
  }
}
