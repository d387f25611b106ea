// The submit form, built from the experiment's parameter schema: each value is checked against its
// kind and bounds before anything is sent, and a refusal of the server is shown in place.
import { h, page, replace } from "../dom.js";
import { get, post } from "../api.js";

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_]{0,31}$/;
const PLAIN = /^[A-Za-z0-9_-]{1,64}$/;

// A field: its input(s), and read() -> the value or throws the reason it is refused.
function field(name, label, input, read, hint) {
  const error = h("span", { class: "error", "data-error": name, role: "alert" });
  const node = h("div", { class: "field", "data-field": name }, h("label", { for: input.id }, label), input,
                 hint ? h("span", { class: "hint" }, hint) : "", error);
  return { node, name, check() {
    try {
      const value = read(input.value.trim());
      input.removeAttribute("aria-invalid");
      error.textContent = "";
      return { ok: true, value };
    } catch (reason) {
      input.setAttribute("aria-invalid", "true");
      error.textContent = reason.message;
      return { ok: false };
    }
  } };
}

function numeric(where, whole, low, high, optional) {
  return (raw) => {
    if (raw === "" && optional) return undefined;
    const value = Number(raw);
    if (raw === "" || !Number.isFinite(value)) throw new Error(`${where} must be a number`);
    if (whole && !Number.isInteger(value)) throw new Error(`${where} must be a whole number`);
    if (value < low || value > high) throw new Error(`${where} must be from ${low} to ${high}`);
    return value;
  };
}

function input(id, value, attrs = {}) {
  return h("input", { id, name: id, value: value === null || value === undefined ? "" : value, ...attrs });
}

function fieldsOf(name, param) {
  const unit = param.unit ? ` ${param.unit}` : "";
  if (param.kind === "sweep") {
    const [fewest, most] = param.points;
    return ["start", "stop", "points"].map((part) => {
      const id = `${name}.${part}`;
      const whole = part === "points";
      const [low, high] = whole ? [fewest, most] : [param.low, param.high];
      return field(id, id, input(id, param.default[part], { type: "number", step: whole ? 1 : "any", min: low, max: high }),
                   numeric(id, whole, low, high), whole ? `${low} to ${high}` : `${low} to ${high}${unit}`);
    });
  }
  if (param.kind === "name" || param.kind === "qubits") {
    const several = param.kind === "qubits";   // "Q0, Q1": measured together
    const shown = Array.isArray(param.default) ? param.default.join(", ") : param.default;
    return [field(name, name, input(name, shown), (raw) => {
      const names = several ? raw.split(",").map((one) => one.trim()) : [raw];
      if (!names.every((one) => IDENTIFIER.test(one))) {
        throw new Error(`${name} must be ${several ? "names such as Q0 or Q0, Q1" : "a name such as Q0"}`);
      }
      return names.length > 1 ? names : names[0];
    }, param.doc)];
  }
  if (param.kind !== "integer" && param.kind !== "number") {   // a kind this form does not know: JSON
    return [field(name, name, input(name, JSON.stringify(param.default)), (raw) => {
      try { return JSON.parse(raw); } catch { throw new Error(`${name} must be JSON`); }
    }, param.doc)];
  }
  const whole = param.kind === "integer";
  return [field(name, name, input(name, param.default, { type: "number", step: whole ? 1 : "any", min: param.low, max: param.high }),
                numeric(name, whole, param.low, param.high, param.default === null), `${param.low} to ${param.high}${unit} · ${param.doc}`)];
}

// "a.b" = v as {a: {b: v}}
function nest(values) {
  const out = {};
  for (const [path, value] of values) {
    if (value === undefined) continue;
    const parts = path.split(".");
    let node = out;
    for (const part of parts.slice(0, -1)) node = node[part] = node[part] || {};
    node[parts.at(-1)] = value;
  }
  return out;
}

export async function show(content) {
  if (page().role === "guest") {
    replace(content, h("div", { class: "card" }, h("p", {}, "Your role may look but not submit tasks.")));
    return;
  }
  const { experiments } = await get("/api/experiments");
  const names = Object.keys(experiments).sort();
  const chooser = h("select", { id: "experiment", name: "experiment" }, names.map((name) => h("option", { value: name }, name)));
  chooser.value = names.includes("rabi") ? "rabi" : names[0];
  const params = h("fieldset", { id: "parameters" });
  const refusal = h("p", { class: "refusal", id: "refusal", role: "alert", hidden: true });
  const task = [
    field("priority", "priority", input("priority", 0, { type: "number", step: 1 }), numeric("priority", true, -1000, 1000), "smaller runs first"),
    field("name", "task name", input("name", ""), (raw) => {
      if (raw && !PLAIN.test(raw)) throw new Error("a task name is 1 to 64 letters, digits, _ or -");
      return raw;
    }, "its group in the data file; the qubit by default"),
    field("wait", "wait", input("wait", 0, { type: "number", step: "any", min: 0, max: 10 }), numeric("wait", false, 0, 10), "seconds between steps"),
  ];
  let fields = [];

  function build() {
    fields = Object.entries(experiments[chooser.value]).flatMap(([name, param]) => fieldsOf(name, param));
    replace(params, h("legend", {}, `${chooser.value} parameters`), fields.map((item) => item.node));
  }

  async function send(submitted) {
    submitted.preventDefault();
    refusal.hidden = true;
    const checked = [...fields, ...task].map((item) => [item.name, item.check()]);
    if (checked.some(([, result]) => !result.ok)) return;   // each refused field says why
    const values = Object.fromEntries(checked.map(([name, result]) => [name, result.value]));
    const params = nest(fields.map((item) => [item.name, values[item.name]]));
    try {
      const { tid } = await post("/api/tasks", { experiment: chooser.value, params, priority: values.priority,
                                                 name: values.name, wait: values.wait });
      window.location.assign(`/task/${tid}`);
    } catch (error) {
      refusal.textContent = error.message;
      refusal.hidden = false;
    }
  }

  chooser.addEventListener("change", build);
  build();
  replace(content, h("div", { class: "card" }, h("h2", {}, "Submit a task"),
    h("form", { class: "stack", id: "submit-form", novalidate: true, onsubmit: send },
      h("div", { class: "field" }, h("label", { for: "experiment" }, "experiment"), chooser),
      params, h("fieldset", {}, h("legend", {}, "task"), task.map((item) => item.node)),
      refusal, h("button", { type: "submit", id: "submit" }, "Submit"))));
}
