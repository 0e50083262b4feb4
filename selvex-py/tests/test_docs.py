"""The documentation's examples run as written, and the exposure parser that
the docs and the demo share reads every record exactly.

Each page's ```python blocks run in order in one namespace, from the
repository's root; a block that starts with >>> is a doctest whose output must
match. A block right after the line <!-- not run --> is skipped.
"""
import doctest
import importlib.util
import json
import re
from pathlib import Path

import pytest

import pyselvex
from conftest import ALL_STAGES, ROOT

PAGES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^(?P<mark><!-- [^>]* -->\n)?```(?P<lang>\w*)\n(?P<body>.*?)^```$", re.M | re.S)
NOT_RUN = "<!-- not run -->\n"
PARSER_MARK = "<!-- examples/exposures.py -->\n"


def blocks(page, lang):
    """(line number, body, mark) of each fenced block of `lang` on `page`."""
    text = page.read_text(encoding="utf-8")
    for m in FENCE.finditer(text):
        if m.group("lang") == lang:
            yield text.count("\n", 0, m.start("body")) + 1, m.group("body"), m.group("mark")


def load_parser():
    spec = importlib.util.spec_from_file_location("exposures", ROOT / "examples" / "exposures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_page_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for page in PAGES[:-1]:
        assert f"(docs/{page.name})" in readme, page.name


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_python_examples_run(page, monkeypatch):
    monkeypatch.chdir(ROOT)
    namespace = {"__name__": f"docs_{page.stem}"}
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(verbose=False)
    for line, body, mark in blocks(page, "python"):
        if mark == NOT_RUN:
            continue
        where = f"{page.name}:{line}"
        if body.lstrip().startswith(">>>"):
            test = parser.get_doctest(body, namespace, where, str(page), line - 1)
            report = []
            runner.run(test, out=report.append, clear_globs=False)
            assert not report, "".join(report)
            namespace.update(test.globs)  # the test ran on a copy
        else:
            exec(compile(body, where, "exec"), namespace)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_json_examples_parse(page):
    for line, body, _ in blocks(page, "json"):
        try:
            json.loads(body)
        except ValueError as e:
            pytest.fail(f"{page.name}:{line}: {e}")


def test_docs_show_the_parser_the_demo_uses():
    shown = [body for page in PAGES for _, body, mark in blocks(page, "python")
             if mark == PARSER_MARK]
    assert shown == [(ROOT / "examples" / "exposures.py").read_text(encoding="utf-8")]


def exposure_config(write_file):
    record = {"id": 42, "name": "paint", "enabled": True, "version": "1", "owner": "team:web",
              "type": "range_variant", "emit_event": True, "start_ts": 10, "stop_ts": 20,
              "experiment": {"experiment_version": 3, "bucket_val": "user_id",
                             "variants": [{"name": "red", "range_start": 0, "range_end": 1}]}}
    return write_file({"paint": record})


@pytest.mark.parametrize("user_id", ["a::::b\nc", "::::", ":x:", "", "x::::::::y\n::::", "\n"])
def test_parser_reads_any_identifier(write_file, user_id):
    parse_exposure = load_parser().parse_exposure
    selvex = pyselvex.Selvex(exposure_config(write_file))
    (text,) = selvex.choose("paint", pyselvex.make_ctx({"user_id": user_id})).event_data
    assert tuple(parse_exposure(text)) == (0, 42, "paint", 3, "red", user_id, "user_id", 10, 20,
                                           "team:web")


def test_parser_rejects_other_texts():
    parse_exposure = load_parser().parse_exposure
    for text in ["", "0::::1", "0::::1::::a::::2::::v::::u::::user_id::::0::::0"]:
        with pytest.raises(ValueError):
            parse_exposure(text)


def test_demo_runs_and_labels_its_own_reading(demo):
    assert demo.returncode == 0, demo.stderr
    assert "why (demo's reading)" in demo.stdout
    assert demo.stderr == ""


# ---- The error texts the pages quote are the module's ----

def feature(**members):
    record = {"id": 1, "name": "f", "enabled": True, "version": "1", "owner": "o",
              "type": "range_variant", "emit_event": True,
              "experiment": {"experiment_version": 1, "bucket_val": "user_id",
                             "variants": [{"name": "on", "range_start": 0, "range_end": 1}]}}
    inner = members.pop("inner", None)
    record.update(members)
    if inner:
        record["experiment"].update(inner)
    return {k: v for k, v in record.items() if v is not DROP}


DROP = object()


def member_error(write, record):
    """The error text of the member "m" holding `record`, from a partial load."""
    with pytest.raises(pyselvex.PartialLoadException) as caught:
        pyselvex.Selvex(write({"m": record, "ok": feature()}))
    return caught.value.args[2]["m"]


def targeting_error(write, expression):
    return member_error(write, feature(inner={"targeting": expression}))


def load_error(write, content):
    with pytest.raises(pyselvex.SelvexInitException) as caught:
        pyselvex.Selvex(write(content))
    return caught.value.args[0]


def raised(call):
    try:
        call()
    except (pyselvex.SelvexException, TypeError) as e:
        return str(e)
    raise AssertionError("nothing raised")


def decision_texts(write, missing):
    """(page, text as quoted, text the module gives) of the decision-time errors."""
    path = Path(write({
        "f": feature(), "x": feature(name="x"), "late": feature(name="late", stop_ts=2**63),
        "forced": feature(name="forced", inner={"overrides": [{"on": {"ALL": []}}]}),
        "d": {"id": 2, "name": "d", "enabled": True, "version": "1", "owner": "o",
              "type": "dynamic_config", "value": 1.0, "experiment": {"experiment_version": 1}}}))
    selvex = pyselvex.Selvex(str(path))
    px = pyselvex.init(ALL_STAGES, str(path))
    user, nobody = pyselvex.make_ctx({"user_id": "u"}), pyselvex.make_ctx({})
    page = "decisions.md"
    return [
        (page, 'Feature "nope" not found.', raised(lambda: selvex.choose("nope", user))),
        (page, 'Feature "nope" not found', px.choose("nope", user).err()),
        (page, 'Missing field "user_id" in context for bucket_val = user_id',
         raised(lambda: selvex.choose("f", nobody))),
        (page, 'Missing "bucket_val" field in experiment config',
         raised(lambda: selvex.choose("forced", nobody))),
        (page, "Selvex returned malformed event: out of range integral type conversion attempted",
         raised(lambda: selvex.choose("late", user))),
        (page, 'Requested identifier_type "device_id" is incompatible with experiment\'s '
         "bucket_val = user_id", px.choose("f", user, identifier_type="device_id").err()),
        (page, "Invalid feature configuration", px.choose("d", user, identifier_type="user_id").err()),
        (page, "Dynamic Configuration Feature type mismatch", px.get_bool("d", user).err()),
        (page, "Number deserialization failed", raised(lambda: selvex.get_int("d", user))),
        ("api.md", 'Feature "x" not of integer type.', raised(lambda: selvex.get_int("x", user))),
        ("api.md", "argument 'ctx': 'dict' object cannot be converted to 'PyContext'",
         raised(lambda: selvex.choose("f", {}))),
        ("api.md", "No constructor defined", raised(lambda: type(user)())),
        ("api.md", "argument 'path': 'PosixPath' object cannot be converted to 'PyString'",
         raised(lambda: pyselvex.Selvex(path))),
        ("context.md", "argument 'ctx_dict': 'list' object cannot be converted to 'PyDict'",
         raised(lambda: pyselvex.make_ctx([]))),
        ("context.md", 'Missing field "tenant" in context for bucket_val = tenant',
         selvex_with_tenant(write)),
    ]


def selvex_with_tenant(write):
    selvex = pyselvex.Selvex(write({"t": feature(inner={"bucket_val": "tenant"})}))
    return raised(lambda: selvex.choose("f", pyselvex.make_ctx({"user_id": "u"})))


def load_texts(write, missing):
    """(page, text as quoted, text the module gives) of the load-time errors."""
    bound = {"name": "on", "range_start": 0, "range_end": "0.5"}
    loop = {"a": feature(name="a", parent_hg_name="b"), "b": feature(name="b", parent_hg_name="a")}
    chain = {f"m{i:02d}": feature(name=f"m{i:02d}", parent_hg_name=f"m{i - 1:02d}" if i else None)
             for i in range(66)}
    head = [1, "f", True, "1", "o", "range_variant"]
    cfg, tgt = "configuration.md", "targeting.md"
    return [
        (cfg, "missing field `experiment`", member_error(write, feature(experiment=DROP))),
        (cfg, "missing bucketing_field for range variant",
         member_error(write, feature(experiment={"experiment_version": 1}))),
        (cfg, 'invalid type: string "0.5", expected f32',
         member_error(write, feature(inner={"variants": [bound]}))),
        (cfg, 'invalid type: string "7", expected u32', member_error(write, feature(id="7"))),
        (cfg, 'invalid type: string "true", expected a boolean',
         member_error(write, feature(enabled="true"))),
        (cfg, "invalid type: integer `3`, expected a string", member_error(write, feature(version=3))),
        (cfg, "unknown variant `experiment`, expected `dynamic_config` or `range_variant`",
         member_error(write, feature(type="experiment"))),
        (cfg, "unknown variant `boolean`, expected one of `Boolean`, `Integer`, `Float`, `String`, "
         "`Map`, `Null`", member_error(write, feature(type="dynamic_config", value_type="boolean"))),
        (cfg, "invalid type: null, expected a boolean", member_error(write, feature(emit_event=None))),
        (cfg, "value [1,2] are not supported",
         member_error(write, feature(type="dynamic_config", value=[1, 2]))),
        (cfg, "invalid type: map, expected a sequence",
         member_error(write, feature(inner={"variants": {"name": "on"}}))),
        (cfg, "invalid length 9, expected struct Experiment with 14 elements",
         member_error(write, head)),
        (cfg, "invalid length 15, expected fewer elements in array", member_error(write, [*head, False, 0, 0, None, None, None, None,
                                 {"experiment_version": 1, "bucket_val": "user_id"}, 1])),
        (cfg, "parent loop through member `NAME`",
         raised_partial(write, loop)["a"].replace("`a`", "`NAME`")),
        (cfg, "more than 64 parents along holdout and mutex-group links",
         raised_partial(write, chain)["m65"]),
        (cfg, "Selvex initialization failed: Std io error: No such file or directory (os error 2)",
         raised_init(missing)),
        (cfg, "Selvex initialization failed: Json error: EOF while parsing a value at line 1 column 0",
         load_error(write, "")),
        (cfg, "Selvex initialization failed: Json error: invalid type: sequence, expected struct "
         "RawConfig", load_error(write, "[]")),
        (cfg, "Selvex initialization failed: Json error: invalid type: integer `5`, expected a map",
         load_error(write, '{"$override_groups": {"value": 5}}')),
        (cfg, "Selvex initialization failed: Json error: trailing comma at line 1 column 16",
         load_error(write, '{"a": {"id": 1,}}')),
        (tgt, "unknown variant `eq`, expected one of `ALL`, `ANY`, `NOT`, `EQ`, `NE`, `GT`, `LT`, "
         "`GE`, `LE`", targeting_error(write, {"eq": {"field": "user_id", "value": 1}})),
        (tgt, "invalid value: map, expected map with a single key", targeting_error(write, {})),
        (tgt, "invalid type: unit variant, expected newtype variant", targeting_error(write, "NOT")),
        (tgt, "invalid type: unit variant, expected struct variant", targeting_error(write, "GT")),
        (tgt, "invalid type: unit variant, expected newtype variant", targeting_error(write, "EQ")),
        (tgt, "invalid type: unit variant, expected struct variant", targeting_error(write, "LE")),
        (tgt, "invalid type: integer `5`, expected string or map", targeting_error(write, 5)),
        (tgt, "invalid type: map, expected a sequence", targeting_error(write, {"ANY": {}})),
        (tgt, "data did not match any variant of untagged enum EqEnum",
         targeting_error(write, {"EQ": {"value": 1}})),
        (tgt, "invalid type: sequence, expected struct variant",
         targeting_error(write, {"NE": ["user_id", 1]})),
        (tgt, "missing field `field`", targeting_error(write, {"GT": {"value": 1}})),
        (tgt, "missing field `value`", targeting_error(write, {"NE": {"field": "user_id"}})),
        (tgt, "invalid type: integer `1`, expected a string",
         targeting_error(write, {"NE": {"field": 1, "value": 1}})),
        (tgt, 'invalid type: string "5", expected f64',
         targeting_error(write, {"GT": {"field": "build_number", "value": "5"}})),
        (tgt, "invalid type: null, expected string or map",
         member_error(write, feature(inner={"overrides": [{"on": None}]}))),
    ]


def raised_partial(write, config):
    with pytest.raises(pyselvex.PartialLoadException) as caught:
        pyselvex.Selvex(write(config))
    return caught.value.args[2]


def raised_init(path):
    with pytest.raises(pyselvex.SelvexInitException) as caught:
        pyselvex.Selvex(path)
    return caught.value.args[0]


# Each maker of texts takes a writer of configuration files and a path where no file is.
@pytest.mark.parametrize("texts", [load_texts, decision_texts], ids=["load", "decision"])
def test_quoted_error_texts_are_the_modules(write_file, tmp_path, texts):
    pages = {page.name: page.read_text(encoding="utf-8") for page in PAGES}
    for page, quoted, given in texts(write_file, str(tmp_path / "absent.json")):
        assert given == quoted
        assert quoted in pages[page], f"{page} does not quote {quoted!r}"


def slug(heading):
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_between_pages_resolve():
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for target, anchor in re.findall(r"\]\((?!https?:)([^)#]*)(?:#([^)]*))?\)", text):
            linked = (page.parent / target).resolve() if target else page
            assert linked.exists(), f"{page.name}: {target}"
            if anchor:
                headings = re.findall(r"^#+ (.*)$", linked.read_text(encoding="utf-8"), re.M)
                assert anchor in map(slug, headings), f"{page.name}: {target}#{anchor}"
