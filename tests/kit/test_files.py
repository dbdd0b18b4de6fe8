"""Reading named files: regular files only, within a limit, one-line refusals."""

import os

import pytest

from corvane_kit.files import FileRefused, read_bytes, read_text


def test_reads_a_regular_file(tmp_path):
    p = tmp_path / "f.toml"
    p.write_bytes(b"\xef\xbb\xbfa = 1\n")
    assert read_bytes(p, "fleet file") == b"\xef\xbb\xbfa = 1\n"
    assert read_text(p, "fleet file") == "a = 1\n"


def _fifo(tmp_path):
    p = tmp_path / "pipe"
    os.mkfifo(p)
    return p


@pytest.mark.parametrize(
    "make, why",
    [
        (lambda d: d / "missing", "no such file"),
        (lambda d: d, "is a folder"),
        (lambda d: "/dev/zero", "not a regular file"),
        (_fifo, "not a regular file"),
        (lambda d: (d / "big").write_bytes(b"x" * 101) and d / "big", "more than the 100 bytes"),
        (lambda d: (d / "bad").write_bytes(b"ok\n\xff\n") and d / "bad", "line 2: not UTF-8"),
    ],
)
def test_refusals_name_the_file_on_one_line(tmp_path, make, why):
    path = make(tmp_path)
    with pytest.raises(FileRefused) as info:
        read_text(path, "model document", limit=100)
    message = str(info.value)
    assert message.startswith(f"model document {path}: ") and why in message
    assert "\n" not in message
