// One task: its parameters, status and reason, the fit with its errors, the plot (live while it
// runs), the registry commit and what it changed, and its data to download.
import { h, page, replace, text } from "../dom.js";
import { get } from "../api.js";
import { Live } from "../live.js";
import { ENDED, LivePlot, cancelButton, mayCancel, progress, setProgress, status, stepped } from "../tasks.js";

function table(rows, head) {
  return h("table", {}, head ? h("thead", {}, h("tr", {}, head.map((name) => h("th", {}, name)))) : null,
           h("tbody", {}, rows.map((cells) => h("tr", {}, cells.map((cell) => h("td", {}, cell))))));
}

function flat(value, prefix = "") {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return [[prefix, text(value)]];
  return Object.entries(value).flatMap(([key, item]) => flat(item, prefix ? `${prefix}.${key}` : key));
}

export function show(content) {
  const tid = Number(page().tid);
  const head = h("div", { class: "card", id: "task-head" });
  const details = h("div", { class: "row" });
  const plotCard = h("div", { class: "card" });
  let task = null, live = null;

  function drawHead() {
    const journal = task.journal;
    replace(head,
      h("h2", {}, `Task ${tid} · ${task.name}`),
      h("p", { id: "task-status", "data-status": task.state }, status(task.state), " ", progress(task),
        mayCancel(task) ? [" ", cancelButton(task)] : ""),
      task.reason ? h("p", { class: "error", id: "reason" }, task.reason) : "",
      h("p", { class: "muted" }, `${task.experiment} · submitted by ${task.user} on ${task.system} at ${journal.submitted}` +
        ` · priority ${task.priority}`));
  }

  function drawDetails() {
    const journal = task.journal, result = journal.result || {};
    const fit = result.fit || {}, errors = fit.stderr || {};
    const fitted = Object.entries(fit).filter(([key]) => key !== "stderr")
      .map(([key, value]) => [key, text(value), errors[key] === undefined ? "" : `± ${text(errors[key])}`]);
    const updates = Object.entries(result.updates || {}).map(([path, value]) => [path, text(value)]);
    const downloads = ["h5", "nc", "npz"].map((suffix) =>
      h("a", { href: `/api/tasks/${tid}/data.${suffix}`, download: `task-${tid}.${suffix}`, class: "download",
               "data-format": suffix }, h("button", { class: "plain" }, `.${suffix}`)));
    replace(details,
      h("div", { class: "card", id: "parameters" }, h("h3", {}, "Parameters"), table(flat(task.params))),
      h("div", { class: "card", id: "fit" }, h("h3", {}, "Fit"),
        result.summary ? h("p", {}, result.summary) : "",
        result.error ? h("p", { class: "error" }, `no fit: ${result.error}`) : "",
        fitted.length ? table(fitted, ["value", "fitted", "standard error"]) : h("p", { class: "muted" }, ENDED.includes(task.state) ? "No fit." : "No fit yet."),
        h("h3", {}, "Registry"),
        h("p", { id: "commit" }, task.commit ? ["commit ", h("code", {}, task.commit)] : h("span", { class: "muted" }, "no commit")),
        updates.length ? table(updates, ["path", "new value"]) : h("p", { class: "muted" }, "Changed nothing."),
        ENDED.includes(task.state) ? [h("h3", {}, "Data"), h("p", { id: "downloads" }, downloads)] : ""));
  }

  async function load() {
    const answer = await get(`/api/tasks/${tid}`);
    task = { ...answer.task, journal: answer.journal, params: answer.params };
    drawHead();
    drawDetails();
    live = new LivePlot(tid);
    replace(plotCard, h("h3", {}, "Plot"), live.node);
    const shown = await live.load().catch((error) => {
      replace(plotCard, h("h3", {}, "Plot"), h("p", { class: "muted" }, error.message));
    });
    const downloads = document.getElementById("downloads");
    if (downloads && !(shown && shown.x.length)) downloads.replaceChildren(h("span", { class: "muted" }, "No data were recorded."));
    return answer;
  }

  const feed = new Live({
    onReload: load,
    onEvent: async (event) => {
      if (event.kind === "step" && event.tid === tid && task) {
        const before = task.state;
        task = stepped(task, event);
        if (task.state === before) setProgress(head.querySelector(".progress"), task);
        else drawHead();
        live.step(event);
      } else if (event.kind === "task" && event.task.tid === tid) {
        if (ENDED.includes(event.task.state)) await feed.reload();
        else { task = { ...task, ...event.task }; drawHead(); }
      }
    },
  });
  replace(content, head, plotCard, details);
  feed.reload().catch((error) => replace(head, h("p", { class: "refusal" }, error.message)));
  feed.connect();
}
