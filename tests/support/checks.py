"""What a test script found wrong, gathered so that one run tells all of it:
the Python tests (the report in a browser, JSON Lines, the programs under
Wine) share it."""

import sys


class Checks:
    """Call with a condition and what it means; `failures` lists the ones
    that did not hold; it returns the condition. With echo, each is also told on standard error as it
    is found, for a script whose later steps may hang."""

    def __init__(self, echo=False):
        self.failures = []
        self.echo = echo

    def __call__(self, ok, what):
        if not ok:
            self.failures.append(what)
            if self.echo:
                print(f"FAILED: {what}", file=sys.stderr, flush=True)
        return ok

    def status(self):
        """The script's exit status: 0, or 1 after saying how many failed."""
        if not self.failures:
            return 0
        print(f"{len(self.failures)} checks failed", file=sys.stderr)
        return 1
