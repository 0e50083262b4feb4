"""The call boundary: calls keep no references, and a C++ failure reaches
Python as the internal-failure exception."""
import pytest

from conftest import needs_real_allocator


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
