"""The type stub selvex-py/pyselvex.pyi against the built module, and the demo
checked strictly against the stub.

stubtest compares the names, kinds, bases and parameters it can see at
runtime (every callable carries its text signature). It sees no return
types: calling every function, method and attribute shows what each returns,
and a test compares that with the stub; another reads the parameters from the
argument parser's own TypeError texts, so the parser and the stub agree too.
"""
import ast
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import ALL_STAGES
from records import dynamic, experiment

pytest.importorskip("mypy.stubtest", reason="mypy is not installed (Debian package python3-mypy)")

SELVEX_PY = Path(__file__).resolve().parents[1]
REPO = SELVEX_PY.parent
STUB = SELVEX_PY / "pyselvex.pyi"
ALLOWLIST = SELVEX_PY / "stubtest-allowlist.txt"
DEMO = REPO / "examples" / "demo.py"

CONFIG = {"e": experiment(1, "e", "user_id", emit_event=True),
          "b": dynamic(2, "b", True), "i": dynamic(3, "i", -5), "x": dynamic(4, "x", 2.5),
          "s": dynamic(5, "s", "t"), "m": dynamic(6, "m", {"k": [1, None]})}
# The feature each method asks for (the experiment "e" when not listed).
FEATURE_FOR = {"get_bool": "b", "get_int": "i", "get_float": "x", "get_string": "s",
               "get_map": "m"}


@pytest.fixture
def config_path(write_file):
    return write_file(CONFIG)


def stub_functions():
    """{(class name or None, name): ast.FunctionDef} of every function,
    method and property of the stub."""
    found = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            found[None, node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[node.name, item.name] = item
    return found


def is_property(node):
    return any(getattr(d, "id", None) == "property" for d in node.decorator_list)


def parameter_names(owner, node):
    a = node.args
    assert not (a.posonlyargs or a.vararg or a.kwonlyargs or a.kwarg), node.name
    assert all(isinstance(d, ast.Constant) and d.value is None for d in a.defaults), node.name
    return [arg.arg for arg in a.args][1 if owner else 0:]


def walk(px, config_path):
    """Calls every function, method and property of the stub on objects that
    the module returns, the result objects' own ones included, starting from
    the module's functions and Selvex(path). Returns the list of
    ((class name or None, name), returned value) and one object per class."""
    stub = stub_functions()
    stub_classes = {owner for owner, _ in stub}
    ctx = px.make_ctx({"user_id": "u"})
    calls = [((None, "init"), lambda: px.init(ALL_STAGES, config_path)),
             ((None, "init"), lambda: px.init(ALL_STAGES, config_path + ".absent")),
             ((None, "make_ctx"), lambda: px.make_ctx({"user_id": "u"})),
             ((None, "make_ctx"), lambda: px.make_ctx({"user_id": 5})),
             ((None, "version"), px.version),
             (("Selvex", "__new__"), lambda: px.Selvex(config_path))]
    results, objects = [], {}

    def visit(value):
        if isinstance(value, dict):
            for item in value.values():
                visit(item)
        cls = type(value).__name__
        if type(value).__module__ != "builtins" or cls not in stub_classes:
            return
        objects.setdefault(cls, value)
        for (owner, name), node in stub.items():
            if owner != cls or name == "__new__":
                continue
            if is_property(node):
                calls.append(((owner, name), lambda o=value, n=name: getattr(o, n)))
            else:
                by_name = {"feature_name": FEATURE_FOR.get(name, "e"), "ctx": ctx,
                           "identifier_type": None}
                args = [by_name[p] for p in parameter_names(owner, node)]
                calls.append(((owner, name), lambda o=value, n=name, a=args: getattr(o, n)(*a)))

    while calls:
        key, call = calls.pop()
        value = call()
        results.append((key, value))
        visit(value)
    return results, objects


def returned_objects(px, config_path):
    """One object of each class of the module, by class name."""
    return walk(px, config_path)[1]


def run_python(args, cwd, extra_path=()):
    """Runs this interpreter with the stub directory on MYPYPATH and the
    module importable as in this process; returns (exit code, output)."""
    env = dict(os.environ)
    env["MYPYPATH"] = str(SELVEX_PY)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [*extra_path, env.get("PYTHONPATH")] if p)
    done = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


def allowlisted_names():
    lines = (line.split("#")[0].strip() for line in ALLOWLIST.read_text().splitlines())
    return {line.removeprefix("pyselvex.") for line in lines if line}


def test_stubtest_finds_no_difference(tmp_path):
    code, output = run_python(["-m", "mypy.stubtest", "pyselvex", "--allowlist", str(ALLOWLIST)],
                              cwd=tmp_path)
    assert code == 0, f"stubtest reports differences from the stub:\n{output}"


def test_stubtest_checks_the_classes_reached_only_as_return_values(px, config_path, tmp_path):
    # Bound to their names in the module, the real type objects let stubtest
    # compare their methods and attributes too, with no allowlist.
    objects = returned_objects(px, config_path)
    assert set(objects) - set(px.__all__) == allowlisted_names()
    child = textwrap.dedent("""\
        import sys
        import pyselvex
        from mypy import stubtest
        from test_stubs import returned_objects
        for name, obj in returned_objects(pyselvex, sys.argv[1]).items():
            setattr(pyselvex, name, type(obj))
        sys.exit(stubtest.test_stubs(stubtest.parse_options(["pyselvex"])))
        """)
    code, output = run_python(["-c", child, config_path], cwd=tmp_path,
                              extra_path=[str(Path(__file__).parent)])
    assert code == 0, f"stubtest reports differences from the stub:\n{output}"


def runtime_signature(call):
    """(required parameter names, number of parameters), read from the
    argument parser's TypeError texts."""
    try:
        call()
        required = []
    except TypeError as e:
        missing = re.search(r"missing \d+ required positional arguments?: (.*)", str(e))
        assert missing, e
        required = re.findall(r"'([^']*)'", missing.group(1))
    with pytest.raises(TypeError) as excinfo:
        call(*[None] * 9)
    text = str(excinfo.value)
    if "takes no arguments" in text:
        return required, 0
    total = re.search(r"takes (?:from \d+ to )?(\d+) positional arguments? but 9 were given", text)
    assert total, text
    return required, int(total.group(1))


def test_stub_parameters_are_the_ones_the_module_parses(px, config_path):
    objects = returned_objects(px, config_path)
    for (owner, name), node in stub_functions().items():
        if is_property(node):
            continue
        names = parameter_names(owner, node)
        required = len(names) - len(node.args.defaults)
        if owner is None:
            call = getattr(px, name)
        elif name == "__new__":
            call = getattr(px, owner)
        else:
            call = getattr(objects[owner], name)
        where = f"{owner}.{name}" if owner else name
        assert runtime_signature(call) == (names[:required], len(names)), where
        if names:
            # Every stub parameter is accepted by keyword; None then fails
            # the first one's conversion, so nothing runs.
            with pytest.raises(TypeError, match=f"^argument '{names[0]}'"):
                call(**dict.fromkeys(names))


SCALARS = {"str": str, "int": int, "float": float, "bool": bool}


def conforms(value, annotation):
    """Whether `value` has the type the stub's annotation (an ast node) names;
    scalars must have exactly that type, so a bool is no int here."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return conforms(value, annotation.left) or conforms(value, annotation.right)
    if isinstance(annotation, ast.Subscript) and annotation.value.id == "list":
        return type(value) is list and all(conforms(v, annotation.slice) for v in value)
    if isinstance(annotation, ast.Subscript) and annotation.value.id == "dict":
        key, item = annotation.slice.elts
        return type(value) is dict and all(conforms(k, key) and conforms(v, item)
                                           for k, v in value.items())
    if isinstance(annotation, ast.Name):
        if annotation.id == "Any":
            return True
        if annotation.id in SCALARS:
            return type(value) is SCALARS[annotation.id]
        return type(value).__name__ == annotation.id
    raise AssertionError(f"no check for the annotation {ast.unparse(annotation)}")


def test_every_call_returns_what_the_stub_annotates(px, config_path):
    stub = stub_functions()
    results, _ = walk(px, config_path)
    assert {key for key, _ in results} == set(stub)
    for key, value in results:
        returns = stub[key].returns
        assert conforms(value, returns), \
            f"{key} returned {value!r}; the stub says {ast.unparse(returns)}"


def test_stub_classes_have_the_runtime_bases(px, config_path):
    objects = returned_objects(px, config_path)
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            runtime = getattr(px, node.name, None) or type(objects[node.name])
            stub_bases = [base.id for base in node.bases] or ["object"]
            assert stub_bases == [base.__name__ for base in runtime.__bases__], node.name


def test_demo_passes_strict_mypy(tmp_path):
    code, output = run_python(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                               str(DEMO)], cwd=tmp_path)
    assert code == 0, f"mypy --strict {DEMO.relative_to(REPO)}:\n{output}"
