"""Runs exercise.py under valgrind's memcheck twice, with few and with many
rounds, and fails when memcheck reports an error or a definite leak, or when
more memory is in use at exit after more rounds: a leak that grows with the
number of calls, of the module's own memory or of Python objects it holds on
to (those stay reachable through the interpreter's lists, so memcheck alone
would not call them lost).

    python3 run.py <folder holding pyselvex.abi3.so> [few] [many]
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Memory in use at exit may differ by a little between runs (a dict resized
# at another moment, a free list), never by a multiple of the rounds.
SLACK_BYTES = 4096


def memcheck(module_dir, rounds):
    env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONPATH=module_dir)
    command = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
               "--errors-for-leak-kinds=definite", "--num-callers=40",
               f"--suppressions={os.path.join(HERE, 'valgrind.supp')}",
               sys.executable, os.path.join(HERE, "exercise.py"), str(rounds)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    report = done.stderr
    if done.returncode != 0:
        sys.exit(f"exercise.py failed with {rounds} rounds:\n{done.stdout}\n{report}")
    errors = int(re.search(r"ERROR SUMMARY: (\d+) errors", report).group(1))
    in_use = int(re.search(r"in use at exit: ([\d,]+) bytes", report).group(1).replace(",", ""))
    return errors, in_use, report


def main():
    module_dir = sys.argv[1]
    few = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    many = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    results = {}
    for rounds in (few, many):
        errors, in_use, report = memcheck(module_dir, rounds)
        print(f"{rounds} rounds: {errors} memcheck errors, {in_use} bytes in use at exit")
        if errors:
            sys.exit(report)
        results[rounds] = (in_use, report)
    growth = results[many][0] - results[few][0]
    if growth > SLACK_BYTES:
        sys.exit(f"{growth} more bytes in use at exit after {many} rounds than after {few}: "
                 f"something is kept per call\n{results[many][1]}")
    print("no leak that grows with the calls")


if __name__ == "__main__":
    main()
