"""Takes the dashboard's screenshots for the README: a server on a fresh home with a few tasks
(calibrations that finished, one running, one waiting), `zento web` beside it, and headless
Chromium on the queue and on a finished task's page.

usage: python tools/web_screenshots.py [OUTPUT_DIR]   (default docs/)
"""
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from zento.client.client import Client
from zento.server.launcher import ServerProcess

PASSWORD = "shots-pw"
CHROMIUM = "/usr/bin/chromium"


def main(out):
    from playwright.sync_api import sync_playwright

    with tempfile.TemporaryDirectory() as folder:
        config = Path(folder) / "zento.toml"
        config.write_text("")
        with ServerProcess(Path(folder) / "home", config, PASSWORD, Path(folder) / "serve.log") as server:
            with Client("127.0.0.1", server.port, "admin", PASSWORD) as admin:
                admin.adduser("alice", "lab", PASSWORD)
            web = subprocess.Popen([sys.executable, "-m", "zento", "web", "--port", "0", "--server-port",
                                    str(server.port)], stdout=subprocess.PIPE, text=True)
            url = re.search(r"serving on (http://[\d.:]+)", web.stdout.readline()).group(1)
            try:
                with Client("127.0.0.1", server.port, "alice", PASSWORD) as alice:
                    done = [alice.submit(name, progress=open("/dev/null", "w"))
                            for name in ("spectroscopy", "rabi", "ramsey")]
                    alice.submit("rabi", wait=False, amplitudes={"points": 61}, step_wait=0.15)
                    alice.submit("ramsey", wait=False, priority=1)
                    with sync_playwright() as driver:
                        browser = driver.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
                        page = browser.new_page(base_url=url, viewport={"width": 1280, "height": 900})
                        page.goto("/login")
                        page.fill("input[name=user]", "alice")
                        page.fill("input[name=password]", PASSWORD)
                        page.click("button[type=submit]")
                        page.wait_for_selector("#running .plot")
                        time.sleep(4.0)  # the running task halfway
                        page.screenshot(path=str(out / "web-queue.png"), full_page=True)
                        page.goto(f"/task/{done[1].tid}")
                        page.wait_for_selector(".plot[data-fitted='true']")
                        page.screenshot(path=str(out / "web-task.png"), full_page=True)
                        browser.close()
            finally:
                web.terminate()
                web.wait(30)


if __name__ == "__main__":
    target = Path(sys.argv[1] if len(sys.argv) > 1 else "docs")
    target.mkdir(exist_ok=True)
    main(target)
