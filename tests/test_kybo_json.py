import json
import math
import random
import threading

import numpy as np
import pytest

import kybo


def assert_same(got, want):
    """Equal value and kind, arrays compared by dtype, shape and values; tuples come back as lists."""
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray)
        assert (got.dtype, got.shape) == (want.dtype, want.shape)
        assert np.array_equal(got, want, equal_nan=want.dtype.kind in "fc")
    elif isinstance(want, dict):
        assert type(got) is dict and list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert type(got) is list and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, float):
        assert type(got) is float and repr(got) == repr(want)  # -0.0 and NaN included
    else:
        assert type(got) is type(want) and got == want


ARRAYS = {
    "bool": np.array([True, False, True]),
    "int8": np.array([-128, 0, 127], dtype=np.int8),
    "uint16": np.arange(6, dtype=np.uint16).reshape(2, 3),
    "int64": np.array([-2**63, 2**63 - 1]),
    "uint64": np.array([0, 2**64 - 1], dtype=np.uint64),
    "float16": np.array([0.1, 65504, -np.inf], dtype=np.float16),
    "float32": np.array([[0.1, 1e-45], [3.4e38, np.nan]], dtype=np.float32),
    "float64": np.array([0.1, 5e-324, np.nan, np.inf, -np.inf, -0.0]),
    "complex64": np.array([1 + 2j, np.nan - 1j], dtype=np.complex64),
    "complex128": np.array([[0.1 - 0.2j]]),
    "big-endian": np.array([1, -2, 3], dtype=">i4"),
    "0-d": np.array(2.5),
    "empty": np.zeros((0, 3)),
    "fortran": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "strided": np.arange(20)[::3],
}

SAMPLE = {
    "": None,
    "nodes": {"Q0": {"setting": {"LO": 4.2e9, "POW": -10, "on": True, "TRIG": "ÿ✓ 𝄞"},
                     "waveform": ARRAYS["float64"]}},
    "texts": ["", "quote \" back \\ slash", "\x00\x01\x1f\n\t\r\b\f", "\u2028", "é"],
    "numbers": [0, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**70, -(10**40), 0.1, -0.0, 1e16, 1e-7,
                1.7976931348623157e308, 5e-324, 123456789012345680.0, math.nan, math.inf, -math.inf],
    "tuple": (1, ("a", []), {}),
    "arrays": list(ARRAYS.values()),
    "deep": [[[[{"x": [[]]}]]]],
}


@pytest.mark.parametrize("indent", [None, 4])
def test_round_trip_of_nested_values(indent):
    assert_same(kybo.loads(kybo.dumps(SAMPLE, indent=indent)), SAMPLE)


@pytest.mark.parametrize("name", ARRAYS)
def test_arrays_round_trip_exactly(name):
    assert_same(kybo.loads(kybo.dumps({"a": ARRAYS[name]})), {"a": ARRAYS[name]})


def test_numpy_scalars_are_written_as_numbers():
    got = kybo.loads(kybo.dumps([np.float32(0.5), np.int64(-3), np.uint8(7), np.bool_(True), np.float64(0.1)]))
    assert_same(got, [0.5, -3, 7, True, 0.1])


PLAIN = [
    {"a": [1, 2.5, "x"], "b": {}, "c": [], "d": {"e": None, "f": [True, False, {"g": -0.5}]}},
    [0.0001, 1e-05, 1.5e-07, 1e15, 1e16, 123456789012345680.0, 5e-324, -0.0, 0.1 + 0.2, 1e22,
     math.nan, -math.inf, 2**64, -(2**63)],
    [[], {}, [[1]], "é ✓"],
    "text",
    3,
]


@pytest.mark.parametrize("indent", [None, 4])
@pytest.mark.parametrize("value", PLAIN)
def test_layout_matches_the_json_module(value, indent):
    assert kybo.dumps(value, indent=indent) == json.dumps(value, indent=indent, ensure_ascii=False)


def test_numbers_of_every_length_and_layout_match_the_json_module():
    r = random.Random(5)
    ints = [s * (10**k + o) for k in range(20) for o in (-1, 0, 7) for s in (1, -1)]
    reals = [float(f"{r.randrange(10 ** (n - 1), 10**n)}e{e}") for n in range(1, 18) for e in range(-25, 25)]
    reals += [r.random() * 10.0**e for e in range(-320, 308)]
    assert kybo.dumps(ints + reals) == json.dumps(ints + reals)
    for array in (np.array([i for i in ints if -2**63 <= i < 2**63]),
                  np.array([i for i in ints if 0 <= i < 2**64], dtype=np.uint64), np.array(reals)):
        assert kybo.dumps(array).endswith('"data": ' + json.dumps(array.tolist()) + "}}")


@pytest.mark.parametrize("text", ["x" * 300_000, "é" * 300_000])
def test_text_outgrowing_the_last_one_is_written_whole(text):
    kybo.dumps(0)  # a small last text: the next one starts small and grows
    value = [text, {"k": text}, 1.5]
    assert kybo.dumps(value) == json.dumps(value, ensure_ascii=False)


def test_array_layout_keeps_shape_and_data_on_one_line():
    text = kybo.dumps({"w": np.arange(3, dtype=np.int32).reshape(1, 3)}, indent=4)
    assert text == (
        '{\n    "w": {\n        "__ndarray__": {\n            "dtype": "<i4",\n'
        '            "shape": [1, 3],\n            "data": [0, 1, 2]\n        }\n    }\n}')
    assert json.loads(text)["w"]["__ndarray__"]["data"] == [0, 1, 2]  # strict JSON for others


@pytest.mark.parametrize("lookalike", [
    {"__ndarray__": {"dtype": "<f8", "shape": [1], "data": [1.0]}},
    {"__ndarray__": 5},
    {"__literal__": {"__ndarray__": {"dtype": "<f8", "shape": [1], "data": [1.0]}}},
    {"__literal__": "x"},
    {"__ndarray__": {}, "other": 1},
    [{"__literal__": {"__literal__": {}}}],
])
def test_dicts_that_look_like_arrays_stay_dicts(lookalike):
    for indent in (None, 4):
        assert_same(kybo.loads(kybo.dumps(lookalike, indent=indent)), lookalike)


def test_reads_bytes_and_what_the_json_module_allows_beyond_strict_json():
    assert kybo.loads(b'{"a": [1, "\xc3\xa9"]}') == {"a": [1, "é"]}
    assert kybo.loads(bytearray(b"[2]")) == [2]
    got = kybo.loads('[NaN, Infinity, -Infinity, 1e999, 123456789012345678901234567890, "\\ud800"]')
    assert math.isnan(got[0]) and got[1:4] == [math.inf, -math.inf, math.inf]
    assert got[4:] == [123456789012345678901234567890, "\ud800"]
    assert kybo.loads('{"\\ud800": 1, "a\\udfff": [2]}') == {"\ud800": 1, "a\udfff": [2]}
    # the same fall-back still turns written arrays into arrays
    assert_same(kybo.loads('[NaN, {"__ndarray__": {"dtype": "<f8", "shape": [2], "data": [NaN, "Infinity"]}}]'),
                [math.nan, np.array([np.nan, np.inf])])


@pytest.mark.parametrize("text, where", [
    ("", "char 0"),
    ("{", "char 1"),
    ('{"a" 1}', "char 5"),
    ("[1,]", "char 3"),
    ("[tru]", "char 1"),
    ('"a\x01"', "char 2"),
    ("[1] 2", "char 4"),
    (b'["\xff"]', "position 2"),
])
def test_bad_text_raises_value_error_with_position(text, where):
    with pytest.raises(ValueError, match=where):
        kybo.loads(text)


@pytest.mark.parametrize("text", ["[" * 100_000, '{"a":' * 100_000, "[" * 1030 + "]" * 1030])
def test_hostile_nesting_is_refused_cleanly(text):
    with pytest.raises(ValueError, match="nested too deeply"):
        kybo.loads(text)


def test_nesting_within_the_limit_reads_and_writes():
    text = "[" * 900 + "]" * 900
    assert kybo.dumps(kybo.loads(text)) == text


@pytest.mark.parametrize("payload, message", [
    ({"dtype": "<f8", "shape": [3], "data": [1.0]}, "shape needs 3 values, data holds 1"),
    ({"dtype": "O", "shape": [1], "data": [1]}, "unsupported dtype object"),
    ({"dtype": "nonsense", "shape": [1], "data": [1]}, "unknown dtype 'nonsense'"),
    ({"dtype": "<i4", "shape": [-1], "data": []}, "negative extent"),
    ({"dtype": "<i4", "shape": [2**62, 2**62], "data": []}, "shape too large"),
    ({"dtype": "<i4", "shape": [1.5], "data": [1]}, "shape must hold whole numbers"),
    ({"dtype": "<i4", "shape": [2], "data": [1, "x"]}, "value 1 does not fit"),
    ({"dtype": "<u8", "shape": [1], "data": [-1]}, "value 0 does not fit"),
    ({"dtype": "|i1", "shape": [2], "data": [127, 1000]}, "value 1 does not fit"),   # no wrapping
    ({"dtype": "|i1", "shape": [1], "data": [-129]}, "value 0 does not fit"),
    ({"dtype": "<u2", "shape": [1], "data": [65536]}, "value 0 does not fit"),
    ({"dtype": "<i8", "shape": [1], "data": [2**63]}, "value 0 does not fit"),
    ({"dtype": "<f2", "shape": [1], "data": [65520.0]}, "value 0 does not fit"),   # no infinity
    ({"dtype": "<f4", "shape": [1], "data": [3.5e38]}, "value 0 does not fit"),
    ({"dtype": "<c8", "shape": [1], "data": [0.0, -1e39]}, "value 1 does not fit"),
    ({"dtype": "<i4", "shape": [1], "data": ["\ud800"]}, "value 0 does not fit"),
    ({"dtype": "<f8", "data": [1.0]}, "expected an object with dtype"),
])
@pytest.mark.parametrize("extra", ["", ", NaN"])  # the fast reader and the fall-back
def test_broken_arrays_raise_value_error(payload, message, extra):
    text = "[" + json.dumps({"__ndarray__": payload}) + extra + "]"
    with pytest.raises(ValueError, match="Invalid array in JSON: " + message):
        kybo.loads(text)


circular = []
circular.append(circular)


@pytest.mark.parametrize("value, kind, message", [
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    ([b"raw"], TypeError, "Object of type bytes is not JSON serializable"),
    ({"a": object()}, TypeError, "Object of type object is not JSON serializable"),
    ({1: "a"}, TypeError, "Dictionary keys must be str, not int"),
    (np.array(["a"], dtype=object), TypeError, "dtype object cannot be written"),
    (np.array(["text"]), TypeError, "dtype <U4 cannot be written"),
    (circular, ValueError, "circular reference"),
    ("\ud800", ValueError, "lone surrogate"),
])
def test_unwritable_values(value, kind, message):
    with pytest.raises(kind, match=message):
        kybo.dumps(value)


def test_argument_errors():
    with pytest.raises(TypeError, match="must be str, bytes or bytearray, not int"):
        kybo.loads(5)
    with pytest.raises(TypeError, match="Argument 'indent' has incorrect type"):
        kybo.dumps([], indent="4")


def test_threads_share_the_reader_safely():
    doc = {f"k{i}": [i, str(i), {"v": float(i)}, np.arange(i)] for i in range(200)}
    text = kybo.dumps(doc, indent=4)
    failures = []

    def work():
        for _ in range(20):
            try:
                assert_same(kybo.loads(text), doc)
                assert kybo.dumps(doc, indent=4) == text
            except AssertionError as e:  # pragma: no cover - reported below
                failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_damaged_text_reads_or_raises_value_error():
    text = kybo.dumps(SAMPLE, indent=4).encode()
    rng = random.Random(1)
    alphabet = b'{}[]",:0123456789-+.eE truflsnNI\\\x00\xff\xc3'
    for _ in range(3000):
        damaged = bytearray(text)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(damaged))
            roll = rng.random()
            if roll < 0.4:
                damaged[at] = rng.choice(alphabet)
            elif roll < 0.7:
                del damaged[at:at + rng.randint(1, 8)]
            else:
                damaged.insert(at, rng.choice(alphabet))
        try:
            kybo.loads(bytes(damaged))
        except ValueError:
            pass
