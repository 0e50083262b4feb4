"""The raising interface: Selvex(path) and its methods, with their exact
exception types and messages."""

import errno
import pathlib

import pytest

from conftest import FULL, USER, os_error, raises_exactly
from pyselvex import (FeatureNotFoundException, PartialLoadException, Selvex, SelvexException,
                      SelvexInitException, make_ctx)
from records import DYNAMIC_VALUES, EXPERIMENTS, bad_record, experiment

# `selvex` (conftest.py) runs over records.SHARED_CONFIG.


# ---- construction -------------------------------------------------------------------------

def test_constructor_takes_a_str_path_only(write_file):
    path = write_file({})
    assert isinstance(Selvex(path=path), Selvex)
    for bad in (pathlib.Path(path), path.encode(), None):
        with pytest.raises(TypeError):
            Selvex(bad)
    with pytest.raises(TypeError):
        Selvex()
    with pytest.raises(TypeError):
        type("Sub", (Selvex,), {})


def test_load_failures_raise_selvex_init_exception(tmp_path, write_file):
    missing = str(tmp_path / "missing.json")
    raises_exactly(SelvexInitException,
                   "Selvex initialization failed: Std io error: " + os_error(errno.ENOENT),
                   lambda: Selvex(missing))
    raises_exactly(SelvexInitException,
                   "Selvex initialization failed: Json error: EOF while parsing a value at line 1 column 0",
                   lambda: Selvex(write_file("")))
    raises_exactly(SelvexInitException,
                   "Selvex initialization failed: Json error: invalid type: sequence, expected struct RawConfig",
                   lambda: Selvex(write_file("[]")))


@pytest.mark.parametrize("record, error_text", [
    (bad_record("bad"), "missing field `type`"),
    # An experiment without a bucketing field fails as a member, like any bad record.
    (bad_record("bad", type="range_variant"), "missing bucketing_field for range variant"),
    (bad_record("bad", type="dynamic_config", value=[1, 2]), "value [1,2] are not supported"),
])
def test_partial_load_carries_message_working_selvex_and_errors(write_file, record, error_text):
    path = write_file({"good": experiment(1, "good", "user_id"), "m_bad": record})
    with pytest.raises(SelvexInitException) as info:  # the base class catches it
        Selvex(path)
    assert type(info.value) is PartialLoadException
    message, inner, errors = info.value.args
    assert message == "Partially loaded Selvex: 1 features failed to load"
    assert type(inner) is Selvex
    assert errors == {"m_bad": error_text}
    assert inner.get_feature("good").name == "good"
    assert inner.choose("good", USER).variant_name == "on"
    raises_exactly(FeatureNotFoundException, 'Feature "bad" not found.',
                   lambda: inner.get_feature("bad"))


def test_empty_configuration_loads_and_finds_nothing(write_file):
    s = Selvex(write_file({}))
    assert s.choose_all(USER) == {} and s.all_values(USER) == {}
    for call in (lambda: s.choose("x", USER), lambda: s.get_bool("x", USER),
                 lambda: s.get_feature("x")):
        raises_exactly(FeatureNotFoundException, 'Feature "x" not found.', call)


# ---- choose and its arguments -------------------------------------------------------------

def test_choose_errors(selvex):
    raises_exactly(FeatureNotFoundException, 'Feature "nope" not found.',
                   lambda: selvex.choose("nope", USER))
    raises_exactly(SelvexException, 'Missing field "device_id" in context for bucket_val = device_id',
                   lambda: selvex.choose("exp_device", USER))


def test_argument_type_errors(selvex):
    cases = [
        (lambda: selvex.choose("exp_user", USER, "user_id"),
         "Selvex.choose() takes 2 positional arguments but 3 were given"),
        (lambda: selvex.choose("exp_user", USER, identifier_type="user_id"),
         "Selvex.choose() got an unexpected keyword argument 'identifier_type'"),
        (lambda: selvex.choose(b"exp_user", USER),
         "argument 'feature_name': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: selvex.choose("exp_user", {"user_id": "u1"}),
         "argument 'ctx': 'dict' object cannot be converted to 'PyContext'"),
        (lambda: selvex.choose_all(USER, 5),
         "argument 'identifier_type': 'int' object cannot be converted to 'PyString'"),
        (lambda: selvex.get_int("dc_int"),
         "Selvex.get_int() missing 1 required positional argument: 'ctx'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError):
        Selvex.choose(5, "exp_user", USER)


def test_keyword_arguments_and_str_subclasses(selvex):
    class Name(str):
        pass
    d = selvex.choose(ctx=USER, feature_name=Name("exp_user"))
    assert d.feature_name == "exp_user" and d.variant_name == "on"


# The typed getters are checked in test_typed_getters.py.


# ---- choose_all, all_values, get_feature --------------------------------------------------

@pytest.mark.parametrize("ctx, identifier_type, expected", [
    (USER, None, {"exp_user"}),          # device_id and plan missing: those two fail, left out
    (FULL, None, EXPERIMENTS),
    (FULL, "device_id", {"exp_device"}),
    (USER, "device_id", set()),
    (FULL, "plan", {"exp_plan"}),
    (FULL, "Plan", set()),
    (FULL, "no_such_field", set()),
])
def test_choose_all(selvex, ctx, identifier_type, expected):
    if identifier_type is None:
        assert set(selvex.choose_all(ctx)) == expected
    decisions = selvex.choose_all(ctx, identifier_type=identifier_type)
    assert set(decisions) == expected
    for name, d in decisions.items():
        assert type(d).__name__ == "Decision"
        assert d.feature_name == name and d.variant_name == "on"


def test_all_values_covers_every_dynamic_configuration(selvex):
    values = selvex.all_values(make_ctx({}))
    assert set(values) == set(DYNAMIC_VALUES)
    assert values["dc_int"].value == -42 and values["dc_int"].value_type == "integer"
    assert values["dc_null"].value is None and values["dc_null"].value_type == "null"
    assert type(values["dc_max"].value) is int
    kinds = {"dc_bool": ("boolean", bool), "dc_two": ("float", float), "dc_str": ("string", str),
             "dc_map": ("map", dict), "dc_u64max": ("integer", int)}
    for name, (text, kind) in kinds.items():
        d = values[name]
        assert (d.value_type, type(d.value), d.variant_name, d.event_data) == (text, kind, None, [])
        assert d.value == DYNAMIC_VALUES[name] and d.feature_name == name


def test_get_feature(selvex):
    f = selvex.get_feature("exp_user")
    assert (f.id, f.version, f.name, f.bucket_val, f.start_ts, f.stop_ts, f.owner, f.emit_event) == \
        (1, 7, "exp_user", "user_id", 5, 6, "alice", True)
    assert selvex.get_feature("exp_plan").bucket_val == "plan"
    dc = selvex.get_feature("dc_str")
    assert (dc.id, dc.version, dc.bucket_val, dc.start_ts, dc.stop_ts, dc.owner, dc.emit_event) == \
        (110, 2, "", 0, 0, "bob", False)
    with pytest.raises(TypeError):
        selvex.get_feature(5)


# ---- the demo -----------------------------------------------------------------------------

def test_demo_runs_over_the_example_configuration(demo):
    assert demo.returncode == 0, demo.stderr
    assert demo.stderr == ""
    for line in ("override rule matched", "held out by global_holdout",
                 "raises SelvexException: Number deserialization failed"):
        assert line in demo.stdout
