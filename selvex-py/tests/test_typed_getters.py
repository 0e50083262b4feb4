"""The typed getters get_bool, get_int, get_float, get_string and get_map, run
from one table against both interfaces: Selvex returns the value or raises,
PySelvex returns a result whose val(), err() and inspect() tell the same."""

from typing import NamedTuple

import pytest

from conftest import USER, address, raises_exactly, same
from pyselvex import FeatureNotFoundException, SelvexException, ValueTypeMismatchException
from records import DYNAMIC_VALUES

MISMATCH = "Dynamic Configuration Feature type mismatch"
NUMBER_FORM = "Number deserialization failed"
MISSING_DEVICE = 'Missing field "device_id" in context for bucket_val = device_id'


class Fails(NamedTuple):
    """A failing call: what Selvex raises (its exact type and message) and the
    text PySelvex's result gives in err()."""
    raises: type
    message: str
    err: str


def mismatch(name, kind):
    return Fails(ValueTypeMismatchException, f'Feature "{name}" not of {kind} type.', MISMATCH)


def not_found(name):
    # Selvex words a missing feature with a final period; PySelvex keeps the engine's text.
    return Fails(FeatureNotFoundException, f'Feature "{name}" not found.', f'Feature "{name}" not found')


NUMBER = Fails(SelvexException, NUMBER_FORM, NUMBER_FORM)
NO_DEVICE = Fails(SelvexException, MISSING_DEVICE, MISSING_DEVICE)

# What a PySelvex result holds after an error.
DEFAULTS = {"get_bool": False, "get_int": 0, "get_float": 0.0, "get_string": "", "get_map": {}}

# Stands in an inspect() text for the address of the dict that val() hands out.
VAL_ADDRESS = "Py(<val()>)"


def generic(err, val):
    return f'err: Some(GenericError("{err}")), val: {val}'


# (getter, feature, the value both interfaces give or how the call fails,
#  PySelvex's inspect() text). The values are those of records.DYNAMIC_VALUES.
CASES = [
    ("get_int", "dc_int", -42, "err: None, val: -42"),
    ("get_int", "dc_max", 2**63 - 1, "err: None, val: 9223372036854775807"),
    ("get_int", "dc_min", -2**63, "err: None, val: -9223372036854775808"),
    ("get_int", "dc_three", 3, "err: None, val: 3"),
    # A number that is no integer in range fails, whatever it equals.
    ("get_int", "dc_big", NUMBER, generic(NUMBER_FORM, "0")),
    ("get_int", "dc_two", NUMBER, generic(NUMBER_FORM, "0")),
    ("get_int", "dc_negzero", NUMBER, generic(NUMBER_FORM, "0")),
    ("get_int", "dc_tiny", NUMBER, generic(NUMBER_FORM, "0")),
    ("get_int", "dc_str", mismatch("dc_str", "integer"), generic(MISMATCH, "0")),
    ("get_int", "dc_intstr", mismatch("dc_intstr", "integer"), generic(MISMATCH, "0")),
    ("get_int", "dc_bool", mismatch("dc_bool", "integer"), generic(MISMATCH, "0")),
    ("get_int", "nope", not_found("nope"), generic('Feature \\"nope\\" not found', "0")),
    ("get_float", "dc_three", 3.0, "err: None, val: 3.0"),
    ("get_float", "dc_u64max", 1.8446744073709552e19, "err: None, val: 1.8446744073709552e19"),
    ("get_float", "dc_two", 2.0, "err: None, val: 2.0"),
    ("get_float", "dc_tiny", 1e-05, "err: None, val: 1e-5"),
    ("get_float", "dc_e16", 1e16, "err: None, val: 1e16"),
    ("get_float", "dc_str", mismatch("dc_str", "float"), generic(MISMATCH, "0.0")),
    ("get_bool", "dc_bool", True, "err: None, val: true"),
    ("get_bool", "dc_null", mismatch("dc_null", "boolean"), generic(MISMATCH, "false")),
    ("get_bool", "dc_int", mismatch("dc_int", "boolean"), generic(MISMATCH, "false")),
    ("get_bool", "dc_truestr", mismatch("dc_truestr", "boolean"), generic(MISMATCH, "false")),
    # An experiment decides no value (null).
    ("get_bool", "exp_user", mismatch("exp_user", "boolean"), generic(MISMATCH, "false")),
    # The experiment's decision fails before its value's kind is looked at.
    ("get_bool", "exp_device", NO_DEVICE,
     'err: Some(GenericError("Missing field \\"device_id\\" in context for bucket_val = '
     'device_id")), val: false'),
    ("get_string", "dc_str", DYNAMIC_VALUES["dc_str"], "err: None, val: \"a\\\"b\\n'é\""),
    ("get_string", "dc_int", mismatch("dc_int", "string"), generic(MISMATCH, '""')),
    ("get_string", 'no"pé', not_found('no"pé'), generic('Feature \\"no\\"pé\\" not found', '""')),
    ("get_map", "dc_str", mismatch("dc_str", "map"), generic(MISMATCH, VAL_ADDRESS)),
]


def case_id(case):
    return f"{case[0]}-{case[1]}"


@pytest.mark.parametrize("getter, name, expected, inspect", CASES, ids=map(case_id, CASES))
def test_selvex_returns_the_value_or_raises(selvex, getter, name, expected, inspect):
    call = lambda: getattr(selvex, getter)(name, USER)
    if isinstance(expected, Fails):
        raises_exactly(expected.raises, expected.message, call)
    else:
        assert same(call(), expected)


@pytest.mark.parametrize("getter, name, expected, inspect", CASES, ids=map(case_id, CASES))
def test_pyselvex_result_holds_the_value_or_the_error(ps, getter, name, expected, inspect):
    res = getattr(ps, getter)(name, USER)
    if isinstance(expected, Fails):
        assert same(res.val(), DEFAULTS[getter])
        assert res.err() == expected.err
    else:
        assert same(res.val(), expected)
        assert res.err() is None
    assert res.inspect() == inspect.replace(VAL_ADDRESS, address(res.val()))


@pytest.mark.parametrize("getter, inspect", [
    ("get_bool", "err: Some(SelvexNotFound), val: false"),
    ("get_int", "err: Some(SelvexNotFound), val: 0"),
    ("get_float", "err: Some(SelvexNotFound), val: 0.0"),
    ("get_string", 'err: Some(SelvexNotFound), val: ""'),
    ("get_map", f"err: Some(SelvexNotFound), val: {VAL_ADDRESS}"),
])
def test_without_an_engine_every_result_holds_the_default(no_engine, getter, inspect):
    res = getattr(no_engine, getter)("x", USER)
    assert same(res.val(), DEFAULTS[getter])
    assert res.err() == "Selvex not found."
    assert res.inspect() == inspect.replace(VAL_ADDRESS, address(res.val()))


def test_get_map_selvex_makes_every_number_a_float_pyselvex_keeps_ints(selvex, ps):
    m = selvex.get_map("dc_map", USER)
    assert m == {"a": [2.5, None, {"c": 3.0, "d": -4.0}], "b": 1.0}
    assert list(m) == ["a", "b"]
    assert type(m["b"]) is float and type(m["a"][2]["c"]) is float and type(m["a"][2]["d"]) is float
    assert selvex.get_map("dc_map", USER) is not m  # a new dict per call

    # Selvex's own decision keeps the integers, as PySelvex's result does.
    v = selvex.choose("dc_map", USER).value
    res = ps.get_map("dc_map", USER)
    assert res.err() is None
    for kept in (v, res.val()):
        assert kept == {"a": [2.5, None, {"c": 3, "d": -4}], "b": 1}
        assert list(kept) == ["a", "b"]
        assert type(kept["b"]) is int and type(kept["a"][2]["c"]) is int
        assert type(kept["a"][2]["d"]) is int and type(kept["a"][0]) is float
