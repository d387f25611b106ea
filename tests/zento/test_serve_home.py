"""The home is the server's alone: nobody else may read it, one server at a time may use it (a
killed one never blocks the next), and a first start that cannot serve leaves the administrator's
password to the start that can."""
import os
import signal
import socket
import stat
import subprocess

from serving import ended, environment


def readable_by_others(home):
    """Paths under the home (itself included) that its group or other users may read or enter."""
    found = [home] if home.stat().st_mode & 0o077 else []
    for root, dirs, files in os.walk(home):
        for name in dirs + files:
            path = os.path.join(root, name)
            if not stat.S_ISLNK(os.lstat(path).st_mode) and os.lstat(path).st_mode & 0o077:
                found.append(path)
    return found


def test_everything_under_a_new_home_is_its_owners_alone(serve):
    served = serve()
    admin = served.connect()
    ended(admin, admin.submit({"experiment": "rabi", "amplitudes": {"points": 5}}))   # data, git objects
    admin.checkpoint()
    assert (served.home / "cfg" / ".git").is_dir() and list((served.home / "dat").iterdir())
    assert readable_by_others(served.home) == []
    assert "may be read by other users" not in served.output


def test_a_home_others_may_read_is_warned_about(serve, tmp_path):
    home = tmp_path / "shared"
    home.mkdir(mode=0o755)
    home.chmod(0o755)
    served = serve("shared")
    assert served.wait_for(r"warning: home .* may be read by other users \(mode 755\)")


def test_a_second_server_on_the_home_is_refused_and_a_killed_one_blocks_nothing(serve, zento_program):
    first = serve()
    second = subprocess.run([str(zento_program), "serve", "--home", str(first.home), "--port", "0"],
                            env=environment(zento_program), capture_output=True, text=True, timeout=120)
    assert second.returncode == 1
    assert f"home {first.home.resolve()} is in use by zento serve (pid {first.process.pid})" in second.stderr
    first.process.send_signal(signal.SIGKILL)        # its workers may still be winding down
    first.process.wait(30)
    again = serve()                                  # on the same home, at once
    assert again.connect().system("self") == "admin"


def test_a_first_start_that_cannot_bind_leaves_the_password_to_the_next(serve, zento_program, tmp_path):
    taken = socket.create_server(("127.0.0.1", 0))
    home = tmp_path / "lab"
    try:
        failed = subprocess.run([str(zento_program), "serve", "--home", str(home), "--port",
                                 str(taken.getsockname()[1])], env=environment(zento_program, password=None),
                                capture_output=True, text=True, timeout=120)
    finally:
        taken.close()
    assert failed.returncode == 1 and "Address already in use" in failed.stderr
    assert "password" not in failed.stdout
    served = serve("lab", password=None)
    password = served.wait_for(r"administrator 'admin' made, password (\S+) \(shown this once\)").group(1)
    assert served.connect("admin", password).system("self") == "admin"
