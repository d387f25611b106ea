// A plot of a sweep drawn as SVG: the measured points, growing as they arrive, and the fitted
// curve; a task on several qubits as one series of each, told apart by colour and a legend.
import { h, s, text } from "./dom.js";

const W = 640, H = 360, M = { left: 56, right: 16, top: 14, bottom: 44 };
const TICKS = 5, COLOURS = 6;

function ticks(low, high) {
  const step = Math.pow(10, Math.floor(Math.log10((high - low) / TICKS || 1)));
  const nice = [1, 2, 5, 10].map((f) => f * step).find((f) => (high - low) / f <= TICKS) || step * 10;
  const out = [];
  for (let v = Math.ceil(low / nice) * nice; v <= high + nice * 1e-9; v += nice) out.push(+v.toPrecision(12));
  return out;
}

const present = (v) => v !== null && v !== undefined;

export class Plot {
  constructor(label = "", unit = "", scale = 1) {
    this.x = []; this.series = [{ qubit: "", y: [], curve: null }];
    this.label = label; this.unit = unit; this.scale = scale || 1;
    this.svg = s("svg", { viewBox: `0 0 ${W} ${H}`, role: "img", "aria-label": "plot" });
    this.node = h("div", { class: "plot" }, this.svg);
    this.draw();
  }

  // shown: {axis, unit, scale, x, domain: the sweep's [first, last] value or null, and y and
  // curve of one qubit, or series: [{qubit, y, curve}] of each of several}
  set(shown) {
    this.label = shown.axis; this.unit = shown.unit; this.scale = shown.scale || 1;
    this.x = shown.x.slice();
    this.series = (shown.series || [{ qubit: "", y: shown.y, curve: shown.curve }])
      .map((one) => ({ qubit: one.qubit, y: one.y.slice(), curve: one.curve }));
    this.domain = shown.domain || null;
    this.draw();
  }

  // A point as it arrives (ys: its value of each series): one more circle a series while it falls
  // inside the axes drawn, else all anew.
  add(x, ys) {
    if (!present(x) || ys.length !== this.series.length || !ys.some(present)) return;
    this.x.push(x);
    this.series.forEach((one, i) => one.y.push(ys[i]));
    const [x0, x1, y0, y1] = this.ranges;
    const v = x / this.scale;
    const inside = ys.every((y) => !present(y) || (y >= y0 && y <= y1));
    if (this.x.length > 1 && v >= x0 && v <= x1 && inside) {
      ys.forEach((y, i) => { if (present(y)) this.groups[i].append(this.point(v, y)); });
      this.node.dataset.points = String(this.x.length);
    } else this.draw();
  }

  point(v, y) {
    return s("circle", { class: "point", cx: this.px(v).toFixed(1), cy: this.py(y).toFixed(1), r: 3 });
  }

  draw() {
    const xs = this.x.map((v) => v / this.scale);
    const all = this.series.flatMap((one) => one.y.concat(one.curve || [])).filter(present);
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
    this.groups = this.series.map((one, i) => this.drawn(one, i, xs));
    parts.push(...this.groups);
    if (this.series.length > 1) parts.push(this.legend());
    this.svg.replaceChildren(...parts);
    this.node.classList.toggle("several", this.series.length > 1);
    this.node.dataset.points = String(xs.length);
    this.node.dataset.series = String(this.series.length);
    this.node.dataset.fitted = this.series.some((one) => one.curve) ? "true" : "false";
  }

  // One series: its fitted curve (at the sorted points) and its points.
  drawn(one, i, xs) {
    const group = s("g", { class: `series s${i % COLOURS}`, "data-qubit": one.qubit });
    if (one.curve && one.curve.length === xs.length) {
      const order = xs.map((_, k) => k).filter((k) => present(one.curve[k])).sort((a, b) => xs[a] - xs[b]);
      const d = order.map((k, n) => `${n ? "L" : "M"}${this.px(xs[k]).toFixed(1)},${this.py(one.curve[k]).toFixed(1)}`).join("");
      group.append(s("path", { class: "curve", d }));
    }
    xs.forEach((v, k) => { if (present(one.y[k])) group.append(this.point(v, one.y[k])); });
    return group;
  }

  legend() {
    const x = W - M.right - 90;
    return s("g", { class: "legend" }, this.series.map((one, i) =>
      s("g", { class: `legend-item s${i % COLOURS}`, "data-qubit": one.qubit },
        s("rect", { class: "swatch", x, y: M.top + 4 + i * 18, width: 10, height: 10 }),
        s("text", { class: "label", x: x + 16, y: M.top + 13 + i * 18 }, one.qubit))));
  }
}
