"""A task's updates are written all or none: the first the registry refuses puts back what was
written before it."""
from orvane.bases.paramtree import ZentoRegistry

from zento.server.registry_changes import write_all, kind_of


def test_a_refused_update_puts_back_those_written_before_it():
    registry = ZentoRegistry(registry={"Q0": {"setting": {"pi_amp": 0.46}}})
    registry.limits(value=1000)
    refused = write_all(registry, {"Q0.setting.pi_amp": 0.5, "Q0.setting.new": 1.0, "Q0.setting.wave": "x" * 2000})
    assert refused.startswith("Failed to update Q0.setting.wave: the value takes 200")
    assert registry.query("Q0.setting") == {"pi_amp": 0.46}
    assert write_all(registry, {"Q0.setting.pi_amp": 0.5}) == "" and registry.query("Q0.setting.pi_amp") == 0.5


def test_kinds_as_a_client_sees_them():
    import numpy as np

    assert [kind_of(v) for v in (1, 2.5, np.float32(1), True, "a", [1], (1,), np.zeros(2), {"a": 1}, None, b"x")] == [
        "number", "number", "number", "boolean", "text", "list", "list", "array", "node", "null", "bytes"]
