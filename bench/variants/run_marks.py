"""The marks of a `relay_duel --repeat N -q` report, shared by the scripts beside this file."""

import re


def run_marks(text):
    """The row of marks, one per run in order: '.' passed, 'F' failed, 'i' ignored. A long row wraps with
    " K/N" at the end of each line; the row ends at the first line that is not part of it."""
    marks = ""
    body = text.split("\nrunning ", 1)[1].split("\n", 1)[1] if "\nrunning " in text else ""
    for line in body.splitlines():
        row = re.match(r"^([.Fi]+)( \d+/\d+)?$", line)
        if not row:
            break
        marks += row.group(1)
    return marks
