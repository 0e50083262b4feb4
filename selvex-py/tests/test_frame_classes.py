"""Classes of the frame: how every class looks from Python (a plain heap type
of "builtins", no constructor, no subclassing) and which classes take part in
cycle collection."""
import gc
import weakref

import pytest

from conftest import measures_resident_memory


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


def test_no_constructor_and_no_subclassing(px):
    cls = type(px.make_ctx({}))
    for make in (lambda: cls(), lambda: cls({}), lambda: cls.__new__(cls)):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            make()
    for base in (cls, px.Selvex):
        with pytest.raises(TypeError):
            type("Sub", (base,), {})
    assert px.Selvex.__doc__ is None and px.Selvex.__module__ == "builtins"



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
def cycles(write_file):
    namespace = {"path": write_file(CYCLE_CONFIG)}
    exec(CYCLE_SETUP, namespace)
    return namespace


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
