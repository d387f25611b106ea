// The queue: waiting, running and recent tasks, kept up to date by the live feed, and the live
// plot of the newest running task.
import { h, page, replace, text } from "../dom.js";
import { get } from "../api.js";
import { Live } from "../live.js";
import { ENDED, LivePlot, cancelButton, mayCancel, progress, setProgress, status, stepped } from "../tasks.js";

const LIMIT = 50;
const FIT_AFTER = 500;   // ms an ended task's plot waits before loading its fit
const COLUMNS = ["TID", "Experiment", "Qubit", "Task", "User", "Priority", "Status", "Progress", "Result"];

export function show(content) {
  const tasks = new Map();
  const body = h("tbody");
  const running = h("div", { class: "card", id: "running" });
  let live = null;

  function row(task) {
    const result = task.state === "Finished" ? task.summary : task.reason || task.summary;
    return h("tr", { "data-tid": task.tid, "data-status": task.state },
      h("td", { class: "num" }, h("a", { href: `/task/${task.tid}` }, String(task.tid))),
      h("td", {}, task.experiment), h("td", {}, task.qubit), h("td", {}, task.name), h("td", {}, task.user),
      h("td", { class: "num" }, text(task.priority)), h("td", {}, status(task.state)), h("td", {}, progress(task)),
      h("td", { class: "result" }, result || ""),
      h("td", {}, mayCancel(task) ? cancelButton(task) : ""));
  }

  function draw() {
    const newest = [...tasks.values()].sort((a, b) => b.tid - a.tid).slice(0, LIMIT);
    replace(body, newest.map(row));
    if (!newest.length) body.append(h("tr", {}, h("td", { colspan: COLUMNS.length + 1, class: "muted" }, "No task yet.")));
    follow();
  }

  // the live plot follows the newest running task
  function follow() {
    const current = [...tasks.values()].filter((task) => task.state === "Running").sort((a, b) => b.tid - a.tid)[0];
    if (!current) {
      if (!live) replace(running, h("h3", {}, "Running task"), h("p", { class: "muted" }, "No task is running."));
      return;
    }
    if (live && live.tid === current.tid) return;
    live = new LivePlot(current.tid);
    replace(running, h("h3", {}, "Running task ", h("a", { href: `/task/${current.tid}` }, `${current.tid}`),
                       ` · ${current.name}`), live.node);
    live.load().catch(() => {});
  }

  // A task new to the tab: its row in place by tid, the oldest beyond LIMIT dropped.
  function insert(task) {
    const after = [...body.querySelectorAll("tr[data-tid]")].find((shown) => Number(shown.dataset.tid) < task.tid);
    body.querySelector("tr:not([data-tid])")?.remove();   // "No task yet."
    body.insertBefore(row(task), after || null);
    while (tasks.size > LIMIT) {
      const oldest = Math.min(...tasks.keys());
      tasks.delete(oldest);
      body.querySelector(`tr[data-tid="${oldest}"]`)?.remove();
    }
    follow();
  }

  function update(task) {
    const old = tasks.get(task.tid);
    tasks.set(task.tid, task);
    const shown = body.querySelector(`tr[data-tid="${task.tid}"]`);
    if (shown && old && old.state === task.state) setProgress(shown.querySelector(".progress"), task);
    else if (shown) shown.replaceWith(row(task));
    else insert(task);
    if (live && live.tid === task.tid && ENDED.includes(task.state)) {
      // its fit, unless the plot has moved on to the next running task meanwhile
      const ended = live;
      setTimeout(() => { if (live === ended) ended.load().catch(() => {}); }, FIT_AFTER);
    }
    if (old && old.state !== task.state) follow();
  }

  const feed = new Live({
    onReload: async () => {
      const answer = await get(`/api/tasks?limit=${LIMIT}`);
      tasks.clear();
      for (const task of answer.tasks) tasks.set(task.tid, task);
      live = null;
      draw();
      return answer;
    },
    onEvent: (event) => {
      if (event.kind === "task") update(event.task);
      else if (event.kind === "step") {
        const task = tasks.get(event.tid);
        if (task && !ENDED.includes(task.state)) update(stepped(task, event));
        if (live) live.step(event);
      }
    },
  });

  const actions = page().role === "guest" ? [] : [h("a", { href: "/submit", id: "submit-link" }, h("button", {}, "Submit a task"))];
  replace(content,
    h("div", { class: "row" }, h("h2", {}, "Queue"), ...actions),
    h("div", { class: "card" }, h("table", { id: "queue" },
      h("thead", {}, h("tr", {}, COLUMNS.map((name) => h("th", {}, name)), h("th", {}))), body)),
    running);
  feed.reload();
  feed.connect();
}
