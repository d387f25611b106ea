"""A real PostgreSQL server for the tests, in a temporary directory on a free loopback port: made
with Debian's initdb, started and stopped with pg_ctl (as the postgres user when the tests run as
root, which PostgreSQL refuses to be). Each test takes a database of its own."""
import glob
import itertools
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

MISSING = ("PostgreSQL is not installed: its tests need initdb and pg_ctl "
           "(Debian's postgresql package; `make deps-sys` installs it)")


def _bindir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    if found:
        return os.path.dirname(found[-1])
    on_path = shutil.which("pg_ctl")
    if on_path:
        return os.path.dirname(on_path)
    raise RuntimeError(MISSING)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    def __init__(self):
        self.bindir = _bindir()
        self.root = tempfile.mkdtemp(prefix="zento-pg-")
        self.data = os.path.join(self.root, "data")
        self.port = _free_port()
        self.owner = None
        if os.geteuid() == 0:
            self.owner = pwd.getpwnam("postgres")
            os.chown(self.root, self.owner.pw_uid, self.owner.pw_gid)
        self._names = itertools.count(1)

    def _run(self, *argv):
        def become():
            os.setgid(self.owner.pw_gid)
            os.setuid(self.owner.pw_uid)
        return subprocess.run([os.path.join(self.bindir, argv[0]), *argv[1:]], check=True, capture_output=True,
                              text=True, cwd=self.root, preexec_fn=become if self.owner else None)

    def start(self):
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8")
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories={self.root} "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
        self._run("pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.root, "log"), "-w", "start")
        return self

    def stop(self):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def url(self, name="postgres"):
        return f"postgresql://postgres@127.0.0.1:{self.port}/{name}"

    def new_database(self):
        """The address of a new, empty database."""
        name = f"t{next(self._names)}"
        self._run("createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", name)
        return self.url(name)
