"""Failed logins counted per browser address: the server sees every login of the web app coming
from one host, so the web app holds back an address that keeps failing itself."""
import time
from collections import OrderedDict, deque

MAX_ADDRESSES = 10_000   # addresses remembered; the longest quiet ones are forgotten first


class Throttle:
    def __init__(self, failures, window):
        self.failures, self.window = failures, window
        self._seen = OrderedDict()   # address -> times of its failures within the window

    def wait(self, address):
        """Seconds the address must wait before it may try again; 0 when it may now."""
        times = self._recent(address)
        if len(times) < self.failures:
            return 0.0
        return max(times[0] + self.window - time.monotonic(), 0.0)

    def failed(self, address):
        self._recent(address).append(time.monotonic())
        self._seen.move_to_end(address)
        while len(self._seen) > MAX_ADDRESSES:
            self._seen.popitem(last=False)

    def succeeded(self, address):
        self._seen.pop(address, None)

    def _recent(self, address):
        times = self._seen.setdefault(address, deque(maxlen=self.failures))
        while times and times[0] + self.window <= time.monotonic():
            times.popleft()
        return times
