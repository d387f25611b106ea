"""`zento serve --web PORT` starts the dashboard beside the server and stops it with the server;
under TLS both speak it with the server's certificate, and the session cookie is Secure."""
import re
import ssl

import httpx2
import pytest

from pki import Pki

URL = r"zento web: serving on (https?://[\d.]+:\d+)"


def test_serve_starts_the_dashboard_beside_it_and_ends_it_also_at_a_reboot(serve):
    served = serve("lab", "--web", "0")
    url = served.wait_for(URL).group(1)
    assert url.startswith("http://127.0.0.1:")
    assert 'name="password"' in httpx2.get(f"{url}/login").text
    lines = len(served.lines)
    assert served.connect().reboot() == "rebooting"
    again = served.wait_for(URL, start=lines).group(1)
    assert 'name="password"' in httpx2.get(f"{again}/login").text
    with pytest.raises(httpx2.ConnectError):   # the first one ended before the program started anew
        httpx2.get(f"{url}/login")
    assert served.stop() == 0
    with pytest.raises(httpx2.ConnectError):   # ended with the server
        httpx2.get(f"{again}/login")


def test_under_tls_the_dashboard_serves_https_with_the_servers_certificate(serve, tmp_path):
    pki = Pki(tmp_path)
    server = pki.issue("server", ips=["127.0.0.1"])   # its own issuer: trusted as it is
    config = tmp_path / "zento.toml"
    config.write_text(f'[server]\ncertfile = "{server[0]}"\nkeyfile = "{server[1]}"\n')
    served = serve("lab", "--config", str(config), "--web", "0")
    url = served.wait_for(URL).group(1)
    assert url.startswith("https://")
    with httpx2.Client(base_url=url, verify=ssl.create_default_context(cafile=server[0])) as http:
        form = http.get("/login").text
        token = re.search(r'name="csrf" value="([^"]*)"', form).group(1)
        answer = http.post("/login", data={"user": "admin", "password": "admin-pw", "csrf": token})
        assert answer.status_code == 303, answer.text   # the dashboard reached the server over TLS
        assert "secure" in answer.headers["set-cookie"].lower()
