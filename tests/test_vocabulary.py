"""The words C++ and Python share (statuses, task states, queue and monitor names) are written in
one C++ header, and nowhere else in the code of src/ and python/: C++ names the header's
constants, Python the exported ones. Documentation texts and comments may quote them, and a
command, parameter or attribute may have the same name (the command memory).

"all" and "admin" are left out: the first is also the word a registry or connection lookup takes
for every entry, the second also a role's name."""
import ast
import re
from pathlib import Path

import pytest

from orvane.bases import STATES
from orvane.factory import MONITORS, QUEUES, STATUS

ROOT = Path(__file__).resolve().parent.parent
HEADER = ROOT / "src" / "core" / "vocabulary.h"
WORDS = {*STATUS, *STATES, QUEUES.RUNTIME, QUEUES.PROFILE, QUEUES.MEMORY,
         *(part for monitor in MONITORS for part in monitor)}
# C++ literals that name a parameter, method or attribute (the command memory, the keyword
# profile), not the shared word, and the memory log's directory under "log".
NAMES = re.compile(r'''(?:\b(?:opt|req|arg|method|attr)\(\s*|\("log",\s*)$''')
# Files that write such a name in another place.
ELSEWHERE = {("src/orvane/factory/module.cpp", "memory"): "the list of the factory's commands"}
# A C++ string literal (an escaped quote inside a text is no literal's end).
LITERAL = re.compile(r'(?<!\\)"((?:[^"\\\n]|\\.)*)"')
COMMENT = re.compile(r'//[^\n]*')


def cpp_strays(path):
    code = COMMENT.sub("", path.read_text())
    for match in LITERAL.finditer(code):
        word, before = match.group(1), code[max(0, match.start() - 40):match.start()]
        if word in WORDS and not NAMES.search(before) and \
                (str(path.relative_to(ROOT)), word) not in ELSEWHERE:
            yield f"{path.relative_to(ROOT)}:{code.count(chr(10), 0, match.start()) + 1}: {match.group(0)}"


def docstrings(tree):
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if isinstance(body, list) and body and isinstance(body[0], ast.Expr) and \
                isinstance(body[0].value, ast.Constant):
            yield body[0].value


def command_names(tree):
    """The names in the server's declarations of its commands: Command("memory", ...)."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "Command" and node.args:
            yield node.args[0]


def python_strays(path):
    tree = ast.parse(path.read_text())
    other = set(map(id, [*docstrings(tree), *command_names(tree)]))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and node.value in WORDS and id(node) not in other:
            yield f"{path.relative_to(ROOT)}:{node.lineno}: {node.value!r}"


def test_the_words_are_the_headers():
    header = COMMENT.sub("", HEADER.read_text())
    written = [m.group(1) for m in LITERAL.finditer(header)]
    assert sorted(word for word in written if word in WORDS) == sorted(WORDS)


@pytest.mark.parametrize("tree, pattern, strays", [
    ("src", "*.cpp", cpp_strays),
    ("src", "*.h", cpp_strays),
    ("python", "*.py", python_strays),
])
def test_no_shared_word_is_written_out_elsewhere(tree, pattern, strays):
    found = [line for path in sorted((ROOT / tree).rglob(pattern)) if path != HEADER
             for line in strays(path)]
    assert found == []
