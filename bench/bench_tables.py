"""Plant-table reading: time per header width (the duplicate-name check must stay linear) and
the size of the message for a huge bad cell. Prints figures; writes only into a private folder
that it removes again."""

import tempfile
import time
from pathlib import Path

from corvane_kit.tables import TableError, read_table


def timed_read(path):
    started = time.perf_counter()
    try:
        read_table(path)
        message = ""
    except TableError as e:
        message = str(e)
    return time.perf_counter() - started, message


def main():
    with tempfile.TemporaryDirectory(prefix="corvane-bench-tables-") as folder:
        folder = Path(folder)
        print("columns   read s   (a header with one duplicate name at its end, two rows)")
        for columns in (5_000, 10_000, 20_000, 40_000, 80_000):
            path = folder / f"wide{columns}.txt"
            names = [f"c{i}" for i in range(columns - 1)] + ["c1"]
            path.write_text(" ".join(names) + "\n" + " ".join(["1.5"] * columns) + "\n")
            seconds, message = timed_read(path)
            assert "appear more than once" in message, message
            print(f"{columns:>7}   {seconds:6.3f}")
        for megabytes in (1, 50):
            path = folder / f"cell{megabytes}.txt"
            path.write_text("a b\n1 " + "x" * (megabytes << 20) + "\n")
            seconds, message = timed_read(path)
            print(f"bad cell of {megabytes} MB: message of {len(message)} characters in {seconds:.2f} s")


if __name__ == "__main__":
    main()
