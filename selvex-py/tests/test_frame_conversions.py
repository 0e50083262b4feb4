"""Conversions of arguments: the names the conversion TypeError uses, and str
arguments read raw."""
import pytest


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
