"""zento serve over TLS: certificates made here, the client and the command line verifying the
server, and a server that serves only TLS."""
import json
import time

import pytest

from pki import Pki
from serving import ADMIN_PASSWORD
from zento import Client
from zento.client.cli import main
from zento.server.config import ConfigError, load
from zento.client.errors import Unreachable


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    made = Pki(tmp_path_factory.mktemp("pki"))
    made.ca = made.issue("lab-ca", ca=True)
    made.stranger = made.issue("stranger-ca", ca=True)
    made.server = made.issue("server", made.ca, ips=["127.0.0.1"])
    return made


@pytest.fixture
def served(serve, pki, tmp_path):
    config = tmp_path / "zento.toml"
    config.write_text(f'[server]\ncertfile = "{pki.server[0]}"\nkeyfile = "{pki.server[1]}"\n')
    return serve("lab", "--config", str(config))


def test_clients_that_verify_the_certificate_are_served_and_others_are_not(served, pki, tmp_path,
                                                                           monkeypatch, capsys):
    with Client("127.0.0.1", served.port, "admin", ADMIN_PASSWORD, cafile=str(pki.ca[0])) as client:
        assert client.system("self") == "admin"

    with pytest.raises(Unreachable, match="certificate verify failed"):
        Client("127.0.0.1", served.port, cafile=str(pki.stranger[0]), timeout=3)
    started = time.monotonic()
    with pytest.raises(Unreachable, match="the server expects TLS: give cafile"):
        Client("127.0.0.1", served.port, timeout=10)    # plain: told so, not left waiting
    assert time.monotonic() - started < 2

    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("ZENTO_USER", "admin")
    monkeypatch.setenv("ZENTO_PASSWORD", ADMIN_PASSWORD)
    assert main(["queue", "--port", str(served.port), "--cafile", str(pki.ca[0]), "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == []
    assert main(["queue", "--port", str(served.port), "--cafile", str(pki.stranger[0])]) == 3
    assert "certificate verify failed" in capsys.readouterr().err
    assert main(["queue", "--port", str(served.port)]) == 3
    assert "the server expects TLS: give --cafile" in capsys.readouterr().err


def test_a_ca_without_a_certificate_is_refused_before_the_server_starts(pki):
    with pytest.raises(ConfigError, match="server keyfile and cafile need a certfile"):
        load(cafile=str(pki.ca[0]))
