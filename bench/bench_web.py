"""The web dashboard under load: 16 clients submitting tasks one after another on a real
`zento serve` (each on an account and connection of its own, as the load test does) while 10 tabs
follow the queue. Printed:
- from a step being recorded (the server's time stamp of its event) to its point shown: in 10
  headless Chromium tabs of the queue page (the live plot marks each point it draws), and at 10
  WebSocket tabs of a lighter client; p50 and p95 in ms, against the target p95 of 250 ms;
- the server's throughput in steps per second with the web app running and the 10 WebSocket tabs
  open against without (no web app running), alternating the two, medians of the rounds; the
  ratio should be within 5 %. The WebSocket tabs stand for browsers elsewhere and run niced; the
  Chromium tabs share the machine's cores with the server as they come."""
import asyncio
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import httpx2
import websockets

from zento.client.client import Client
from zento.server.launcher import ServerProcess

SUBMITTERS, TABS = 16, 10
POINTS = 20
BODY = {"experiment": "rabi", "amplitudes": {"points": POINTS}, "shots": 100}
PHASE = 20.0        # s of one measured phase
ROUNDS = 3
PASSWORD = "bench-pw"
CHROMIUM = "/usr/bin/chromium"


def submitter(port, user, stop, finished):
    """Keeps one task of its own in the queue: submits, waits for its end, submits again."""
    with Client("127.0.0.1", port, user, PASSWORD) as client:
        while not stop.is_set():
            tid = client.submit(BODY["experiment"], wait=False, **{k: v for k, v in BODY.items() if k != "experiment"})
            while client.journal(tid)["state"] not in ("Finished", "Failed", "Canceled"):
                time.sleep(0.2)   # as the load test's clients look
            finished.append((time.monotonic(), tid))


def cpu_seconds(session):
    """Processor time the processes of a session (the server and its workers) have used."""
    total = 0
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session:
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


class Phase:
    """The server's steps per second and processor ms per step over one phase."""

    def __init__(self, finished, session):
        self.finished, self.session = finished, session
        self.began, self.done, self.cpu = time.monotonic(), len(finished), cpu_seconds(session)

    def end(self):
        seconds, steps = time.monotonic() - self.began, (len(self.finished) - self.done) * POINTS
        return steps / seconds, (cpu_seconds(self.session) - self.cpu) * 1000 / max(steps, 1)


def web_app(port):
    process = subprocess.Popen([sys.executable, "-m", "zento", "web", "--port", "0", "--server-port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    url = re.search(r"serving on (http://[\d.:]+)", process.stdout.readline()).group(1)
    return process, url


def session_cookie(url, user):
    with httpx2.Client(base_url=url) as http:
        form = http.get("/login").text
        token = re.search(r'name="csrf" value="([^"]*)"', form).group(1)
        answer = http.post("/login", data={"user": user, "password": PASSWORD, "csrf": token})
        assert answer.status_code == 303, answer.text
        return answer.cookies["zento_session"]


def socket_tabs(url, cookies, seconds, out):
    """TABS WebSocket tabs, each on a session of its own, for `seconds`: the delays from each
    step's record to its arrival, in s. They stand for browsers on other machines: they take
    the CPU time the server and the web app leave."""
    os.nice(19)
    async def tab(cookie, delays):
        address = url.replace("http", "ws") + "/live"
        async with websockets.connect(address, additional_headers={"Cookie": f"zento_session={cookie}",
                                                                   "Origin": url}) as socket:
            end = time.monotonic() + seconds
            while (left := end - time.monotonic()) > 0:
                try:
                    message = json.loads(await asyncio.wait_for(socket.recv(), left))
                except asyncio.TimeoutError:
                    break
                arrived = time.time()
                delays += [arrived - event["time"] for event in message.get("events", []) if event["kind"] == "step"]

    async def run():
        delays = []
        await asyncio.gather(*(tab(cookie, delays) for cookie in cookies))
        return delays
    out.put(asyncio.run(run()))


def browser_tabs(url, cookie, seconds):
    """TABS Chromium tabs of the queue page: the delays from each step's record to its point drawn."""
    from playwright.sync_api import sync_playwright

    host = re.search(r"//([\d.]+)", url).group(1)
    with sync_playwright() as driver:
        browser = driver.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        context = browser.new_context(base_url=url)
        context.add_cookies([{"name": "zento_session", "value": cookie, "domain": host, "path": "/"}])
        pages = [context.new_page() for _ in range(TABS)]
        for page in pages:
            page.goto("/queue")
            page.wait_for_selector("#connection[data-state='live']")
        time.sleep(seconds)
        delays = []
        for page in pages:
            marks = page.evaluate("performance.getEntriesByName('point').map("
                                  "m => [m.detail.time, (performance.timeOrigin + m.startTime) / 1000])")
            delays += [shown - recorded for recorded, shown in marks]
        browser.close()
    return delays


def percentiles(delays):
    ordered = sorted(delays)
    pick = lambda q: ordered[min(int(q * len(ordered)), len(ordered) - 1)] * 1000  # noqa: E731
    return pick(0.5), pick(0.95)


def main():
    with tempfile.TemporaryDirectory() as folder:
        config = Path(folder) / "zento.toml"
        config.write_text("[server]\nlog_level = \"info\"\n")
        with ServerProcess(Path(folder) / "home", config, PASSWORD, Path(folder) / "serve.log") as server:
            with Client("127.0.0.1", server.port, "admin", PASSWORD) as admin:
                for number in range(SUBMITTERS + 1):
                    admin.adduser(f"u{number}", "lab", PASSWORD)
            stop, finished = threading.Event(), []
            threads = [threading.Thread(target=submitter, args=(server.port, f"u{n}", stop, finished), daemon=True)
                       for n in range(SUBMITTERS)]
            for thread in threads:
                thread.start()
            time.sleep(5.0)  # the queue fills
            without, with_tabs, socket_delays = [], [], []
            for _ in range(ROUNDS):
                phase = Phase(finished, server.process.pid)
                time.sleep(PHASE)
                without.append(phase.end())
                process, url = web_app(server.port)
                cookies = [session_cookie(url, f"u{SUBMITTERS}") for _ in range(TABS)]
                out = multiprocessing.Queue()
                tabs = multiprocessing.Process(target=socket_tabs, args=(url, cookies, PHASE + 2.0, out))
                tabs.start()
                time.sleep(2.0)   # the tabs connect
                phase = Phase(finished, server.process.pid)
                time.sleep(PHASE)
                with_tabs.append(phase.end())
                socket_delays += out.get()
                tabs.join()
                process.terminate()
                process.wait(30)
            process, url = web_app(server.port)
            browser_delays = browser_tabs(url, session_cookie(url, f"u{SUBMITTERS}"), PHASE) \
                if os.path.exists(CHROMIUM) else []
            process.terminate()
            process.wait(30)
            stop.set()
            for thread in threads:
                thread.join(60)

    (base, base_cpu), (loaded, loaded_cpu) = ([statistics.median(values) for values in zip(*phases)]
                                              for phases in (without, with_tabs))
    print(f"throughput, {SUBMITTERS} clients submitting {POINTS}-step tasks: without tabs {base:.0f} steps/s, "
          f"with the web app and {TABS} WebSocket tabs {loaded:.0f} steps/s, ratio {loaded / base:.3f} "
          f"(target >= 0.95)")
    print(f"server processor time per step: without tabs {base_cpu:.2f} ms, with {loaded_cpu:.2f} ms, "
          f"ratio {loaded_cpu / base_cpu:.3f}")
    for name, delays in (("WebSocket tabs", socket_delays), ("Chromium tabs", browser_delays)):
        if delays:
            p50, p95 = percentiles(delays)
            print(f"step recorded -> point shown, {name}: p50 {p50:.1f} ms, p95 {p95:.1f} ms over {len(delays)} "
                  f"points (target p95 <= 250 ms)")


if __name__ == "__main__":
    main()
