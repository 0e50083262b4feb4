"""PySelvex.get_experiment: a loaded feature's configuration as nested dicts, with
exact key order and exact Python types (10 == 10.0 and 1 == True hide faults)."""

import pytest

from conftest import ALL_STAGES
from pyselvex import init

U64_MAX = 2**64 - 1


def record(fid, name, kind="range_variant", **extra):
    base = {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "o", "type": kind,
            "experiment": {"experiment_version": 1}}
    base.update(extra)
    return base


def inner(bucket_val="user_id", variants=(), **extra):
    return {"experiment_version": 1, "bucket_val": bucket_val,
            "variants": [{"name": n, "range_start": s, "range_end": e} for n, s, e in variants],
            **extra}


BOUNDS = [(0, 0.1), (0.1, 0.25), (0.25, 0.333), (0.333, 0.5), (0.5, 0.667), (0.667, 1)]
# Single-precision fractions: stored thousandths / 1000 in float, widened to double.
WRITTEN = {0: 0.0, 0.1: 0.10000000149011612, 0.25: 0.25, 0.333: 0.3330000042915344, 0.5: 0.5,
           0.667: 0.6669999957084656, 1: 1.0}

CONFIG = {
    "$override_groups": {"value": {
        "grp": {"name": "not the id", "values": ["u1", "u2"], "field": "user_id"},
        # Found for every value that is not a string.
        "": {"name": "empty id", "values": [7, 8], "field": "build_number"},
    }},
    "dc_three": record(1, "dc_three", "dynamic_config", value=3),
    "dc_null_int": record(2, "dc_null_int", "dynamic_config", value=None, value_type="Integer"),
    "dc_absent": record(3, "dc_absent", "dynamic_config"),
    "dc_text": record(4, "dc_text", "dynamic_config", value_type="Text"),
    "dc_map": record(5, "dc_map", "dynamic_config", value={"b": 1, "a": [2.5, None, U64_MAX]},
                     emit_event=True,  # a dynamic configuration shows False whatever it says
                     experiment=inner(targeting={"EQ": {"field": "user_id", "value": "x"}})),
    "exp_plain": record(6, "exp_plain", experiment=inner(variants=[("on", 0, 1)])),
    "exp_empty_overrides": record(7, "exp_empty_overrides", experiment=inner(overrides=[])),
    "exp_full": record(
        20, "exp_full", owner="carol", emit_event=True, start_ts=U64_MAX, stop_ts=5,
        parent_hg_name="hg1", parent_meg_name="meg",
        experiment={
            "experiment_version": 4, "shuffle_version": 4294967295, "bucket_val": "plan",
            "variants": [{"name": f"v{i}", "range_start": s, "range_end": e}
                         for i, (s, e) in enumerate(BOUNDS)],
            "targeting": {"ALL": [{"GT": {"field": "build_number", "value": 10}},
                                  {"EQ": {"field": "user_id", "value": "grp"}},
                                  {"NOT": {"LE": {"field": "build_number", "value": 2.5}}}]},
            "overrides": [
                {"treatment": {"EQ": {"field": "user_id", "value": "grp"}},
                 "control": {"NE": {"field": "user_id", "value": "grp"}}},
                {"$none": {"ANY": [{"EQ": {"field": "user_id", "value": 7}},
                                   {"EQ": {"field": "build_number", "values": ["grp", 3, "x"]}},
                                   {"NE": {"field": "country_code", "value": "grp"}},
                                   {"GE": {"field": "app_name", "value": -1}},
                                   {"LT": {"field": "locale", "value": 0.5}}]}},
            ]}),
    "hg1": record(30, "holdout_one", enabled=False, owner="ops", parent_hg_name="hg2",
                  experiment=inner(variants=[("held", 0, 0.5)],
                                   overrides=[{"in": {"EQ": {"field": "user_id", "value": "grp"}}}])),
    # A dynamic_config record becomes an experiment when it is a parent.
    "hg2": record(31, "holdout_two", "dynamic_config",
                  experiment=inner(variants=[("held", 0, 0.25)])),
    "meg": record(32, "meg", experiment=inner(bucket_val="device_id", variants=[("m", 0, 1)])),
}


@pytest.fixture(scope="module")
def ps(write_file):
    loaded = init(ALL_STAGES, write_file(CONFIG))
    assert loaded.err() is None
    return loaded


def assert_exact(actual, expected, where="val"):
    """Equal values of identical types, and dict keys in the same order, at every depth."""
    assert type(actual) is type(expected), f"{where}: {actual!r} is not {expected!r}"
    if isinstance(expected, dict):
        assert list(actual) == list(expected), f"{where}: keys {list(actual)}"
        for key in expected:
            assert_exact(actual[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, list):
        assert len(actual) == len(expected), f"{where}: {actual!r}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_exact(a, e, f"{where}[{i}]")
    else:
        assert actual == expected, f"{where}: {actual!r} != {expected!r}"


def metadata(fid, name, enabled=True, version=1, owner="o"):
    return {"id": fid, "name": name, "enabled": enabled, "version": version, "owner": owner}


def top(fid, name, kind, version=1, owner="o", enabled=True, **rest):
    base = {"id": fid, "name": name, "enabled": enabled, "type": kind, "version": version,
            "owner": owner, "emit_event": False, "value": None, "value_type": None,
            "targeting": None, "overrides": None, "variant_set": None}
    base.update(rest)
    return base


def variant_set(bucket_val, variants, holdout=None, mutex_group=None, start_ts=0, stop_ts=0,
                shuffle_version=0):
    return {"start_ts": start_ts, "stop_ts": stop_ts, "shuffle_version": shuffle_version,
            "bucket_val": bucket_val,
            "variants": [{"name": n, "range_start": s, "range_end": e} for n, s, e in variants],
            "holdout": holdout, "mutex_group": mutex_group}


def range_variant_parent(meta, vs, emit_event=False, targeting=None, overrides=None):
    return {"RangeVariant": {"metadata": meta, "emit_event": emit_event, "variant_set": vs,
                             "enabled": meta["enabled"], "targeting": targeting,
                             "overrides": overrides}}


def eq(field, value):
    return {"EQ": {"field": field, "value": value}}


@pytest.mark.parametrize("name, expected", [
    ("dc_three", top(1, "dc_three", "dynamic_config", value=3, value_type="Integer")),
    ("dc_null_int", top(2, "dc_null_int", "dynamic_config", value=0, value_type="Integer")),
    ("dc_absent", top(3, "dc_absent", "dynamic_config", value=None, value_type="Null")),
    ("dc_text", top(4, "dc_text", "dynamic_config", value="", value_type="String")),
    ("dc_map", top(5, "dc_map", "dynamic_config", value={"a": [2.5, None, U64_MAX], "b": 1},
                   value_type="Map")),
    ("exp_plain", top(6, "exp_plain", "range_variant",
                      variant_set=variant_set("user_id", [("on", 0.0, 1.0)]))),
    ("exp_empty_overrides", top(7, "exp_empty_overrides", "range_variant", overrides=[],
                                variant_set=variant_set("user_id", []))),
])
def test_small_features(ps, name, expected):
    res = ps.get_experiment(name)
    assert res.err() is None
    assert_exact(res.val(), expected)


def test_experiment_with_parents_groups_and_every_node_kind(ps):
    hg2 = range_variant_parent(metadata(31, "holdout_two"),
                               variant_set("user_id", [("held", 0.0, 0.25)]))
    hg1 = range_variant_parent(
        metadata(30, "holdout_one", enabled=False, owner="ops"),
        variant_set("user_id", [("held", 0.0, 0.5)], holdout=hg2),
        overrides=[{"in": {"EQ": {"field": "user_id", "values": ["u1", "u2"]}}}])
    meg = range_variant_parent(metadata(32, "meg"), variant_set("device_id", [("m", 0.0, 1.0)]))
    expected = top(
        20, "exp_full", "range_variant", owner="carol", emit_event=True,
        # The feature's own targeting is shown as configured: "grp" stays a value.
        targeting={"ALL": [{"GT": {"field": "build_number", "value": 10.0}},
                           eq("user_id", "grp"),
                           {"NOT": {"LE": {"field": "build_number", "value": 2.5}}}]},
        overrides=[
            {"control": {"ALL": [{"NE": {"field": "user_id", "value": "u1"}},
                                 {"NE": {"field": "user_id", "value": "u2"}}]},
             "treatment": {"EQ": {"field": "user_id", "values": ["u1", "u2"]}}},
            {"$none": {"ANY": [
                eq("user_id", 7),  # group "" is of another field: not expanded
                {"EQ": {"field": "build_number", "values": ["u1", "u2", 7, 8, "x"]}},
                {"NE": {"field": "country_code", "value": "grp"}},
                {"GE": {"field": "app_name", "value": -1.0}},
                {"LT": {"field": "locale", "value": 0.5}}]}},
        ],
        variant_set=variant_set(
            "plan", [(f"v{i}", WRITTEN[s], WRITTEN[e]) for i, (s, e) in enumerate(BOUNDS)],
            holdout=hg1, mutex_group=meg, start_ts=U64_MAX, stop_ts=5,
            shuffle_version=4294967295),
        version=4)  # the inner "experiment_version", not the record's "version" text
    res = ps.get_experiment("exp_full")
    assert res.err() is None
    actual = res.val()
    # Inside one override rule the key order is the loaded rule's, not fixed by the format.
    actual["overrides"] = [dict(sorted(rule.items())) for rule in actual["overrides"]]
    expected["overrides"] = [dict(sorted(rule.items())) for rule in expected["overrides"]]
    assert_exact(actual, expected)


def test_each_call_writes_a_new_dict(ps):
    first, second = ps.get_experiment("exp_full"), ps.get_experiment("exp_full")
    assert first.val() == second.val() and first.val() is not second.val()
    assert first.val()["variant_set"] is not second.val()["variant_set"]
