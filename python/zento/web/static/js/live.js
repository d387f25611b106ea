// The tab's live feed: a WebSocket to the web app carrying the server's numbered events. On a
// reconnect the tab asks for what came after the last event it saw; when that is no longer to be
// had (the web app or the server restarted, or the tab was away too long) it reloads what it shows.

const PING = 30000, RETRY = [500, 8000];

export class Live {
  constructor({ onEvent, onReload }) {
    this.onEvent = onEvent;
    this.onReload = onReload;
    this.epoch = "";
    this.seq = 0;
    this.retry = RETRY[0];
    this.loading = null;      // the reload in flight: events wait for it
    this.waiting = [];
    window.addEventListener("offline", () => this.socket && this.socket.close());
    window.addEventListener("online", () => this.connect());
    setInterval(() => this.socket && this.socket.readyState === WebSocket.OPEN && this.socket.send("ping"), PING);
  }

  // Where the tab stands after loading an answer of the API ({epoch, seq}).
  at(position) {
    this.epoch = position.epoch;
    this.seq = position.seq;
  }

  connect() {
    if (this.socket && this.socket.readyState <= WebSocket.OPEN) return;
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const url = `${scheme}://${location.host}/live?since=${this.seq}&epoch=${encodeURIComponent(this.epoch)}`;
    const socket = this.socket = new WebSocket(url);
    socket.onmessage = (message) => this.receive(JSON.parse(message.data));
    socket.onclose = (closed) => {
      if (socket !== this.socket) return;
      this.state("disconnected", "disconnected — reconnecting…");
      if (closed.code === 4401) { window.location.assign("/login"); return; }
      if (navigator.onLine === false) return;   // "online" reconnects
      setTimeout(() => this.connect(), this.retry);
      this.retry = Math.min(this.retry * 2, RETRY[1]);
    };
  }

  receive(message) {
    if (message.type === "hello") {
      this.retry = RETRY[0];
      this.server(message);
      if (!message.resumed) this.reload();
    } else if (message.type === "reload") {
      this.reload();
    } else if (message.type === "server") {
      this.server(message);
    } else if (message.type === "events") {
      if (this.loading) this.waiting.push(...message.events);
      else for (const event of message.events) this.apply(event);
    }
  }

  apply(event) {
    if (event.seq <= this.seq) return;   // the loaded answer holds it already
    this.seq = event.seq;
    this.onEvent(event);
  }

  async reload() {
    if (this.loading) return this.loading;
    this.state("loading", "loading…");
    this.loading = (async () => {
      try {
        this.at(await this.onReload());
      } finally {
        const waiting = this.waiting;
        this.waiting = [];
        this.loading = null;
        for (const event of waiting) this.apply(event);
        if (this.socket && this.socket.readyState === WebSocket.OPEN) this.state("live", "live");
      }
    })();
    return this.loading;
  }

  server(message) {
    const banner = document.getElementById("banner");
    const notes = [];
    if (!message.up) notes.push("The server cannot be reached: what you see may be out of date.");
    if (message.pipeline === "PENDING") notes.push("The pipeline is suspended.");
    banner.hidden = notes.length === 0;
    banner.textContent = notes.join(" ");
    banner.dataset.pipeline = message.pipeline || "";
    if (!this.loading) this.state("live", "live");
  }

  state(name, label) {
    const shown = document.getElementById("connection");
    shown.hidden = false;   // pages without a live feed do not show it
    shown.dataset.state = name;
    shown.textContent = label;
  }
}
