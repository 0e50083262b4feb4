"""Reading the configuration file, seen through Selvex(path) and init()."""
import errno
import os

import pytest

pytestmark = pytest.mark.skipif("not hasattr(__import__('pyselvex'), 'Selvex')")

IO = "Std io error: "
JSON = "Json error: "


def os_error(number):
    return f"{os.strerror(number)} (os error {number})"


def load_error(px, path):
    """The display text of the load error, checked the same way through both
    constructors: Selvex raises it, init stores it."""
    with pytest.raises(px.SelvexInitException) as caught:
        px.Selvex(path)
    assert type(caught.value) is px.SelvexInitException
    (message,) = caught.value.args
    prefix = "Selvex initialization failed: "
    assert message.startswith(prefix)
    text = message[len(prefix):]
    if hasattr(px, "init"):
        assert px.init("darkmode", path).err() == message + "."
    return text


def test_open_failures_are_io_errors(px, tmp_path):
    existing = tmp_path / "c.json"
    existing.write_text("{}")
    cases = [
        (str(tmp_path / "missing.json"), IO + os_error(errno.ENOENT)),
        ("", IO + os_error(errno.ENOENT)),
        (str(existing) + "/x", IO + os_error(errno.ENOTDIR)),
        # The prefix before the NUL names a valid file; it must not be opened.
        (str(existing) + "\0.json", IO + "data provided contains a nul byte"),
        (str(existing) + "\0", IO + "data provided contains a nul byte"),
    ]
    for path, expected in cases:
        assert load_error(px, path) == expected
    px.Selvex(str(existing))  # the prefix alone loads


def test_a_directory_fails_at_its_first_read(px, tmp_path):
    assert load_error(px, str(tmp_path)) == JSON + os_error(errno.EISDIR)


@pytest.mark.parametrize("content, expected", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("\n\n", "EOF while parsing a value at line 3 column 0"),
    ("{} {}", "trailing characters at line 1 column 4"),
    ("{}\r\r}", "trailing characters at line 1 column 5"),
    (b"\xef\xbb\xbf{}", "expected value at line 1 column 1"),
    # The error lies past the first 8192-byte read of the file.
    ("[" + "1," * 5000 + "x]", "expected value at line 1 column 10002"),
    ("\n" * 9000 + "{]", "key must be a string at line 9001 column 2"),
])
def test_reader_errors_carry_their_position(px, write_file, content, expected):
    assert load_error(px, write_file(content)) == JSON + expected


def test_valid_documents_load(px, write_file):
    for content in ["{}", "{}  \n\t\r\n ", " " * 20000 + "{}" + "\n" * 20000]:
        assert type(px.Selvex(write_file(content))) is px.Selvex
    # A relative path resolves against the current directory, unexpanded.
    path = write_file("{}", name="relative.json")
    cwd = os.getcwd()
    try:
        os.chdir(os.path.dirname(path))
        px.Selvex("relative.json")
        with pytest.raises(px.SelvexInitException):
            px.Selvex("~/relative.json")
    finally:
        os.chdir(cwd)


def test_the_file_is_closed_on_every_path(px, write_file, tmp_path):
    paths = [write_file("{}"), write_file("{} x"), write_file(""), str(tmp_path),
             str(tmp_path / "missing")]
    fd_dir = "/proc/self/fd"
    before = len(os.listdir(fd_dir))
    for _ in range(50):
        for path in paths:
            try:
                px.Selvex(path)
            except px.SelvexInitException:
                pass
    assert len(os.listdir(fd_dir)) == before
