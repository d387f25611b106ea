// The web app's JSON API: a request that changes anything carries the page's CSRF token; an
// ended session sends the tab to the login form.
import { page } from "./dom.js";

export class Refused extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

async function request(method, url, body) {
  const headers = { "Accept": "application/json" };
  if (method !== "GET") headers["X-CSRF-Token"] = page().csrf;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const reply = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body),
                                   credentials: "same-origin" });
  if (reply.status === 401) { window.location.assign("/login"); throw new Refused(401, "logged out"); }
  const value = await reply.json().catch(() => ({ error: reply.statusText }));
  if (!reply.ok) throw new Refused(reply.status, value.error || reply.statusText);
  return value;
}

export const get = (url) => request("GET", url);
export const post = (url, body) => request("POST", url, body === undefined ? {} : body);
export const query = (params) => new URLSearchParams(params).toString();
