"""make_ctx and PyContext: what each key accepts, the error lines, the
other_fields map, the inspect() text, and safety against values whose own
code changes the dict being read."""
import re

import pytest

KEYS = [  # reading order, with the type word of each key
    ("user_id", "string"), ("locale", "string"), ("device_id", "string"),
    ("canonical_url", "string"), ("subquorl_id", "string"), ("ad_account_id", "string"),
    ("business_id", "string"), ("country_code", "string"), ("origin_service", "string"),
    ("user_is_employee", "bool"), ("logged_in", "bool"), ("app_name", "string"),
    ("build_number", "integer"), ("oauth_client_id", "string"),
    ("cookie_created_timestamp", "integer"), ("correlation_id", "string"),
    ("other_fields", "hashmap"),
]
FIELD_ORDER = ["user_id", "locale", "country_code", "device_id", "canonical_url", "subquorl_id",
               "ad_account_id", "business_id", "origin_service", "user_is_employee", "logged_in",
               "app_name", "build_number", "oauth_client_id", "cookie_created_timestamp",
               "correlation_id", "other_fields"]


def fields(ctx):
    """The context part of inspect() as {field: None or the debug text inside Some(..)}."""
    lines = ctx.inspect().split("\n")
    start = lines.index("context: Context {")
    assert lines[-1] == "}"
    out, body, name = {}, lines[start + 1:-1], None
    for line in body:
        if name is None:
            name, _, rest = line.strip().partition(": ")
            if rest == "None,":
                out[name], name = None, None
            else:
                assert rest == "Some(", line
                inner = []
        elif line == "    ),":
            text = "\n".join(inner)
            assert text.endswith(",")
            out[name], name = text[:-1], None
        else:
            inner.append(line[8:])
    assert list(out) == FIELD_ORDER
    return out


def line(key, word):
    return f'"{key}" type mismatch ({word}).'


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raises:
    def __index__(self):
        raise KeyboardInterrupt  # discarded like any other conversion error

    def __float__(self):
        raise ValueError


@pytest.mark.parametrize("key, value, stored", [
    ("user_id", "u1", '"u1"'),
    ("locale", "", '""'),
    ("app_name", "a\0b\"c", r'"a\0b\"c"'),
    ("device_id", type("S", (str,), {"__str__": lambda s: "other"})("raw"), '"raw"'),
    ("logged_in", True, "true"),
    ("user_is_employee", False, "false"),
    ("build_number", True, "1"),
    ("build_number", -1, "-1"),
    ("build_number", 2**31 - 1, "2147483647"),
    ("build_number", -2**31, "-2147483648"),
    ("build_number", Index(7), "7"),
    ("cookie_created_timestamp", 2**63 - 1, "9223372036854775807"),
    ("cookie_created_timestamp", -2**63, "-9223372036854775808"),
    ("other_fields", {}, "{}"),
    ("other_fields", {"a": None}, "{}"),
    ("other_fields", {"x": float("nan"), "y": float("inf")}, "{}"),
])
def test_accepted_values(px, key, value, stored):
    ctx = px.make_ctx({key: value})
    assert ctx.err() is None
    got = fields(ctx)
    assert got[key] == stored
    assert all(v is None for k, v in got.items() if k != key)


@pytest.mark.parametrize("key, value", [
    ("user_id", 5), ("user_id", b"u"), ("user_id", "\ud800"),
    ("logged_in", 1), ("user_is_employee", 0), ("logged_in", "true"),
    ("build_number", 2**31), ("build_number", -2**31 - 1), ("build_number", 3.0),
    ("build_number", "5"), ("build_number", Raises()),
    ("cookie_created_timestamp", 2**63), ("cookie_created_timestamp", 1.5),
    ("other_fields", []), ("other_fields", {1: "x"}), ("other_fields", {"a": 1, "b": [1]}),
    ("other_fields", {"a": {}}), ("other_fields", {"a": b"x"}), ("other_fields", {"\ud800": 1}),
    ("other_fields", {"a": "\ud800"}), ("other_fields", {"a": 2**1024}),
    ("other_fields", {"a": Raises()}),
])
def test_rejected_values_leave_the_field_absent_with_one_line(px, key, value):
    ctx = px.make_ctx({key: value})
    assert ctx.err() == line(key, dict(KEYS)[key])
    assert fields(ctx)[key] is None


def test_none_unknown_keys_and_subclass_hooks_add_nothing(px):
    class Hooked(dict):
        def __getitem__(self, key):
            return "from getitem"

        def __missing__(self, key):
            return "from missing"

    ctx_dict = {key: None for key, _ in KEYS}
    ctx_dict.update({"userId": 5, "User_Id": 5, 7: 5, b"user_id": 5})
    for d in (ctx_dict, Hooked(ctx_dict), Hooked()):
        ctx = px.make_ctx(d)
        assert ctx.err() is None
        assert set(fields(ctx).values()) == {None}


class EqualToEveryStr:
    """A key that a plain lookup by "user_id" finds: the same hash, and equal."""

    def __hash__(self):
        return hash("user_id")

    def __eq__(self, other):
        return True


class StrNeverEqual(str):
    """A str key with user_id's text and hash that compares unequal."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


@pytest.mark.parametrize("key", [
    "user_id", "".join(["user", "_id"]), type("S", (str,), {})("user_id"), EqualToEveryStr(),
    StrNeverEqual("user_id"), "user_id\0", "\ud800", 1, 1.5, b"user_id", None, True, ("user_id",),
], ids=repr)
def test_a_key_is_found_exactly_when_a_plain_lookup_finds_it(px, key):
    # The keys are matched in one walk over the dict, by identity and then by
    # text; what it finds must be what a lookup by the key str would find.
    # A large dict is read by lookups instead; both must agree.
    small = {"locale": "en", key: "u1", "build_number": 5}
    large = dict(small, **{f"extra_{i}": i for i in range(100)})
    for ctx_dict in (small, large):
        expected = '"u1"' if ctx_dict.get("user_id") is not None else None
        ctx = px.make_ctx(ctx_dict)
        assert ctx.err() is None
        assert fields(ctx)["user_id"] == expected
        assert (fields(ctx)["locale"], fields(ctx)["build_number"]) == ('"en"', "5")


def test_error_lines_follow_the_reading_order(px):
    # Built in reverse, so dict order and reading order differ.
    bad = {key: (5 if word == "string" else "x") for key, word in reversed(KEYS)}
    ctx = px.make_ctx(bad)
    assert ctx.err() == "\n".join(line(key, word) for key, word in KEYS)
    assert len(line("user_id", "string")) == 33


@pytest.mark.parametrize("value, shown", [
    (1.0, "Number(1.0)"), (-1.0, "Number(-1.0)"), (1, "Number(1)"), (-5, "Number(-5)"),
    (True, "Bool(true)"), ("1", 'String("1")'), (2**63, "Number(9.223372036854776e18)"),
    (2**70, "Number(1.1805916207174113e21)"), (Index(3), "Number(3)"),
    (type("F", (), {"__float__": lambda s: 2.5})(), "Number(2.5)"),
])
def test_other_fields_values(px, value, shown):
    assert fields(px.make_ctx({"other_fields": {"k": value}}))["other_fields"] == (
        "{\n" + f'    "k": {shown},\n' + "}")


def test_the_context_is_a_snapshot(px):
    inner = {"a": 1}
    ctx_dict = {"user_id": "u", "other_fields": inner}
    ctx = px.make_ctx(ctx_dict)
    before = ctx.inspect()
    inner["b"] = 2
    ctx_dict["user_id"] = "changed"
    ctx_dict.clear()
    assert ctx.inspect() == before


EMPTY_CONTEXT = "context: Context {\n" + "".join(f"    {f}: None,\n" for f in FIELD_ORDER) + "}"


def test_inspect_of_an_empty_context(px):
    ctx = px.make_ctx({})
    assert ctx.err() is None
    assert ctx.inspect() == "err: None \n" + EMPTY_CONTEXT


def test_inspect_of_a_full_context_with_errors(px):
    values = {"user_id": 'u"1', "locale": "", "country_code": "US", "device_id": "d",
              "canonical_url": "c", "subquorl_id": "s", "ad_account_id": "a",
              "business_id": "b", "origin_service": "o", "user_is_employee": True,
              "logged_in": False, "app_name": "x\0y", "build_number": -3,
              "oauth_client_id": "oc", "cookie_created_timestamp": 2**63 - 1,
              "correlation_id": "cid", "other_fields": {"k": [1]}}
    shown = {"user_id": r'"u\"1"', "locale": '""', "country_code": '"US"', "device_id": '"d"',
             "canonical_url": '"c"', "subquorl_id": '"s"', "ad_account_id": '"a"',
             "business_id": '"b"', "origin_service": '"o"', "user_is_employee": "true",
             "logged_in": "false", "app_name": r'"x\0y"', "build_number": "-3",
             "oauth_client_id": '"oc"', "cookie_created_timestamp": "9223372036854775807",
             "correlation_id": '"cid"'}
    expected_context = "context: Context {\n" + "".join(
        f"    {f}: Some(\n        {shown[f]},\n    ),\n" if f in shown else f"    {f}: None,\n"
        for f in FIELD_ORDER) + "}"
    two_bad = dict(values, logged_in=1)
    ctx = px.make_ctx(two_bad)
    assert ctx.inspect() == (
        "err: Some(\n"
        "    GenericError(\n"
        r'        "\"logged_in\" type mismatch (bool).\n\"other_fields\" type mismatch (hashmap).",'
        "\n    ),\n) \n" + expected_context.replace(
            "    logged_in: Some(\n        false,\n    ),\n", "    logged_in: None,\n"))
    ctx = px.make_ctx(dict(values, other_fields={"k": "v"}))
    assert ctx.err() is None
    assert ctx.inspect() == "err: None \n" + expected_context.replace(
        "    other_fields: None,\n",
        '    other_fields: Some(\n        {\n            "k": String("v"),\n        },\n    ),\n')


def test_other_fields_order_differs_between_processes(run_child):
    # The keys come from requests, so their hash is keyed afresh in every
    # process: two processes that build the same map from the same dict (and
    # the same Python hash seed) list it in different orders, where a fixed
    # hash would give one order everywhere.
    source = """
        import pyselvex
        print(pyselvex.make_ctx({"other_fields": {f"key{i}": i for i in range(1000)}}).inspect())
    """
    orders = []
    for _ in range(2):
        result = run_child(source, env={"PYTHONHASHSEED": "0"})
        assert result.returncode == 0, result.stderr
        keys = re.findall(r'^ {12}"(key\d+)": Number\(\d+\),$', result.stdout, re.M)
        assert sorted(keys) == sorted(f"key{i}" for i in range(1000))
        orders.append(keys)
    assert orders[0] != orders[1]


def test_values_whose_code_clears_the_dict_being_read(run_child):
    # Each value's __index__ empties the dicts (dropping their references to
    # the value itself) and fails; __float__ then runs on the same object.
    # Reading through borrowed references would touch freed memory.
    result = run_child("""
        import gc, pyselvex

        class Clearing:
            def __init__(self, *dicts):
                self.dicts = dicts
            def __index__(self):
                for d in self.dicts:
                    d.clear()
                gc.collect()
                raise TypeError("cleared")
            def __float__(self):
                return 2.5

        for _ in range(200):
            inner = {"a": 1}
            outer = {"build_number": 1, "other_fields": inner}
            inner["z"] = Clearing(inner, outer)
            ctx = pyselvex.make_ctx(outer)
            assert ctx.err() is None, ctx.err()
            del inner, outer

            outer = {}
            outer["build_number"] = Clearing(outer)
            outer["user_id"] = "u"
            outer["other_fields"] = {"x": 1}
            ctx = pyselvex.make_ctx(outer)
            assert ctx.err() == '"build_number" type mismatch (integer).', ctx.err()
            del outer
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr
