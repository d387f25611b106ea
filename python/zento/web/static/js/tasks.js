// What the queue and the task page share: a task's status, its progress bar and its live plot.
import { h, duration } from "./dom.js";
import { get, post } from "./api.js";
import { Plot } from "./plot.js";

export const ENDED = ["Finished", "Failed", "Canceled"];

export function percent(task) {
  if (task.state === "Finished") return 100;
  if (!task.size || !task.step) return 0;
  return Math.min(100, Math.floor(task.step * 100 / task.size));
}

export function status(state) {
  return h("span", { class: "status", "data-status": state }, state);
}

export function progress(task) {
  const shown = h("span", { class: "progress" },
    h("span", { class: "bar", role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100 }, h("span")),
    h("span", { class: "eta" }));
  setProgress(shown, task);
  return shown;
}

// The progress shown for a task updated in place (no new elements: a step is frequent).
export function setProgress(shown, task) {
  const done = percent(task);
  const bar = shown.querySelector(".bar");
  bar.dataset.progress = done;
  bar.setAttribute("aria-valuenow", done);
  bar.firstChild.style.width = `${done}%`;
  const eta = task.state === "Running" && task.eta !== null && task.eta !== undefined ? ` · ETA ${duration(task.eta)}` : "";
  shown.querySelector(".eta").textContent = `${task.size ? `${task.step || 0}/${task.size}` : ""}${eta}`;
}

// A step event applied to a task row: steps done and planned, and the time left.
export function stepped(task, event) {
  return { ...task, step: Math.max(task.step || 0, event.step), size: event.size, eta: event.eta,
           state: task.state === "Pending" ? "Running" : task.state };
}

export function mayCancel(task) {
  const me = document.body.dataset;
  return !ENDED.includes(task.state) && (me.role === "admin" || (me.role !== "guest" && task.user === me.user));
}

export function cancelButton(task, after) {
  return h("button", { class: "danger", "data-cancel": task.tid, onclick: async (click) => {
    click.target.disabled = true;
    try { await post(`/api/tasks/${task.tid}/cancel`); } catch (error) { alert(error.message); }
    if (after) after();
  } }, "Cancel");
}

// The live plot of one task: its points so far, then each step event's point. Events that come
// while the points load are drawn after them, those the loaded answer did not hold yet.
export class LivePlot {
  constructor(tid) {
    this.tid = tid;
    this.plot = new Plot();
    this.node = this.plot.node;
    this.node.dataset.tid = tid;
    this.pending = null;
  }

  async load() {
    this.pending = [];
    try {
      const shown = await get(`/api/tasks/${this.tid}/points`);
      this.plot.set(shown);
      for (const event of this.pending) if (event.seq > shown.seq) this.draw(event);
      return shown;
    } finally {
      this.pending = null;
    }
  }

  step(event) {
    if (event.tid !== this.tid) return;
    if (this.pending) this.pending.push(event);
    else this.draw(event);
  }

  draw(event) {
    this.plot.add(event.x, event.ys || [event.y]);   // "ys": each qubit's, of a task on several
    performance.mark("point", { detail: { tid: event.tid, sid: event.sid, time: event.time } });
  }
}
