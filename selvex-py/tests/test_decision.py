"""Decision and Feature objects: every attribute, for each way a decision is
settled, checked against an independent computation of the bucket."""

import gc
import hashlib
import json
import sys

import pytest

from pyselvex import FeatureNotFoundException, Selvex, SelvexException, make_ctx


def bucket(text):
    return int.from_bytes(hashlib.sha1(text.encode()).digest(), "big") % 1000


def experiment(fid, name, variants, emit=True, **extra):
    inner = {"experiment_version": fid + 100, "shuffle_version": 3, "bucket_val": "user_id",
             "variants": [{"name": n, "range_start": s, "range_end": e} for n, s, e in variants]}
    inner.update(extra.pop("inner", {}))
    record = {"id": fid, "name": name, "enabled": True, "version": "x", "owner": f"owner{fid}",
              "type": "range_variant", "emit_event": emit, "start_ts": 10 * fid, "stop_ts": 10 * fid + 1,
              "experiment": inner}
    record.update(extra)
    return record


CONFIG = {
    "$override_groups": {"value": {"grp": {"name": "testers", "values": ["u1", "u2"], "field": "user_id"}}},
    "bucketed": experiment(1, "bucketed", [("a", 0, 0.5), ("b", 0.5, 1)]),
    "overridden": experiment(2, "overridden", [("plain", 0, 1), ("treat", 0, 0)],
                             inner={"overrides": [{"treat": {"EQ": {"field": "user_id", "value": "grp"}}}]}),
    "hold_parent": experiment(3, "hold_parent", [("holdout", 0, 1)]),
    "held": experiment(4, "held", [("x", 0, 1)], parent_hg_name="hold_parent"),
    "mutex_parent": experiment(5, "mutex_parent", [("in_mutex", 0, 1)]),
    "in_mutex": experiment(6, "in_mutex", [("x", 0, 1)], parent_meg_name="mutex_parent"),
    "out_mutex": experiment(7, "out_mutex", [("x", 0, 1)], parent_meg_name="mutex_parent"),
    "disabled": dict(experiment(8, "disabled", [("x", 0, 1)]), enabled=False),
    "wide": experiment(4294967295, "wide", [("x", 0, 1)], emit=False,
                       start_ts=2**64 - 1, stop_ts=2**63,
                       inner={"bucket_val": "team", "experiment_version": 4294967295}),
    "dc_map": {"id": 20, "name": "dc_map", "enabled": True, "version": "1", "owner": "o",
               "type": "dynamic_config", "value": {"b": 1, "a": [True, None]},
               "experiment": {"experiment_version": 21}, "emit_event": True, "start_ts": 5},
    "dc_float": {"id": 22, "name": "dc_float", "enabled": False, "version": "1", "owner": "o",
                 "type": "dynamic_config", "value": 2.5, "experiment": {"experiment_version": 1}},
}


@pytest.fixture(scope="module")
def selvex(write_file):
    return Selvex(write_file(CONFIG))


CTX = make_ctx({"user_id": "u1", "other_fields": {"team": 7}})


def exposure(kind, fid, name, variant):
    return f"{kind}::::{fid}::::{name}::::{fid + 100}::::{variant}::::u1::::user_id::::{10 * fid}::::{10 * fid + 1}::::owner{fid}"


BUCKETED = "a" if bucket("1.bucketed.3u1") < 500 else "b"

# name -> (variant_name, feature_id, feature_version, value, value_type, event_data)
EXPECTED = {
    "bucketed": (BUCKETED, 1, 101, None, None, [exposure(0, 1, "bucketed", BUCKETED)]),
    # The override group expands to the user ids; the rule wins before bucketing.
    "overridden": ("treat", 2, 102, None, None, [exposure(1, 2, "overridden", "treat")]),
    # The parent puts everyone in "holdout": no variant, the parent's exposure relabelled.
    "held": (None, 4, 104, None, None, [exposure(2, 3, "hold_parent", "holdout")]),
    # The parent picked this experiment: the parent's exposure relabelled, then its own.
    "in_mutex": ("x", 6, 106, None, None, [exposure(3, 5, "mutex_parent", "in_mutex"),
                                           exposure(0, 6, "in_mutex", "x")]),
    "out_mutex": (None, 7, 107, None, None, []),
    "disabled": (None, 8, 108, None, None, []),
    "wide": ("x", 4294967295, 4294967295, None, None, []),
    "dc_map": (None, 20, 21, {"a": [True, None], "b": 1}, "map", []),
    "dc_float": (None, 22, 1, 2.5, "float", []),
}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_decision_attributes(selvex, name):
    d = selvex.choose(name, CTX)
    got = (d.variant_name, d.feature_id, d.feature_version, d.value, d.value_type, d.event_data)
    assert got == EXPECTED[name]
    assert d.feature_name == name
    assert type(d.feature_id) is int and type(d.feature_version) is int
    if isinstance(d.value, dict):
        assert list(d.value) == ["a", "b"] and type(d.value["b"]) is int


def test_choose_all_holds_the_decisions_of_choose(selvex):
    experiments = {name for name, record in CONFIG.items() if record.get("type") == "range_variant"}
    everything = selvex.choose_all(CTX)
    assert set(everything) == experiments
    fields = ("variant_name", "feature_id", "feature_name", "feature_version", "value", "value_type",
              "event_data")
    for name, d in everything.items():
        one = selvex.choose(name, CTX)
        assert [getattr(d, f) for f in fields] == [getattr(one, f) for f in fields]
    assert everything["in_mutex"].event_data == EXPECTED["in_mutex"][5]


def test_bucketing_matches_an_independent_hash(selvex):
    for user in (f"user{i}" for i in range(200)):
        expected = "a" if bucket(f"1.bucketed.3{user}") < 500 else "b"
        assert selvex.choose("bucketed", make_ctx({"user_id": user})).variant_name == expected


def test_value_is_one_object_and_event_data_a_new_list(selvex):
    d = selvex.choose("dc_map", CTX)
    assert d.value is d.value
    d.value["c"] = 3  # the stored object itself: the change shows at the next read
    assert d.value["c"] == 3
    e = selvex.choose("in_mutex", CTX)
    first = e.event_data
    assert first is not e.event_data and first == e.event_data
    first.clear()
    assert len(e.event_data) == 2


def test_names_are_one_str_per_engine_text(selvex, tmp_path):
    # Every decision of one engine, and every key of its result dicts, holds
    # the same str for one name; another engine makes its own.
    a, b = selvex.choose("bucketed", CTX), selvex.choose("bucketed", CTX)
    assert a.feature_name is b.feature_name and a.variant_name is b.variant_name
    key = next(k for k in selvex.choose_all(CTX) if k == "bucketed")
    assert key is a.feature_name
    assert next(k for k in selvex.all_values(CTX) if k == "dc_map") is selvex.choose("dc_map", CTX).feature_name
    path = tmp_path / "same.json"
    path.write_text(json.dumps(CONFIG))
    engine = Selvex(str(path))
    other = engine.choose("bucketed", CTX)
    assert other.feature_name == a.feature_name and other.feature_name is not a.feature_name
    del engine  # a decision's names outlive the engine that made them
    gc.collect()
    assert (other.feature_name, other.variant_name) == ("bucketed", a.variant_name)
    # Enough names that the table grows several times while they are made.
    many = {f"e{i}": experiment(i + 1, f"e{i}", [(f"v{i}", 0, 1)]) for i in range(300)}
    path.write_text(json.dumps(many))
    engine = Selvex(str(path))
    first = engine.choose_all(CTX)
    again = engine.choose_all(CTX)
    assert len(first) == 300
    for (key, d), (key_again, d_again) in zip(first.items(), again.items()):
        assert key is d.feature_name is key_again is d_again.feature_name
        assert d.variant_name is d_again.variant_name == "v" + key[1:]


def test_choose_by_any_str_of_a_name_and_a_bounded_memory_of_them(selvex):
    # Equal names decide alike whatever the str object (new, a subclass, one
    # seen before); a name that is not found is not kept; and however many
    # str objects name features, the engine keeps references to at most 64.
    class Name(str):
        pass

    expected = selvex.choose("bucketed", CTX).variant_name
    names = ["".join(["buck", "eted"]) for _ in range(1000)] + [Name("bucketed")]
    before = [sys.getrefcount(n) for n in names]
    decided = {selvex.choose(n, CTX).variant_name for n in names + names}
    after = [sys.getrefcount(n) for n in names]
    kept = sum(a - b for a, b in zip(after, before))
    assert decided == {expected}
    assert 1 <= kept <= 64
    missing = "".join(["not", "_there"])
    count = sys.getrefcount(missing)
    with pytest.raises(FeatureNotFoundException):
        selvex.choose(missing, CTX)
    assert sys.getrefcount(missing) == count


def test_objects_are_frozen_and_not_constructible(selvex):
    d = selvex.choose("bucketed", CTX)
    f = selvex.get_feature("bucketed")
    for obj, attr in ((d, "variant_name"), (d, "anything"), (f, "id")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    for cls in (type(d), type(f)):
        assert cls.__module__ == "builtins" and cls.__doc__ is None
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()
    assert type(d).__name__ == "Decision" and type(f).__name__ == "Feature"


def test_feature_of_extreme_values_and_of_a_dynamic_configuration(selvex):
    f = selvex.get_feature("wide")
    assert (f.id, f.version, f.bucket_val, f.start_ts, f.stop_ts, f.emit_event) == \
        (4294967295, 4294967295, "team", 2**64 - 1, 2**63, False)
    dc = selvex.get_feature("dc_map")  # its own emit_event and start_ts are not used
    assert (dc.name, dc.bucket_val, dc.start_ts, dc.stop_ts, dc.emit_event, dc.owner) == \
        ("dc_map", "", 0, 0, False, "o")


def test_exposure_that_cannot_be_written_is_an_engine_error(write_file):
    record = dict(CONFIG["wide"], emit_event=True)
    with pytest.raises(SelvexException) as info:
        Selvex(write_file({"wide": record})).choose("wide", CTX)
    assert type(info.value) is SelvexException
    assert info.value.args == ("Selvex returned malformed event: out of range integral type conversion attempted",)


def test_decision_outlives_its_selvex(write_file):
    # Names and values longer than any inline string buffer, so that a decision
    # still pointing into a freed engine would read freed memory.
    name = "an_experiment_with_a_rather_long_feature_name"
    variant = "a_variant_whose_name_is_also_long_enough"
    value = {"a_long_member_name_" * 3: "a long string value " * 4}
    config = {
        name: {"id": 1, "name": name, "enabled": True, "version": "1", "owner": "o",
               "type": "range_variant", "emit_event": True,
               "experiment": {"experiment_version": 1, "bucket_val": "user_id",
                              "variants": [{"name": variant, "range_start": 0,
                                            "range_end": 1}]}},
        "cfg": {"id": 2, "name": "cfg", "enabled": True, "version": "1", "owner": "o",
                "type": "dynamic_config", "value": value, "experiment": {"experiment_version": 1}},
    }
    selvex = Selvex(write_file(config))
    ctx = make_ctx({"user_id": "u" * 40})
    decision, dynamic = selvex.choose(name, ctx), selvex.choose("cfg", ctx)
    del selvex
    import gc
    gc.collect()
    junk = [bytearray(b"x" * 4096) for _ in range(256)]  # reuse the freed memory
    assert (decision.feature_name, decision.variant_name) == (name, variant)
    assert decision.event_data[0].split("::::")[4:6] == [variant, "u" * 40]
    assert (dynamic.feature_name, dynamic.value) == ("cfg", value)
    del junk
