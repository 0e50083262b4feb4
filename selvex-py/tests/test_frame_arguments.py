"""Argument placement: the signatures callables show, the TypeError texts for
arguments placed wrongly, optional parameters, and the "argument '<name>'"
prefix of a conversion error."""
import inspect

import pytest


def test_callables_show_their_signature_and_no_docstring(px):
    methods = type(px.init("", "absent.json"))
    cases = [(px.make_ctx, "(ctx_dict)"), (px.version, "()"),
             (px.init, "(decisionmakers, filename)"),
             (methods.choose, "(self, /, feature_name, ctx, identifier_type=None)"),
             (methods.err, "(self, /)")]
    for function, signature in cases:
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ is None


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


def test_methods_without_parameters_reject_arguments(px):
    ctx = px.make_ctx({})
    with pytest.raises(TypeError):
        ctx.inspect(1)
    with pytest.raises(TypeError):
        ctx.err(x=1)
    # A method called through its class with another object as self.
    with pytest.raises(TypeError):
        type(ctx).inspect(object())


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
