"""The class frame: how every class looks from Python, argument placement
and conversion errors, borrowed arguments."""
import gc
import weakref

import pytest

from conftest import needs_real_allocator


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
