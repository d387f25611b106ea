"""Aligned text tables for the command line, and values as a person reads them."""
import sys


def loaded_numpy():
    """numpy if something imported it, else None: a value can only be an array then, and a
    command that shows none starts faster without it."""
    return sys.modules.get("numpy")


def printable(text):
    """The text with its control characters escaped, line breaks kept: what the server sends
    (names, values, error texts) must not steer the terminal."""
    return "\n".join("".join(c if c.isprintable() else repr(c)[1:-1] for c in line) for line in str(text).split("\n"))


def text(value):
    """A value in a table cell: None as "-", numbers in full, arrays and containers shortened."""
    if value is None:
        return "-"
    np = loaded_numpy()
    if np is not None and isinstance(value, np.ndarray):
        return f"array{value.shape} {value.dtype}"
    if isinstance(value, dict):
        return ", ".join(f"{key}={text(item)}" for key, item in value.items())
    return str(value)


def table(rows, columns):
    """The rows (dicts) as aligned text under a header of the column names (key, heading)."""
    cells = [[heading for _, heading in columns]] + [[text(row.get(key)) for key, _ in columns] for row in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() for line in cells)

