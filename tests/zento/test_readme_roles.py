"""The README's role table and its list of commands without login say what the one declaration of
the commands says."""
import re
from pathlib import Path

from zento.server.commands import ADMIN, ANYONE, DECLARED, READ, WRITE

README = Path(__file__).resolve().parents[2] / "README.md"
ROWS = {"guest": READ, "user": WRITE, "admin": ADMIN}


def test_the_role_table_lists_every_command_at_its_declared_level():
    text = README.read_text()
    listed = {ROWS[role]: set(re.findall(r"`(\w+)`", row))
              for role, row in re.findall(r"^\| (guest|user|admin) \| (.*) \|$", text, re.MULTILINE)}
    without_login = re.search(r"^Every command but (.*?) needs a login", text, re.MULTILINE)[1]
    listed[ANYONE] = set(re.findall(r"`(\w+)`", without_login))
    declared = {level: {name for name, command in DECLARED.items() if command.level == level} for level in listed}
    assert set(listed) == {ANYONE, READ, WRITE, ADMIN} and listed == declared
