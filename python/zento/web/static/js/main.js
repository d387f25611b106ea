// The page shell's entry: the navigation by role, then the page module named by the shell.
import { h, page } from "./dom.js";

const PAGES = [["queue", "Queue"], ["submit", "Submit"], ["registry", "Registry"], ["server", "Server"]];

function navigation() {
  const me = page();
  const shown = PAGES.filter(([name]) => name !== "submit" || me.role !== "guest");
  document.getElementById("nav").replaceChildren(...shown.map(([name, label]) =>
    h("a", { href: `/${name}`, class: me.page === name ? "current" : null, id: `nav-${name}` }, label)));
}

navigation();
const module = await import(`./pages/${page().page}.js`);
module.show(document.getElementById("content"));
