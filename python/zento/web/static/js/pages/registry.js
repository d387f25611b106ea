// The registry of the user's system: its tree, a search by path or wildcard, a parameter's history
// across tasks as a chart, and what differs between the registry after two tasks.
import { h, s, replace, text } from "../dom.js";
import { get, query } from "../api.js";

function tree(value, name) {
  if (value === null || typeof value !== "object" || Array.isArray(value) || !Object.keys(value).length) {
    return h("div", { class: "leaf", "data-path": name }, `${name.split(".").at(-1)} = `, h("span", { class: "value" }, text(value)));
  }
  return h("details", { "data-path": name }, h("summary", {}, name.split(".").at(-1)),
           Object.entries(value).map(([key, item]) => tree(item, name ? `${name}.${key}` : key)));
}

function rows(head, body) {
  return h("table", {}, h("thead", {}, h("tr", {}, head.map((name) => h("th", {}, name)))),
           h("tbody", {}, body.map((cells) => h("tr", {}, cells.map((cell) => h("td", {}, cell))))));
}

function flat(value, prefix) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return [[prefix, text(value)]];
  return Object.entries(value).flatMap(([key, item]) => flat(item, prefix ? `${prefix}.${key}` : key));
}

// The values of a path after each task that changed it, as a chart (numbers only).
function chart(commits) {
  const points = commits.filter((commit) => typeof commit.value === "number");
  if (points.length < 1) return h("p", { class: "muted" }, "No numeric value to chart.");
  const W = 640, H = 220, M = 48;
  const values = points.map((commit) => commit.value);
  const low = Math.min(...values), high = Math.max(...values), span = high - low || Math.abs(high) || 1;
  const px = (i) => M + (points.length === 1 ? 0.5 : i / (points.length - 1)) * (W - 2 * M);
  const py = (v) => H - M / 2 - (v - low) / span * (H - M);
  const path = points.map((commit, i) => `${i ? "L" : "M"}${px(i).toFixed(1)},${py(commit.value).toFixed(1)}`).join("");
  return h("div", { class: "plot", id: "history-chart", "data-points": points.length },
    s("svg", { viewBox: `0 0 ${W} ${H}` },
      s("path", { class: "curve", d: path }),
      points.map((commit, i) => [
        s("circle", { class: "point", cx: px(i), cy: py(commit.value), r: 4 }),
        s("text", { class: "tick", x: px(i), y: H - 4, "text-anchor": "middle" }, `Task ${commit.tid}`),
        s("text", { class: "tick", x: px(i), y: py(commit.value) - 8, "text-anchor": "middle" }, text(commit.value))])));
}

function form(id, fields, label, act, out) {
  return h("form", { id, class: "row", onsubmit: async (submitted) => {
    submitted.preventDefault();
    const given = Object.fromEntries(new FormData(submitted.target));
    try { replace(out, await act(given)); } catch (error) { replace(out, h("p", { class: "refusal", role: "alert" }, error.message)); }
  } }, fields, h("button", { type: "submit" }, label));
}

export async function show(content) {
  const found = h("div", { id: "search-result" }), history = h("div", { id: "history" }), diff = h("div", { id: "diff" });
  const whole = h("div", { class: "tree", id: "tree" });
  replace(content,
    h("div", { class: "row" },
      h("div", { class: "card" }, h("h3", {}, "Search"),
        form("search", h("input", { name: "path", placeholder: "Q0.setting.pi_amp or *.setting.pi_amp", size: 32 }), "Search",
          async ({ path }) => {
            const answer = await get(`/api/registry/query?${query({ path })}`);
            return rows(["path", "value"], flat(answer.value, path.includes("*") ? "" : path));
          }, found), found),
      h("div", { class: "card" }, h("h3", {}, "History of a parameter"),
        form("history-form", h("input", { name: "path", placeholder: "Q0.setting.pi_amp", size: 28 }), "Show",
          async ({ path }) => {
            const answer = await get(`/api/registry/history?${query({ path })}`);
            return [chart(answer.commits), rows(["task", "experiment", "time", "value"],
              answer.commits.map((commit) => [h("a", { href: `/task/${commit.tid}` }, String(commit.tid)), commit.experiment,
                                              commit.updated, text(commit.value)]))];
          }, history), history)),
    h("div", { class: "card" }, h("h3", {}, "Difference between two tasks"),
      form("diff-form", [h("input", { name: "a", type: "number", min: 1, placeholder: "task", required: true }),
                         h("input", { name: "b", type: "number", min: 1, placeholder: "task", required: true })], "Compare",
        async ({ a, b }) => {
          const answer = await get(`/api/registry/diff?${query({ a, b })}`);
          if (!answer.changes.length) return h("p", { class: "muted" }, "No difference.");
          return rows(["path", `after task ${a}`, `after task ${b}`],
                      answer.changes.map((change) => [change.path, text(change.a), text(change.b)]));
        }, diff), diff),
    h("div", { class: "card" }, h("h3", {}, "Tree"), whole));
  const { tree: root } = await get("/api/registry");
  replace(whole, Object.entries(root).map(([name, node]) => tree(node, name)));
}
