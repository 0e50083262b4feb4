"""The result classes of PySelvex: the typed results (GetBoolRes ... GetExperimentRes),
PyDecision and GetAllDecisionsRes, with their val(), err(), views and inspect() texts.
What the typed getters' results hold is checked in test_typed_getters.py."""

import json
import re
import time
import uuid

import pytest

import pyselvex
from conftest import ALL_STAGES, USER, address, same
from pyselvex import init, make_ctx
from records import TEXT, dynamic

MISMATCH = "Dynamic Configuration Feature type mismatch"


def override_experiment(fid, name, key):
    """An emitting experiment that an override rule on user_id "u1" settles with `key`."""
    return {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "alice",
            "type": "range_variant", "emit_event": True, "start_ts": 11, "stop_ts": 22,
            "experiment": {"experiment_version": 3, "bucket_val": "user_id",
                           "variants": [{"name": "treatment", "range_start": 0, "range_end": 0}],
                           "overrides": [{key: {"EQ": {"field": "user_id", "value": "u1"}}}]}}


CONFIG = {
    "dc_true": dynamic(1, "dc_true", True),
    "dc_neg": dynamic(2, "dc_neg", -42),
    "dc_three": dynamic(3, "dc_three", 3),
    "dc_tiny": dynamic(4, "dc_tiny", 0.00001),
    "dc_big": dynamic(5, "dc_big", 1e16),
    "dc_text": dynamic(6, "dc_text", TEXT),
    "dc_five": dynamic(7, "dc_five", 5),
    "dc_map": dynamic(8, "dc_map", {"s": "x\u0301", "a": [True, None], "n": 1e16, "i": 1e15}),
    "f": override_experiment(7, "f", "treatment"),
    "f_none": override_experiment(9, "f_none", "$none"),
    "exp_device": {**override_experiment(10, "exp_device", "treatment"),
                   "experiment": {"experiment_version": 1, "bucket_val": "device_id",
                                  "variants": [{"name": "on", "range_start": 0, "range_end": 1}]}},
}


@pytest.fixture(scope="module")
def ps(write_file):
    return init(ALL_STAGES, write_file(CONFIG))


@pytest.fixture(scope="module")
def no_dynamic(write_file):
    return init(ALL_STAGES, write_file({"f": CONFIG["f"]}))


# ---- results of get_experiment and get_map, the result classes ------------------------------

@pytest.mark.parametrize("engine, name, err, inspect", [
    ("no_engine", "x", "Selvex not found.", "err: Some(SelvexNotFound), val: None"),
    ("ps", "nope", 'Feature "nope" not found',
     'err: Some(GenericError("Feature \\"nope\\" not found")), val: None'),
])
def test_failed_experiment_result(request, engine, name, err, inspect):
    res = request.getfixturevalue(engine).get_experiment(name)
    assert res.val() is None
    assert res.err() == err
    assert res.inspect() == inspect


def test_map_and_experiment_results_hand_out_their_stored_object(ps):
    bad = ps.get_map("dc_text", USER)
    assert bad.val() == {} and bad.err() == MISMATCH
    assert bad.inspect() == f'err: Some(GenericError("{MISMATCH}")), val: {address(bad.val())}'
    assert ps.get_map("dc_text", USER).val() is not bad.val()  # a new empty dict per result

    good = ps.get_map("dc_map", USER)
    first = good.val()
    assert first is good.val()
    first["added"] = 1
    assert good.val()["added"] == 1

    exp = ps.get_experiment("f")
    assert exp.val() is exp.val() and exp.err() is None
    assert exp.inspect() == f"err: None, val: Some({address(exp.val())})"


def test_result_classes_follow_the_class_frame(ps):
    results = [ps.get_bool("dc_true", USER), ps.get_int("dc_neg", USER),
               ps.get_float("dc_three", USER), ps.get_string("dc_text", USER),
               ps.get_map("dc_map", USER), ps.get_experiment("f"), ps.choose("f", USER),
               ps.choose_all(USER)]
    names = ["GetBoolRes", "GetIntegerRes", "GetFloatRes", "GetStringRes", "GetMapRes",
             "GetExperimentRes", "PyDecision", "GetAllDecisionsRes"]
    assert [type(r).__name__ for r in results] == names
    for res in results:
        cls = type(res)
        assert cls.__module__ == "builtins" and cls.__doc__ is None
        assert not hasattr(pyselvex, cls.__name__)
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
        with pytest.raises(TypeError):
            res.err(1)
        with pytest.raises(AttributeError):
            res.anything = 1
    assert ps.get_bool("dc_true", USER) is not ps.get_bool("dc_true", USER)


# ---- PyDecision -----------------------------------------------------------------------------

def views(d):
    return d.decision(), d.decision_dict(), d.value_dict(), d.events()


def test_failed_pydecision(ps, no_engine):
    failed = ps.choose("nope", USER)
    assert views(failed) == (None, {}, {}, [])
    assert failed.err() == 'Feature "nope" not found'
    assert failed.inspect() == 'err: Some(GenericError("Feature \\"nope\\" not found")), decision: None'
    gone = no_engine.choose("x", USER)
    assert views(gone) == (None, {}, {}, [])
    assert gone.inspect() == "err: Some(SelvexNotFound), decision: None"


def test_pydecision_views_of_an_override(ps):
    d = ps.choose("f", USER)
    assert d.err() is None and d.decision() == "treatment"
    assert d.decision_dict() == {"name": "treatment", "id": "7", "version": "3", "experimentName": "f"}
    assert d.value_dict() == {"name": "f", "type": "", "value": None}
    assert d.events() == ["1::::7::::f::::3::::treatment::::u1::::user_id::::11::::22::::alice"]
    assert d.events() is not d.events()

    # An override to "$none" settles the experiment without a variant but still exposes.
    none = ps.choose("f_none", USER)
    assert none.decision() is None and none.decision_dict() == {}
    assert none.value_dict() == {"name": "f_none", "type": "", "value": None}
    assert none.events() == ["1::::9::::f_none::::3::::$none::::u1::::user_id::::11::::22::::alice"]

    five = ps.choose("dc_five", USER).value_dict()
    assert five["type"] == "integer" and same(five["value"], 5)


def test_pydecision_inspect_of_a_dynamic_configuration(ps):
    assert ps.choose("dc_map", USER).inspect() == (
        'err: None, decision: Some(Decision { feature_id: 8, feature_name: "dc_map", '
        'feature_version: 2, variant_name: None, value: Object {"a": Array [Bool(true), Null], '
        '"i": Number(1000000000000000.0), "n": Number(1e16), "s": String("x\\u{301}")}, '
        'value_type: Some(Map), event_data: [], events: [] })')


def undebug(text):
    """Reads back a text written in the text debug form (without its quotes)."""
    simple = {'"': '"', "\\": "\\", "n": "\n", "t": "\t", "r": "\r", "0": "\0"}
    return re.sub(r'\\(u\{([0-9a-f]+)\}|.)',
                  lambda m: chr(int(m.group(2), 16)) if m.group(2) else simple[m.group(1)], text)


def test_pydecision_inspect_shows_the_event_json(ps):
    correlation = uuid.uuid4()
    device = uuid.uuid4()
    ctx = make_ctx({"user_id": "u1", "correlation_id": "{" + str(correlation).upper() + "}",
                    "device_id": device.hex, "app_name": "web", "build_number": 12,
                    "locale": "de_DE", "country_code": "DE"})
    before = int(time.time() * 1000)
    text = ps.choose("f", ctx).inspect()
    after = int(time.time() * 1000)
    prefix = ('err: None, decision: Some(Decision { feature_id: 7, feature_name: "f", '
              'feature_version: 3, variant_name: Some("treatment"), value: Null, value_type: None, '
              'event_data: ["1::::7::::f::::3::::treatment::::u1::::user_id::::11::::22::::alice"], '
              'events: [Event { kind: Override, exposure_key: "f:3:treatment:u1", json: "')
    assert text.startswith(prefix) and text.endswith('" }] })')
    event = json.loads(undebug(text[len(prefix):-len('" }] })')]))

    assert list(event) == ["1", "2", "3", "5", "6", "8", "107", "108", "112", "129", "500"]
    assert event["1"] == {"str": "experiment"} and event["2"] == {"str": "expose"}
    assert event["3"] == {"str": "user_id"}
    assert before <= event["5"]["i64"] <= after
    event_uuid = uuid.UUID(event["6"]["str"])
    assert event_uuid.version == 4 and str(event_uuid) == event["6"]["str"]
    assert event["8"] == {"str": str(correlation)}  # normalised: lower case, hyphens
    assert event["107"] == {"rec": {"2": {"str": "web"}, "4": {"i32": 12}, "6": {"str": "de_DE"}}}
    assert event["108"] == {"rec": {"2": {"str": str(device)}}}
    assert event["112"] == {"rec": {"1": {"str": "u1"}}}
    experiment = event["129"]["rec"]
    assert list(experiment) == [str(i) for i in range(1, 11)]
    assert experiment == {"1": {"i64": 7}, "2": {"str": "f"}, "3": {"str": "alice"},
                          "4": {"str": "treatment"}, "5": {"i64": 11}, "6": {"i64": 22},
                          "7": {"str": "user_id"}, "8": {"str": "3"}, "9": {"str": "u1"},
                          "10": {"tf": 1}}
    assert event["500"] == {"rec": {"1": {"str": "DE"}}}


# ---- GetAllDecisionsRes ---------------------------------------------------------------------

def entry_text(name, d):
    """The inspect() item of one entry, rebuilt from that PyDecision's own inspect()."""
    err, decision = re.fullmatch(r"err: (.*?), decision: (None|Some\(.*\))", d.inspect()).groups()
    return f'"{name}": PyDecision {{ decision: {decision}, err: {err} }}'


@pytest.mark.parametrize("call", [
    lambda s: s.get_all_values(USER),
    lambda s: s.choose_all(USER),  # exp_device fails: its entry carries the error
])
def test_get_all_decisions_res_inspect_lists_entries_in_decisions_order(ps, call):
    res = call(ps)
    assert res.err() is None
    first, second = res.decisions(), res.decisions()
    assert first is not second and list(first) == list(second)
    assert all(first[k] is not second[k] and first[k].inspect() == second[k].inspect() for k in first)
    items = ", ".join(entry_text(name, d) for name, d in first.items())
    assert res.inspect() == f"err: None, decisions: Some({{{items}}})"


def test_choose_all_entry_with_an_error(ps):
    entry = ps.choose_all(USER).decisions()["exp_device"]
    assert views(entry) == (None, {}, {}, [])
    assert entry.inspect() == ('err: Some(GenericError("Missing field \\"device_id\\" in context '
                               'for bucket_val = device_id")), decision: None')


def test_get_all_decisions_res_absent_and_empty_maps(no_engine, no_dynamic):
    gone = no_engine.get_all_values(USER)
    assert gone.decisions() is None and gone.err() == "Selvex not found."
    assert gone.inspect() == "err: Some(SelvexNotFound), decisions: None"
    none = no_dynamic.get_all_values(USER)
    assert none.decisions() == {} and none.err() is None
    assert none.inspect() == "err: None, decisions: Some({})"


def test_changing_a_decisions_dict_does_not_reach_the_result(ps):
    res = ps.get_all_values(USER)
    res.decisions().clear()
    assert set(res.decisions()) == {n for n in CONFIG if n.startswith("dc_")}
