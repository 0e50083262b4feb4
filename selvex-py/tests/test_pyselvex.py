"""The result-object interface: init(decisionmakers, filename) and PySelvex,
checked side by side with the raising interface Selvex over one configuration."""

import errno

import pytest

import pyselvex
from conftest import ALL_STAGES, FULL, USER, os_error, same
from pyselvex import FeatureNotFoundException, Selvex, SelvexException, init, make_ctx
from records import DYNAMIC_VALUES, EXPERIMENTS, bad_record, experiment

MISSING_DEVICE = 'Missing field "device_id" in context for bucket_val = device_id'

# `selvex` and `ps` (conftest.py) run over records.SHARED_CONFIG, at `shared_path`.


def outcome(call):
    """What a Selvex call gives: ("ok", value) or (exception type, its message)."""
    try:
        return ("ok", call())
    except SelvexException as e:
        return (type(e), e.args[0])


# ---- side by side with Selvex -------------------------------------------------------------

# The typed getters are checked side by side in test_typed_getters.py.


def test_choose_side_by_side(selvex, ps):
    d, pd = selvex.choose("exp_user", USER), ps.choose("exp_user", USER)
    assert pd.err() is None and pd.decision() == d.variant_name == "on"
    assert pd.events() == d.event_data == ["0::::1::::exp_user::::7::::on::::u1::::user_id::::5::::6::::alice"]
    assert pd.value_dict() == {"name": "exp_user", "type": "", "value": None}
    dc, pdc = selvex.choose("dc_int", USER), ps.choose("dc_int", USER)
    assert same(pdc.value_dict()["value"], dc.value) and pdc.value_dict()["type"] == dc.value_type

    for name, raised, text in [("nope", FeatureNotFoundException, 'Feature "nope" not found'),
                               ("exp_device", SelvexException, MISSING_DEVICE)]:
        kind, message = outcome(lambda: selvex.choose(name, USER))
        failed = ps.choose(name, USER)
        assert kind is raised and message.rstrip(".") == text
        assert failed.err() == text and failed.decision() is None


@pytest.mark.parametrize("name, identifier_type, variant, err", [
    ("exp_user", None, "on", None),
    ("exp_user", "user_id", "on", None),
    ("exp_plan", "plan", "on", None),
    ("dc_int", "user_id", None, "Invalid feature configuration"),
    ("exp_user", "device_id",
     None, 'Requested identifier_type "device_id" is incompatible with experiment\'s bucket_val = user_id'),
])
def test_choose_with_identifier_type(ps, name, identifier_type, variant, err):
    for res in ([ps.choose(name, FULL, identifier_type)] +
                ([ps.choose(name, FULL), ps.choose(name, FULL, None)] if identifier_type is None else [])):
        assert res.decision() == variant and res.err() == err


def test_choose_all_keeps_failed_experiments_with_their_error(selvex, ps):
    assert set(selvex.choose_all(USER)) == {"exp_user"}  # the raising twin drops the failures
    res = ps.choose_all(USER)
    assert res.err() is None
    decisions = res.decisions()
    assert set(decisions) == EXPERIMENTS
    assert decisions["exp_user"].decision() == "on" and decisions["exp_user"].err() is None
    assert decisions["exp_device"].decision() is None and decisions["exp_device"].err() == MISSING_DEVICE
    assert decisions["exp_plan"].err() == 'Missing field "plan" in context for bucket_val = plan'


@pytest.mark.parametrize("identifier_type, expected", [
    (None, EXPERIMENTS), ("device_id", {"exp_device"}), ("plan", {"exp_plan"}),
    ("Plan", set()), ("no_such_field", set()),
])
def test_choose_all_identifier_type_filters_like_selvex(selvex, ps, identifier_type, expected):
    decisions = ps.choose_all(FULL, identifier_type).decisions()
    assert set(decisions) == set(selvex.choose_all(FULL, identifier_type)) == expected
    assert all(d.decision() == "on" and d.err() is None for d in decisions.values())


def test_get_all_values_side_by_side(selvex, ps):
    raising = selvex.all_values(USER)
    res = ps.get_all_values(USER)
    assert res.err() is None
    decisions = res.decisions()
    assert set(decisions) == set(raising) == set(DYNAMIC_VALUES)
    for name, d in raising.items():
        assert same(decisions[name].value_dict()["value"], d.value)
        assert decisions[name].err() is None


def test_get_experiment_beside_get_feature(selvex, ps):
    f = selvex.get_feature("exp_user")
    e = ps.get_experiment("exp_user").val()
    assert (e["id"], e["name"], e["version"], e["owner"], e["emit_event"]) == \
        (f.id, f.name, f.version, f.owner, f.emit_event)
    vs = e["variant_set"]
    assert (vs["bucket_val"], vs["start_ts"], vs["stop_ts"]) == (f.bucket_val, f.start_ts, f.stop_ts)
    missing = ps.get_experiment("nope")
    assert missing.val() is None and missing.err() == 'Feature "nope" not found'


@pytest.mark.parametrize("method, keywords", [
    ("choose", {"feature_name": "exp_plan", "ctx": FULL, "identifier_type": "plan"}),
    ("choose_all", {"ctx": FULL, "identifier_type": "plan"}),
    ("get_experiment", {"feature_name": "dc_int"}),
    ("get_bool", {"feature_name": "dc_bool", "ctx": USER}),
    ("get_int", {"feature_name": "dc_int", "ctx": USER}),
    ("get_float", {"feature_name": "dc_three", "ctx": USER}),
    ("get_string", {"feature_name": "dc_str", "ctx": USER}),
    ("get_map", {"feature_name": "dc_map", "ctx": USER}),
    ("get_all_values", {"ctx": USER}),
])
def test_every_method_takes_its_parameters_by_keyword_in_declared_order(ps, method, keywords):
    call = getattr(ps, method)

    def summary(res):
        if method == "choose":
            return res.decision(), res.events()
        if method in ("choose_all", "get_all_values"):
            return sorted((k, d.inspect()) for k, d in res.decisions().items())
        return res.val()

    by_keyword = call(**dict(reversed(keywords.items())))
    by_position = call(*keywords.values())
    assert by_keyword.err() is None and by_position.err() is None
    assert summary(by_keyword) == summary(by_position) not in (None, {}, [])
    with pytest.raises(TypeError, match=f"^PySelvex.{method}\\(\\) got an unexpected keyword argument 'x'$"):
        call(**keywords, x=1)


def test_a_context_with_type_mismatches_is_used_as_built(ps):
    ctx = make_ctx({"user_id": 5})
    assert ctx.err() is not None
    res = ps.choose("exp_user", ctx)
    assert res.decision() is None
    assert res.err() == 'Missing field "user_id" in context for bucket_val = user_id'


# ---- init -----------------------------------------------------------------------------------

def no_engine_outcomes(ps):
    """Every method of a PySelvex without an engine, as (val or None, err)."""
    return [
        (ps.get_bool("x", USER).val(), ps.get_bool("x", USER).err()),
        (ps.get_int("x", USER).val(), ps.get_int("x", USER).err()),
        (ps.get_float("x", USER).val(), ps.get_float("x", USER).err()),
        (ps.get_string("x", USER).val(), ps.get_string("x", USER).err()),
        (ps.get_map("x", USER).val(), ps.get_map("x", USER).err()),
        (ps.get_experiment("x").val(), ps.get_experiment("x").err()),
        (ps.choose("x", USER, "user_id").decision(), ps.choose("x", USER).err()),
        (ps.choose_all(USER).decisions(), ps.choose_all(USER, "plan").err()),
        (ps.get_all_values(USER).decisions(), ps.get_all_values(USER).err()),
    ]


def test_init_after_a_missing_file(no_engine):
    assert type(no_engine).__name__ == "PySelvex"
    assert no_engine.err() == f"Selvex initialization failed: Std io error: {os_error(errno.ENOENT)}."
    outcomes = no_engine_outcomes(no_engine)
    assert [value for value, _ in outcomes] == [False, 0, 0.0, "", {}, None, None, None, None]
    assert [type(value) for value, _ in outcomes[:4]] == [bool, int, float, str]
    assert {err for _, err in outcomes} == {"Selvex not found."}


def test_init_bad_stage_word_wins_over_failing_members(tmp_path, write_file):
    # Members that fail to read, to build (no bucket_val) or to link (a parent loop).
    path = write_file({"good": experiment(1, "good", "user_id"), "m_bad": bad_record("b"),
                       "nobv": bad_record("nobv", type="range_variant"),
                       "loop": experiment(2, "loop", "user_id", parent_hg_name="loop")})
    assert "3 features failed to load" in init(ALL_STAGES, path).err()
    ps = init("value Darkmode", path)
    assert ps.err() == ("Selvex initialization failed: Invalid decisionmaker: "
                        "Invalid decisionmaker name: Darkmode.")
    assert {err for _, err in no_engine_outcomes(ps)} == {"Selvex not found."}
    # The file is read first: a missing file wins over a bad word.
    assert init("bogus", str(tmp_path / "none.json")).err().startswith(
        "Selvex initialization failed: Std io error: ")


def test_init_partial_load_answers_from_the_partial_engine(write_file):
    path = write_file({"good": experiment(1, "good", "user_id"), "m_bad": bad_record("b"),
                       "nobv": bad_record("nobv", type="range_variant")})
    ps = init(ALL_STAGES, path)
    assert ps.err() == ("Selvex initialization failed: Partially loaded Selvex: 2 features failed "
                        "to load: { 'm_bad': missing field `type`, "
                        "'nobv': missing bucketing_field for range variant }.")
    assert ps.choose("good", USER).decision() == "on"
    assert ps.get_experiment("good").err() is None
    # The stored load error never changes a method's outcome.
    assert ps.choose("nobv", USER).err() == 'Feature "nobv" not found'
    assert set(ps.choose_all(USER).decisions()) == {"good"} and ps.choose_all(USER).err() is None


def test_init_full_load(shared_path):
    ps = init(ALL_STAGES, shared_path)
    assert ps.err() is None
    assert ps.choose("exp_user", USER).decision() == "on"


def test_init_uses_the_callers_stages(shared_path):
    # Without the fractional_availability stage no variant is chosen, while a
    # dynamic configuration's value still comes from its record.
    ps = init("", shared_path)
    assert ps.err() is None
    assert ps.choose("exp_user", USER).decision() is None
    assert ps.choose("exp_user", USER).events() == []
    assert same(ps.get_int("dc_int", USER).val(), -42)
    assert init("fractional_availability", shared_path).choose("exp_user", USER).decision() == "on"


@pytest.mark.parametrize("separator, splits", [
    ("\u0085", True), ("\u00a0", True), ("\u3000", True), (" \t\n", True),
    ("\u001c", False), ("\u200b", False),
])
def test_decision_maker_text_is_split_at_unicode_white_space(shared_path, separator, splits):
    text = f"{separator}overrides{separator}fractional_availability{separator}"
    ps = init(text, shared_path)
    if splits:
        assert ps.err() is None
        assert ps.choose("exp_user", USER).decision() == "on"
    else:
        # Not white space: the whole text is one word.
        assert ps.err() == ("Selvex initialization failed: Invalid decisionmaker: "
                            f"Invalid decisionmaker name: {text}.")


# ---- argument types -------------------------------------------------------------------------

def test_argument_types_are_checked_first_even_without_an_engine(tmp_path, write_file, ps,
                                                                no_engine):
    for call, message in [
        (lambda: init(5, str(tmp_path / "never_read")),
         "argument 'decisionmakers': 'int' object cannot be converted to 'PyString'"),
        (lambda: init(ALL_STAGES, b"x"),
         "argument 'filename': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: init(ALL_STAGES), "init() missing 1 required positional argument: 'filename'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    not_str = "'int' object cannot be converted to 'PyString'"
    not_ctx = "'dict' object cannot be converted to 'PyContext'"
    cases = [
        # Converted in parameter order: the first wrong argument is the one named.
        (lambda s: s.choose(5, {}, 5), f"argument 'feature_name': {not_str}"),
        (lambda s: s.choose("f", {}, 5), f"argument 'ctx': {not_ctx}"),
        (lambda s: s.choose("f", USER, 5), f"argument 'identifier_type': {not_str}"),
        (lambda s: s.choose_all({}, 5), f"argument 'ctx': {not_ctx}"),
        (lambda s: s.choose_all(USER, 5), f"argument 'identifier_type': {not_str}"),
        (lambda s: s.get_experiment(5), f"argument 'feature_name': {not_str}"),
        (lambda s: s.get_bool("f", {"user_id": "u1"}), f"argument 'ctx': {not_ctx}"),
        (lambda s: s.get_int(5, USER), f"argument 'feature_name': {not_str}"),
        (lambda s: s.get_float("f", None), "argument 'ctx': 'NoneType' object cannot be converted to 'PyContext'"),
        (lambda s: s.get_string(b"f", USER), "argument 'feature_name': 'bytes' object cannot be converted to 'PyString'"),
        (lambda s: s.get_map("f", {}), f"argument 'ctx': {not_ctx}"),
        (lambda s: s.get_all_values({}), f"argument 'ctx': {not_ctx}"),
        (lambda s: s.choose("f"), "PySelvex.choose() missing 1 required positional argument: 'ctx'"),
        (lambda s: s.err(1), None),
    ]
    for each in (no_engine, ps):
        for call, message in cases:
            with pytest.raises(TypeError) as info:
                call(each)
            if message is not None:
                assert str(info.value) == message
    assert init(filename=str(tmp_path / "missing.json"), decisionmakers="").err() is not None
    with pytest.raises(TypeError):
        type(ps).choose(Selvex(write_file({})), "f", USER)
    assert type(ps).__module__ == "builtins" and "PySelvex" not in dir(pyselvex)
    with pytest.raises(TypeError, match="No constructor defined"):
        type(ps)()
