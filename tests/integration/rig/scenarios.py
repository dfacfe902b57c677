"""The scenario runner: a table of independent cases run in parallel, one line per case and an
"N passed, N failed" summary; expect and expect_equal raise the case's failure.

QUORV_ROW=TEXT in the environment runs only the rows whose name contains TEXT, in any case."""
import concurrent.futures
import os
import re
import sys
import traceback

from .base import Scratch


class CaseFailure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CaseFailure(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        fmt = (lambda v: f"{v:#x}") if isinstance(actual, int) and isinstance(expected, int) \
            else repr
        raise CaseFailure(f"{what}: got {fmt(actual)}, expected {fmt(expected)}")


class Scenarios:
    """Runs named cases (functions of no arguments that raise CaseFailure) in parallel and
    reports each; `finish()` prints the summary line and exits with the script's status."""

    def __init__(self, title):
        self.title = title
        self.results = []
        self.scratch = Scratch(re.sub(r"\W+", "_", title))

    def run(self, cases, workers=None):
        """cases: [(name, function)]. Results print in the table's order. With QUORV_ROW set,
        only the rows whose name contains its text (in any case) run."""
        row = os.environ.get("QUORV_ROW")
        if row:
            cases = [(name, fn) for name, fn in cases if row.lower() in name.lower()]
            if not cases:
                return
        workers = workers or min(len(cases), max(2, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [(name, pool.submit(self._one, fn)) for name, fn in cases]
            for name, future in futures:
                error = future.result()
                self.results.append((name, error))
                if error is None:
                    print(f"ok      {name}", flush=True)
                else:
                    print(f"FAILED  {name}\n    " + error.replace("\n", "\n    "), flush=True)

    @staticmethod
    def _one(fn):
        try:
            fn()
            return None
        except CaseFailure as e:
            return str(e)
        except Exception:
            return traceback.format_exc()

    def finish(self):
        failed = sum(1 for _, e in self.results if e is not None)
        passed = len(self.results) - failed
        if failed:
            print(f"scratch files kept in {self.scratch.path}")
        else:
            self.scratch.remove()
        if not self.results and os.environ.get("QUORV_ROW"):
            print(f"{self.title}: no row matches QUORV_ROW={os.environ['QUORV_ROW']!r}",
                  flush=True)
        print(f"{self.title}: {passed} passed, {failed} failed", flush=True)
        sys.exit(1 if failed or not self.results else 0)
