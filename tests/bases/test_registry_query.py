"""Registry paths: variables, alias and reference links, queries, updates, deletions."""
import pytest

from orvane.bases.objcore import ZentoNode
from orvane.bases.paramtree import ZentoRegistry


@pytest.fixture
def reg():
    return ZentoRegistry(registry={
        "Q0": {"setting": {"LO": 5, "IF": 1}},
        "Q1": {"setting": {"LO": 6}},
        "gate": {"Measure": {"Q1": {"params": {"frequency": 4.5, "Q1": 0}},
                             "Q5": {"params": {"frequency": 5.5, "Q5": 1}}}},
    })


def test_parse_without_variables_is_identity(reg):
    for path in ["gate.Measure.Q1.params.frequency", "Q*", "x y"]:
        assert reg.parse(path) == path


def test_alias_renames_every_occurrence(reg):
    reg.declare([r"gate\.Measure\.Q\d+"])
    assert reg.setlink("gate.Measure.Q1", "@Q5") == "gate.Measure.Q1 updated to @Q5!"
    assert reg.parse("gate.Measure.Q1.params.frequency") == "gate.Measure.Q5.params.frequency"
    assert reg.parse("gate.Measure.Q1.params.Q1") == "gate.Measure.Q5.params.Q5"
    assert reg.query("gate.Measure.Q1.params.frequency") == 5.5
    # the alias itself stays where it was written, even though a variable matches there
    assert reg.getlink("gate.Measure.Q1") == "@Q5"


def test_variable_edge_cases_leave_the_path_alone(reg):
    regex = ["(", "Q1"]  # an invalid expression is skipped; a match without "." ends parsing
    reg.declare(regex)
    assert reg.variable is regex
    reg.remove("Q1")
    reg.create("Q1", "@Q5")
    assert reg.parse("Q1.setting.LO") == "Q1.setting.LO"
    reg.declare(["Q9"])  # matches a node that does not exist: its query fails, nothing changes
    assert reg.parse("Q9.a") == "Q9.a"


def test_reference_variable_returns_the_link_itself(reg, capsys):
    reg.declare([r"Q1\.setting\.LO"])
    reg.update("Q1.setting.LO", "&Q0.setting.LO")
    assert reg.parse("Q1.setting.LO") == "&Q0.setting.LO"
    message = reg.query("Q1.setting.LO")
    assert message == "Failed to query &Q0.setting.LO: \"'&Q0' not found!\""


def test_reference_links(reg):
    assert reg.setlink("Q1.setting.LO", "&Q0.setting.LO") == "Q1.setting.LO updated to &Q0.setting.LO!"
    assert reg.query("Q1.setting.LO") == 5
    assert reg.query("Q1.setting.LO", qtype="object") == "&Q0.setting.LO"
    assert reg.query("Q1.setting.LO", parser=False) == "&Q0.setting.LO"
    assert reg.getlink("Q1.setting.LO") == "&Q0.setting.LO"
    assert reg.query("Q1") == {"setting": {"LO": 5}}
    assert reg.snapshot("dict")["Q1"] == {"setting": {"LO": 5}}
    reg.update("Q0.setting.x", "&Q0.setting.LO*2")
    assert reg.query("Q0.setting.x") == 10


@pytest.mark.parametrize(
    "links",
    [
        {"Q1.setting.LO": "&Q0.setting.LO", "Q0.setting.LO": "&Q1.setting.LO"},
        {"Q1.setting.LO": "&Q1"},  # a node that refers to itself through its dict form
        {"Q1.setting.LO": "&Q1.setting.LO"},
    ],
)
def test_reference_cycles_are_detected_once(reg, capsys, links):
    for path, link in links.items():
        reg.update(path, link)
    capsys.readouterr()
    result = reg.query("Q1.setting.LO")
    warnings = [l for l in capsys.readouterr().out.splitlines() if "circular reference detected: " in l]
    assert len(warnings) == 1
    assert "circular reference detected: " in str(result)
    reg.snapshot("dict")  # ends too


def test_query_kinds(reg):
    node = reg.nodes["Q1"]
    assert reg.query("Q1") == {"setting": {"LO": 6}}
    assert reg.query("Q1", qtype="object") is node and isinstance(node, ZentoNode)
    assert reg.query("Q1", qtype="list") == "Failed to query Q1: qtype can only be either 'dict' or 'object'"
    assert reg.query("Q0.setting.LO*2") == 10


@pytest.mark.parametrize(
    "path, message",
    [
        ("Q9.a", "Failed to query Q9.a: \"'Q9' not found!\""),
        ("Q1.nope", "Failed to query Q1.nope: Q1.nope not found!"),
        ("Q0.__class__.__init__",
         'Failed to query Q0.__class__.__init__: Q0.__class__ is outside the registry: names beginning with "_" are private'),
    ],
)
def test_query_failures_are_logged(reg, path, message):
    assert reg.query(path) == message


def test_query_refuses_code(reg):
    message = reg.query("__import__('os').system('echo pwned')")
    assert message.startswith("Failed to query __import__('os').system('echo pwned'): invalid syntax")
    with pytest.raises(NameError):
        reg.query("Q0.setting.LO*open")


def test_wildcards(reg):
    assert reg.query("*.setting.LO") == {"Q0.setting.LO": 5, "Q1.setting.LO": 6}
    assert reg.query("*.setting.LO", flatten=False) == {"Q0": {"setting": {"LO": 5}}, "Q1": {"setting": {"LO": 6}}}
    assert reg.query("Q0.setting.*") == {"Q0.setting.LO": 5, "Q0.setting.IF": 1}
    assert reg.query("Q*.setting") == {"Q0.setting": {"LO": 5, "IF": 1}, "Q1.setting": {"LO": 6}}
    assert reg.query("*.nothing") == {}
    assert reg.query("Q0.setting.LO*2") == 10  # arithmetic, not a wildcard


def test_wildcards_skip_task_and_value_nodes(reg, capsys):
    reg.create("@task", {"setting": {"LO": 1}})
    reg.create("plain", 3)
    assert reg.query("*.setting.LO") == {"Q0.setting.LO": 5, "Q1.setting.LO": 6}


def test_update_and_delete(reg):
    assert reg.update("Q1.setting.IF", 2) == "IF was not found in Q1.setting and will be added!"
    assert reg.query("Q1.setting.IF") == 2
    assert reg.update("Q9.a", 1) == "Failed to update Q9.a: \"'Q9' not found!\""
    assert reg.delete("Q1.setting.IF") == "Q1.setting.IF deleted!"
    assert reg.delete("Q1.setting.IF") == "Failed to delete Q1.setting.IF: Q1.setting.IF not found!"
    assert reg.delete("Q1") == "Failed to delete Q1: delete is not allowed for root node!"
    assert reg.update("Q1.__class__", int).startswith("Failed to update Q1.__class__:")
    assert type(reg.nodes["Q1"]) is ZentoNode


def test_update_follows_variables_except_for_aliases(reg):
    reg.declare([r"gate\.Measure\.Q\d+"])
    reg.update("gate.Measure.Q1", "@Q5")
    reg.update("gate.Measure.Q1.params.frequency", 6.0)
    assert reg.nodes["gate"].Measure.Q5.params.frequency == 6.0
    assert reg.history()["update"]["gate.Measure.Q5.params.frequency"] == 6.0
    reg.update("gate.Measure.Q1", "@Q7")
    assert reg.getlink("gate.Measure.Q1") == "@Q7"


def test_links_must_be_links(reg):
    assert reg.setlink("Q1.x", "Q5") == 'link(string) must start with "@" or "&"'
    assert "Q1.x" not in reg.history()["update"]
    assert reg.getlink("Q1.setting.LO") == "Q1.setting.LO: not a link!"
    assert reg.getlink("Q9.a") == "Q9.a: not a link!"
    with pytest.raises(TypeError, match="Argument 'regex'"):
        reg.declare("Q1")


def parse_all(patterns_and_paths):
    """What parse gives for each (variables, path), in a child: a stall fails the test."""
    reg = ZentoRegistry(registry={"Q0": {"setting": {"LO": 5}}})
    parsed = []
    for patterns, path in patterns_and_paths:
        reg.declare(patterns)
        parsed.append(reg.parse(path))
    return parsed


def test_every_declared_variable_matches_in_linear_time(in_child):
    # each of these takes a backtracking matcher longer than the age of the universe on its path
    cases = [(["(a?){27}a{27}"], "a" * 27 + "!"), (["(.*)*x"], "a" * 4000),
             (["(a+)+$"], "a" * 4000 + "!"), (["(a|aa)*c"], "a" * 4000), ([r"(\w+\s?)*$"], "ab " * 1300 + "!")]
    assert in_child(parse_all, cases, timeout=30) == [path for _, path in cases]


@pytest.mark.parametrize("pattern, why", [
    (r"(Q\d)\1", r"a back-reference \(\\1\)"),
    ("(?=Q)Q1", "a look-ahead or look-behind"),
    ("(?>Q+)1", "an atomic group"),
    (r"\bQ1", "a word boundary over Unicode letters"),
    ("Q{1001}", "RE2 cannot take it"),
])
def test_a_variable_re2_cannot_match_is_refused_and_the_old_ones_stay(reg, pattern, why):
    variables = [r"gate\.Measure\.Q\d+"]
    reg.declare(variables)
    with pytest.raises(ValueError, match=f"the variable .* is refused: {why}"):
        reg.declare([r"Q\d+", pattern])
    assert reg.variable is variables


def test_invalid_variables_are_skipped_and_non_texts_refused(reg):
    reg.declare(["[", "(?a)Q1"])                      # "[" is no pattern at all: skipped
    reg.remove("Q1")
    reg.create("Q1", "&Q0.setting.LO")
    assert reg.parse("Q1.setting") == "&Q0.setting.LO"
    assert reg.parse("Q1\n.setting") == "Q1\n.setting"  # a line break has no place in a path
    with pytest.raises(TypeError, match="a variable must be a regular expression's text, got int"):
        reg.declare(["Q1", 5])
    reg.variable.append(r"(a)\1")                       # slipped past declare: skipped when matching
    assert reg.parse("aa.x") == "aa.x"
    reg.variable.insert(0, 7)                           # as before, a non-text stops the matching
    assert reg.parse("Q1.setting") == "Q1.setting"


