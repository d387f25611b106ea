// The server: its machine's figures, the pipeline suspended or running, and for administrators
// suspend/resume and the log's newest lines.
import { h, page, replace, text } from "../dom.js";
import { get, post } from "../api.js";

const REFRESH = 5000;

export async function show(content) {
  const admin = page().role === "admin";
  const figures = h("dl", { class: "figures", id: "sysinfo" });
  const pipeline = h("p", { id: "pipeline" });
  const log = h("pre", { class: "log", id: "log" });
  const refusal = h("p", { class: "refusal", role: "alert", hidden: true });

  async function refresh() {
    try {
      const answer = await get("/api/server");
      replace(figures, Object.entries(answer.sysinfo).flatMap(([key, value]) => [h("dt", {}, key), h("dd", {}, text(value))]));
      pipeline.dataset.status = answer.pipeline;
      replace(pipeline, "Pipeline: ", h("strong", {}, answer.pipeline === "PENDING" ? "suspended" : answer.pipeline.toLowerCase()));
      if (admin) {
        log.textContent = (await get("/api/server/log?lines=200")).lines.join("\n");
        log.scrollTop = log.scrollHeight;   // the newest lines in view
      }
    } catch (error) {
      refusal.textContent = error.message;
      refusal.hidden = false;
    }
  }

  const control = (name, label) => h("button", { id: name, class: "plain", onclick: async () => {
    try { await post(`/api/server/${name}`); refusal.hidden = true; } catch (error) { refusal.textContent = error.message; refusal.hidden = false; }
    await refresh();
  } }, label);

  replace(content,
    h("div", { class: "row" },
      h("div", { class: "card" }, h("h3", {}, "Server"), figures),
      h("div", { class: "card" }, h("h3", {}, "Pipeline"), pipeline,
        admin ? h("p", {}, control("suspend", "Suspend"), " ", control("resume", "Resume")) : "", refusal)),
    admin ? h("div", { class: "card" }, h("h3", {}, "Log"), log) : "");
  await refresh();
  setInterval(refresh, REFRESH);
}
