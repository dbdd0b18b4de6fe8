"""Reading the files a user names (fleet, model, table, state): regular files only, within a size
limit, and every refusal one line that names the file and what it is for; and writing files, where
a failure (a full disk above all) is one line that names the file too."""

from __future__ import annotations

import contextlib
import errno
import os
import stat
from collections.abc import Iterator

MB = 1 << 20

StrPath = str | os.PathLike[str]

# Limits far above any real file of each kind, so that /dev/zero or a wrong path cannot take the
# machine's memory.
LIMITS = {
    "fleet file": 4 * MB,
    "model document": 256 * MB,
    "table": 2048 * MB,
    "state file": 16 * MB,
}


class TableError(ValueError):
    """A table that cannot be read as it stands; the message is one line saying what to fix."""


class FileRefused(ValueError):
    """A named file cannot be used; the message is one line: what, which file, why."""

    def __init__(self, what: str, path: StrPath, why: str):
        self.what, self.path, self.why = what, str(path), why
        super().__init__(f"{what} {self.path}: {why}")


def _why(e: OSError) -> str:
    reasons: dict[int | None, str] = {
        errno.ENOENT: "no such file",
        errno.EISDIR: "is a folder, not a file",
        errno.EACCES: "permission denied",
        errno.ENOTDIR: "a part of the path is not a folder",
        errno.ELOOP: "too many levels of links",
    }
    return reasons.get(e.errno, e.strerror or str(e))


def _size(n: int) -> str:
    return f"{n / MB:g} MB" if n >= MB else f"{n} bytes"


def read_bytes(path: StrPath, what: str, limit: int | None = None) -> bytes:
    """The whole content of a regular file of at most `limit` bytes (default: the kind's limit)."""
    limit = LIMITS.get(what, 256 * MB) if limit is None else limit
    # O_NONBLOCK: opening a FIFO for reading must not wait for a writer; it is refused below.
    try:
        fd = os.open(os.fspath(path), os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        raise FileRefused(what, path, _why(e)) from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise FileRefused(what, path, "is a folder, not a file")
        if not stat.S_ISREG(st.st_mode):
            raise FileRefused(what, path, "is not a regular file (a device, pipe or socket)")
        if st.st_size > limit:
            raise FileRefused(
                what, path, f"is {_size(st.st_size)}, more than the {_size(limit)} a {what} may have"
            )
        os.set_blocking(fd, True)
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, min(MB, limit + 1 - total))
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            if total > limit:  # grew while being read
                raise FileRefused(what, path, f"is more than the {_size(limit)} a {what} may have")
        return b"".join(chunks)
    except OSError as e:
        raise FileRefused(what, path, _why(e)) from None
    finally:
        os.close(fd)


def read_text(path: StrPath, what: str, limit: int | None = None) -> str:
    """The file as UTF-8 text (a leading byte-order mark dropped)."""
    data = read_bytes(path, what, limit)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = data[: e.start].count(b"\n") + 1
        raise FileRefused(what, path, f"line {line}: not UTF-8 text (byte {e.start})") from None


class WriteFailed(OSError):
    """A file could not be written; the message is one line: what, which file, why, what to do.
    An OSError still (errno, strerror and filename are the system's), for callers that handle
    those."""

    def __init__(self, what: str, path: StrPath, error: OSError):
        super().__init__(error.errno, error.strerror or str(error), str(path))
        self.what = what

    def __str__(self) -> str:
        why = _WRITE_FIXES.get(self.errno) or self.strerror
        return f"cannot write the {self.what} {self.filename}: {why}"


# The system's words say what happened but not what to do about it.
_WRITE_FIXES: dict[int | None, str] = {
    errno.ENOSPC: "no space left on the device; free some space there or write elsewhere",
    errno.EDQUOT: "the disk quota is used up; free some space there or write elsewhere",
    errno.EFBIG: "the file would be larger than the file system or the process's file size "
    "limit (ulimit -f) allows; write elsewhere or raise the limit",
    errno.EROFS: "the file system is read-only; write elsewhere",
    errno.EACCES: "permission denied; write elsewhere or change the folder's permissions",
    errno.EIO: "input/output error; the device may be failing",
}


@contextlib.contextmanager
def writing(path: StrPath, what: str, tmp: StrPath | None = None) -> Iterator[None]:
    """The block writes `path` (through `tmp`, when given, removed again if the block fails):
    an OSError in it becomes a WriteFailed naming `path`. Without this a full disk says "No space
    left on device" and nothing else: a file object's write and flush name no file."""
    try:
        yield
    except WriteFailed:
        raise
    except OSError as e:
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        raise WriteFailed(what, path, e) from None
