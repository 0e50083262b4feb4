"""Reading the configuration file, seen through Selvex(path) and init()."""
import errno
import os
import platform
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import needs_real_allocator, os_error

IO = "Std io error: "
JSON = "Json error: "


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
    assert px.init("darkmode", path).err() == message + "."
    return text


def test_open_failures_are_io_errors(px, tmp_path, write_file):
    existing = write_file("{}")
    cases = [
        (str(tmp_path / "missing.json"), IO + os_error(errno.ENOENT)),
        ("", IO + os_error(errno.ENOENT)),
        (existing + "/x", IO + os_error(errno.ENOTDIR)),
        # The prefix before the NUL names a valid file; it must not be opened.
        (existing + "\0.json", IO + "data provided contains a nul byte"),
        (existing + "\0", IO + "data provided contains a nul byte"),
    ]
    for path, expected in cases:
        assert load_error(px, path) == expected
    px.Selvex(existing)  # the prefix alone loads


@needs_real_allocator
def test_a_file_that_claims_a_huge_size_is_read_as_it_comes(run_child, tmp_path):
    # A sparse file of 64 GiB whose text fails at its second byte: the room
    # for its text is taken as the text comes, so even an address space
    # that could never hold the file gives the reader's error.
    path = tmp_path / "sparse.json"
    with open(path, "wb") as f:
        f.write(b"{x")
        f.truncate(64 << 30)
    result = run_child(f"""
        import resource, pyselvex
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        limit = size + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            pyselvex.Selvex({str(path)!r})
        except pyselvex.SelvexInitException as error:
            print(error.args[0])
    """)
    assert result.stdout == (
        "Selvex initialization failed: Json error: key must be a string at line 1 column 2\n"
    ), result.stderr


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



# ---- loads interrupted by signals ---------------------------------------------
# A FIFO blocks the open while it has no writer, and a read while its writer
# sends nothing. The load holds the interpreter lock, so no thread of the
# loading process can act meanwhile: the test itself drives a child process,
# signalling it only once its main thread waits inside the system call under
# test (as /proc shows), so that every signal interrupts that call.

BLOCKING_CALLS = {"x86_64": {"openat": 257, "read": 0}, "aarch64": {"openat": 56, "read": 63}}

CHILD_PRELUDE = """
import os, signal, sys, pyselvex
# Ctrl-C raises KeyboardInterrupt even when the test runs where SIGINT is
# ignored (a background job), which the child would otherwise inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
fifo = sys.argv[1]
LOADERS = [("Selvex", pyselvex.Selvex), ("init", lambda path: pyselvex.init("value", path))]

def report(*words):
    print(*words, flush=True)

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))
"""

CONFIG = (b'{"dc": {"id": 1, "name": "dc", "enabled": true, "version": "1", "owner": "o",'
          b' "type": "dynamic_config", "value": 5, "experiment": {"experiment_version": 2}}}')


class Child:
    """A child interpreter running `source` with the FIFO's path as argv[1],
    driven step by step. A watchdog kills it if the steps stall."""

    def __init__(self, source, fifo):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(source), fifo],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
        self.watchdog = threading.Timer(60, self.proc.kill)
        self.watchdog.start()
        self.calls = BLOCKING_CALLS[platform.machine()]

    def line(self):
        line = self.proc.stdout.readline()
        assert line, f"the child ended ({self.proc.wait()}): " + self.proc.stderr.read()
        return line.rstrip("\n")

    def wait_blocked(self, call):
        number = str(self.calls[call])
        while True:
            assert self.proc.poll() is None, self.proc.stderr.read()
            with open(f"/proc/{self.proc.pid}/syscall") as status:
                if status.read().split()[0] == number:
                    return
            time.sleep(0.002)

    def interrupt(self, call, signum):
        self.wait_blocked(call)
        os.kill(self.proc.pid, signum)

    def finish(self):
        assert self.proc.wait() == 0, self.proc.stderr.read()
        self.watchdog.cancel()


@pytest.fixture
def fifo(tmp_path):
    path = str(tmp_path / "config.fifo")
    os.mkfifo(path)
    return path


needs_blocking_calls = pytest.mark.skipif(
    platform.machine() not in BLOCKING_CALLS, reason="blocking system call numbers not known")


@needs_blocking_calls
def test_ctrl_c_ends_a_blocked_load(fifo):
    # Blocked in the open (no writer), then in a read (a writer that sends
    # nothing): SIGINT ends Selvex(path) and init alike with KeyboardInterrupt,
    # and the FIFO is closed.
    child = Child("""
        for call in ("openat", "read"):
            if call == "read":
                writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            for name, load in LOADERS:
                before = open_descriptors()
                report("loading")
                try:
                    load(fifo)
                    report("returned")
                except KeyboardInterrupt:
                    report(call, name, "KeyboardInterrupt", open_descriptors() == before)
    """, fifo)
    for call in ("openat", "read"):
        for name in ("Selvex", "init"):
            assert child.line() == "loading"
            child.interrupt(call, signal.SIGINT)
            assert child.line() == f"{call} {name} KeyboardInterrupt True"
    child.finish()


@needs_blocking_calls
def test_a_handler_that_does_not_raise_lets_the_load_go_on(fifo):
    # SIGALRM's handler only reports. It runs inside the blocked open and the
    # blocked read, each of which is then retried, until the test opens the
    # FIFO and then writes a whole configuration.
    child = Child("""
        signal.signal(signal.SIGALRM, lambda signum, frame: report("handled"))
        for name, load in LOADERS:
            before = open_descriptors()
            report("loading")
            loaded = load(fifo)
            value = loaded.get_int("dc", pyselvex.make_ctx({}))
            report(name, getattr(value, "val", lambda: value)(), open_descriptors() == before)
    """, fifo)
    for name in ("Selvex", "init"):
        assert child.line() == "loading"
        child.interrupt("openat", signal.SIGALRM)
        assert child.line() == "handled"
        child.wait_blocked("openat")  # retried: a writer may now open
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        child.interrupt("read", signal.SIGALRM)
        assert child.line() == "handled"
        os.write(writer, CONFIG)
        os.close(writer)
        assert child.line() == f"{name} 5 True"
    child.finish()
