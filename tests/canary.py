"""A client that keeps asking the server a simple question on a connection of its own while other
clients do their worst: every question must be answered. Its slowest answer is kept as a figure."""
import threading
import time

PAUSE = 0.05  # s between questions


class Canary(threading.Thread):
    def __init__(self, proxy):
        super().__init__(daemon=True)
        self.proxy, self.asked, self.failures, self.slowest = proxy, 0, [], 0.0
        self.running = True

    def run(self):
        while self.running:
            start = time.monotonic()
            self.asked += 1
            try:
                self.proxy.system()
            except Exception as error:
                self.failures.append(f"{type(error).__name__}: {error}")
            self.slowest = max(self.slowest, time.monotonic() - start)
            time.sleep(PAUSE)

    def stop(self):
        self.running = False
        self.join(60)
