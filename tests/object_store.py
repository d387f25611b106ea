"""A real S3-compatible endpoint for the tests: moto's server mode in a process of its own on a
free port of 127.0.0.1, with dummy credentials. Each test takes a bucket of its own."""
import itertools
import os
import socket
import subprocess
import sys
import time

CREDENTIALS = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1"}


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ObjectStore:
    def __init__(self):
        self.port = _free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.process = None
        self._names = itertools.count(1)

    def start(self, timeout=60.0):
        self.process = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
                                        env={**os.environ, **CREDENTIALS}, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return self
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"moto's server did not start on port {self.port}") from None
                time.sleep(0.1)

    def stop(self):
        self.process.terminate()
        self.process.wait(30)

    def options(self):
        """The fsspec options that reach this endpoint."""
        return {"endpoint_url": self.endpoint, "key": CREDENTIALS["AWS_ACCESS_KEY_ID"],
                "secret": CREDENTIALS["AWS_SECRET_ACCESS_KEY"]}

    def filesystem(self):
        import s3fs

        return s3fs.S3FileSystem(skip_instance_cache=True, **self.options())

    def new_bucket(self):
        """The name of a new, empty bucket."""
        name = f"bucket-{os.getpid()}-{next(self._names)}"
        self.filesystem().mkdir(name)
        return name
