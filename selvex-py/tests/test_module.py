"""The module pyselvex: its namespace, version(), the five exception types."""
import pytest

PUBLIC_NAMES = ["init", "make_ctx", "version", "SelvexException", "SelvexInitException",
                "PartialLoadException", "FeatureNotFoundException", "ValueTypeMismatchException",
                "Selvex"]


def test_all_lists_exactly_the_public_names_in_order(px):
    assert type(px.__all__) is list
    assert px.__all__ == PUBLIC_NAMES
    assert sorted(n for n in vars(px) if not n.startswith("_")) == sorted(PUBLIC_NAMES)
    # The namespace holds nothing else, not even the internal-failure type.
    assert not hasattr(px, "__version__") and not hasattr(px, "InternalFailure")
    assert px.__doc__ == ""


def test_module_functions_are_builtins_bound_to_the_module(px):
    for name in ("init", "make_ctx", "version"):
        function = getattr(px, name)
        assert function.__doc__ is None
        assert function.__module__ == "pyselvex"
        assert function.__self__ is px
        assert function.__name__ == name


def test_version(px):
    assert px.version() == "1.3.0"
    assert px.version() is not px.version()
    for args, kwargs in [((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError):
            px.version(*args, **kwargs)


EXCEPTIONS = [
    ("SelvexException", Exception, "Selvex API error."),
    ("SelvexInitException", Exception, "Selvex initialization failed."),
    ("PartialLoadException", "SelvexInitException",
     "Selvex partially loaded during initialization and contains errors."),
    ("FeatureNotFoundException", "SelvexException", "Selvex feature not found error."),
    ("ValueTypeMismatchException", "SelvexException", "Value type mismatch."),
]


@pytest.mark.parametrize("name, base, doc", EXCEPTIONS)
def test_exception_types(px, name, base, doc):
    exception = getattr(px, name)
    base = getattr(px, base) if isinstance(base, str) else base
    assert exception.__bases__ == (base,)
    assert (exception.__module__, exception.__name__, exception.__doc__) == ("pyselvex", name, doc)
    # Ordinary exception classes: any arguments, caught by their bases, subclassable.
    with pytest.raises(base) as caught:
        raise exception("a", 2, None)
    assert caught.value.args == ("a", 2, None)
    assert issubclass(type("Sub", (exception,), {}), exception)


def test_init_and_api_exceptions_are_separate_families(px):
    assert not issubclass(px.PartialLoadException, px.SelvexException)
    assert not issubclass(px.SelvexInitException, px.SelvexException)
    assert not issubclass(px.FeatureNotFoundException, px.SelvexInitException)


def test_a_second_import_gets_the_same_types(run_child):
    # CPython runs PyInit again for a re-import; the process-wide slots must
    # hand the new module the very same exception and class objects.
    result = run_child("""
        import importlib, sys
        import pyselvex as first
        ctx_type = type(first.make_ctx({}))
        del sys.modules["pyselvex"]
        second = importlib.import_module("pyselvex")
        assert second is not first
        for name in first.__all__:
            if name[0].isupper():
                assert getattr(second, name) is getattr(first, name), name
        assert type(second.make_ctx({})) is ctx_type
        assert second.__all__ == first.__all__
        print("ok")
    """)
    assert result.stdout == "ok\n", result.stderr
