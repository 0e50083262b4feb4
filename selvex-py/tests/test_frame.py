"""The class frame: how every class looks from Python, argument placement
and conversion errors, borrowed arguments."""
import gc
import inspect
import weakref

import pytest

from conftest import measures_resident_memory, needs_real_allocator


def test_classes_are_plain_builtins_heap_types(px):
    ctx = px.make_ctx({})
    cls = type(ctx)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", "PyContext", "PyContext")
    assert cls.__doc__ is None
    assert repr(ctx).startswith("<builtins.PyContext object at 0x")
    assert ctx == ctx and ctx != px.make_ctx({}) and hash(ctx) == hash(ctx)
    with pytest.raises(AttributeError):
        ctx.anything = 1
    with pytest.raises(AttributeError):
        ctx.__dict__
    with pytest.raises(TypeError):
        weakref.ref(ctx)
    assert not gc.is_tracked(ctx)
    assert [n for n in vars(cls) if not n.startswith("__")] == ["inspect", "err"]
    assert cls.inspect.__doc__ is None


def test_callables_show_their_signature_and_no_docstring(px):
    methods = type(px.init("", "absent.json"))
    cases = [(px.make_ctx, "(ctx_dict)"), (px.version, "()"),
             (px.init, "(decisionmakers, filename)"),
             (methods.choose, "(self, /, feature_name, ctx, identifier_type=None)"),
             (methods.err, "(self, /)")]
    for function, signature in cases:
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ is None


def test_no_constructor_and_no_subclassing(px):
    cls = type(px.make_ctx({}))
    for make in (lambda: cls(), lambda: cls({}), lambda: cls.__new__(cls)):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            make()
    classes = [cls] + ([px.Selvex] if hasattr(px, "Selvex") else [])
    for base in classes:
        with pytest.raises(TypeError):
            type("Sub", (base,), {})
    if hasattr(px, "Selvex"):
        assert px.Selvex.__doc__ is None and px.Selvex.__module__ == "builtins"


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "make_ctx() missing 1 required positional argument: 'ctx_dict'"),
    (({}, {}), {}, "make_ctx() takes 1 positional arguments but 2 were given"),
    (({}, {}, {}), {"ctx_dict": {}}, "make_ctx() takes 1 positional arguments but 3 were given"),
    ((), {"ctx": {}}, "make_ctx() got an unexpected keyword argument 'ctx'"),
    (({},), {"ctx_dict": {}}, "make_ctx() got multiple values for argument 'ctx_dict'"),
    (([],), {}, "argument 'ctx_dict': 'list' object cannot be converted to 'PyDict'"),
    ((None,), {}, "argument 'ctx_dict': 'NoneType' object cannot be converted to 'PyDict'"),
    ((), {"ctx_dict": "x"}, "argument 'ctx_dict': 'str' object cannot be converted to 'PyDict'"),
])
def test_argument_errors(px, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        px.make_ctx(*args, **kwargs)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_keyword_form_and_dict_subclass_are_accepted(px):
    class D(dict):
        pass
    assert px.make_ctx(ctx_dict={}).err() is None
    assert px.make_ctx(D(user_id="u")).err() is None


def test_conversion_error_names_the_qualname(px):
    class Outer:
        class Inner:
            pass

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise RuntimeError("no name")
            return super().__getattribute__(name)

    Unnamed = Meta("Unnamed", (), {})
    cases = [(Outer.Inner(), "test_conversion_error_names_the_qualname.<locals>.Outer.Inner"),
             (Unnamed(), "<failed to extract type name>")]
    for value, name in cases:
        with pytest.raises(TypeError) as caught:
            px.make_ctx(value)
        assert str(caught.value) == (
            f"argument 'ctx_dict': '{name}' object cannot be converted to 'PyDict'")


def test_methods_without_parameters_reject_arguments(px):
    ctx = px.make_ctx({})
    with pytest.raises(TypeError):
        ctx.inspect(1)
    with pytest.raises(TypeError):
        ctx.err(x=1)
    # A method called through its class with another object as self.
    with pytest.raises(TypeError):
        type(ctx).inspect(object())


needs_selvex = pytest.mark.skipif("not hasattr(__import__('pyselvex'), 'Selvex')")


@needs_selvex
def test_methods_use_the_class_name_and_optional_parameters(px, write_file):
    selvex = px.Selvex(write_file("{}"))
    ctx = px.make_ctx({})
    cases = [
        (lambda: selvex.choose_all(ctx, None, 1),
         "Selvex.choose_all() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: selvex.choose(),
         "Selvex.choose() missing 2 required positional arguments: 'feature_name' and 'ctx'"),
        (lambda: selvex.choose("f", ctx, identifier_type="user_id"),
         "Selvex.choose() got an unexpected keyword argument 'identifier_type'"),
        (lambda: selvex.choose(1, {}),
         "argument 'feature_name': 'int' object cannot be converted to 'PyString'"),
        (lambda: selvex.choose("f", px),
         "argument 'ctx': 'module' object cannot be converted to 'PyContext'"),
        (lambda: selvex.choose("f", ctx=[]),
         "argument 'ctx': 'list' object cannot be converted to 'PyContext'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    # Optional parameters left out, or given as None, keyword or positional.
    assert selvex.choose_all(ctx) == selvex.choose_all(ctx, None) == {}
    assert selvex.choose_all(ctx=ctx, identifier_type="user_id") == {}


@needs_selvex
def test_str_arguments_are_read_raw(px, write_file):
    path = write_file("{}")

    class Path(str):
        def __str__(self):
            return "/nonexistent"
    assert type(px.Selvex(Path(path))).__name__ == "Selvex"
    with pytest.raises(UnicodeEncodeError):
        px.Selvex("\ud800")
    with pytest.raises(TypeError) as caught:
        px.Selvex(path.encode())
    assert str(caught.value) == "argument 'path': 'bytes' object cannot be converted to 'PyString'"


def test_calls_keep_no_references(px):
    import sys
    ctx_dict = {"user_id": "u", "other_fields": {"a": 1}}
    ctx = px.make_ctx(ctx_dict)
    counts = sys.getrefcount(ctx_dict), sys.getrefcount(ctx)
    for _ in range(5):
        px.make_ctx(ctx_dict)
        ctx.inspect()
        with pytest.raises(TypeError):
            px.make_ctx(ctx_dict, ctx_dict)
    assert (sys.getrefcount(ctx_dict), sys.getrefcount(ctx)) == counts


@needs_real_allocator
def test_a_cpp_failure_reaches_python_as_the_internal_failure(run_child):
    # Copying a str that fills most of the allowed address space fails inside
    # the C++ code (std::bad_alloc). The boundary turns that into
    # pyselvex.InternalFailure, a BaseException that `except Exception`
    # lets through, and the interpreter and the module keep working.
    result = run_child("""
        import resource, pyselvex

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        big = "x" * (128 << 20)
        limit = address_space() + (48 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            try:
                pyselvex.make_ctx({"user_id": big})
            except Exception:
                print("caught by except Exception")
        except BaseException as error:
            kind = type(error)
            print(kind.__module__, kind.__name__, kind.__bases__ == (BaseException,),
                  len(error.args) == 1 and isinstance(error.args[0], str))
        del big
        assert pyselvex.make_ctx({"user_id": 5}).err() == '"user_id" type mismatch (string).'
        assert not hasattr(pyselvex, "InternalFailure")
        print("ok")
    """)
    assert result.stdout == "pyselvex InternalFailure True True\nok\n", result.stderr



# ---- cycle collection -------------------------------------------------------
# Decision (its value), GetMapRes and GetExperimentRes (their val()) hand out
# a dict the caller may make point back at the object. Those three classes
# take part in cycle collection; every other class stays untracked.

CYCLE_CONFIG = """{
    "dc": {"id": 1, "name": "dc", "enabled": true, "version": "1", "owner": "o",
           "type": "dynamic_config", "value": {"k": 1}, "experiment": {"experiment_version": 2}},
    "exp": {"id": 2, "name": "exp", "enabled": true, "version": "1", "owner": "o",
            "type": "range_variant", "experiment": {"experiment_version": 3,
            "bucket_val": "user_id", "variants": [{"name": "on", "range_start": 0, "range_end": 1}]}}
}"""

# Source shared with the child process of the memory test: engines loaded
# from CYCLE_CONFIG at `path`, and for each class a maker of (object, the dict
# it hands out).
CYCLE_SETUP = """
import pyselvex
selvex, ps = pyselvex.Selvex(path), pyselvex.init("value", path)
ctx = pyselvex.make_ctx({"user_id": "u"})

def decision():
    d = selvex.choose("dc", ctx)
    return d, d.value

def map_res():
    r = ps.get_map("dc", ctx)
    return r, r.val()

def experiment_res():
    r = ps.get_experiment("exp")
    return r, r.val()

MAKERS = {"Decision": decision, "GetMapRes": map_res, "GetExperimentRes": experiment_res}
"""


@pytest.fixture(scope="module")
def cycles(tmp_path_factory):
    path = tmp_path_factory.mktemp("cycles") / "config.json"
    path.write_text(CYCLE_CONFIG)
    namespace = {"path": str(path)}
    exec(CYCLE_SETUP, namespace)
    return namespace


@needs_selvex
@pytest.mark.parametrize("name", ["Decision", "GetMapRes", "GetExperimentRes"])
def test_a_cycle_through_a_value_holder_is_collected(cycles, name):
    freed = []

    class Probe:
        def __del__(self):
            freed.append(1)

    obj, held = cycles["MAKERS"][name]()
    assert type(obj).__name__ == name and type(held) is dict
    assert gc.is_tracked(obj)
    assert held in gc.get_referents(obj) and type(obj) in gc.get_referents(obj)
    gc.disable()
    try:
        held["self"] = obj
        held["probe"] = Probe()
        del obj, held
        assert freed == []  # reference counting alone cannot free a cycle
        gc.collect()
        assert freed == [1]
    finally:
        gc.enable()


@needs_selvex
def test_objects_holding_no_python_objects_stay_untracked(px, cycles):
    selvex, ps, ctx = cycles["selvex"], cycles["ps"], cycles["ctx"]
    objects = [selvex, ps, ctx, selvex.get_feature("exp"), ps.get_bool("dc", ctx),
               ps.get_int("dc", ctx), ps.get_float("dc", ctx), ps.get_string("dc", ctx),
               ps.choose("exp", ctx), ps.choose_all(ctx)]
    assert [type(o).__name__ for o in objects if gc.is_tracked(o)] == []
    # A decision without a dict value is still of the collected class.
    assert gc.is_tracked(selvex.choose("exp", ctx))


def call_tp_clear(obj):
    """Runs the type's clear slot on a live object, as the collector would on
    an object of an unreachable cycle."""
    import ctypes
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    py_tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), py_tp_clear))
    assert clear(obj) == 0


@needs_selvex
def test_a_cleared_object_stays_usable(cycles):
    d, value = cycles["MAKERS"]["Decision"]()
    m, _ = cycles["MAKERS"]["GetMapRes"]()
    e, _ = cycles["MAKERS"]["GetExperimentRes"]()
    for obj in (d, m, e):
        call_tp_clear(obj)
        call_tp_clear(obj)  # twice is harmless
    assert value == {"k": 1}  # the caller's reference outlives the clear
    assert d.value is None and d.feature_name == "dc" and d.value_type == "map"
    assert m.val() is None and m.err() is None and m.inspect().startswith("err: None, val: Py(0x")
    assert e.val() is None and e.inspect() == "err: None, val: None"
    for obj in (d, m, e):  # nothing but the type is left to visit
        assert [r for r in gc.get_referents(obj) if r is not None] == [type(obj)]


@needs_selvex
@measures_resident_memory
def test_memory_stays_flat_over_many_cycles(run_child, cycles):
    # Resident memory after 20,000 and after 100,000 cycles (a third through
    # each class), with the collector running on its own as in a service.
    result = run_child(f"""
        path = {cycles["path"]!r}
        {CYCLE_SETUP!s}
        import gc, os
        makers = list(MAKERS.values())

        def resident_bytes():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        marks = {{}}
        for i in range(1, 100_001):
            obj, held = makers[i % 3]()
            held["self"] = obj
            held["payload"] = [i] * 20
            del obj, held
            if i in (20_000, 100_000):
                marks[i] = resident_bytes()
        print(marks[100_000] - marks[20_000])
    """.replace("\n        ", "\n"))
    assert result.returncode == 0, result.stderr
    growth = int(result.stdout)
    # Kept alive, the 80,000 cycles in between hold over 100 MB.
    assert growth < 8 << 20, growth
