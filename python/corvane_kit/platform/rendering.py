"""How the simulated services put an answer on the wire, correct or malformed as a fault asks."""

from __future__ import annotations

import json
import socket
import struct
from typing import Any

from .faults import HISTORIAN, Fault

JSON_TYPE = "application/json; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"
_SHAPE_FAULTS = {"wrong_shape", "ragged", "nulls", "json_string", "no_rows"}
_ERROR_PAGE = (
    b"<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
    b"<body><h1>Internal Server Error</h1><p>The simulated service failed on purpose.</p></body></html>\n"
)


def respond(handler, service: str, fault: Fault | None, answer) -> None:
    """Answer one request: `answer()` gives (status, payload), called unless the fault needs none."""
    mode = fault.mode if fault else None
    # Values checked against the mode's ranges when the fault was made.
    options: dict[str, Any] = dict(fault.options) if fault else {}
    if mode == "error500":
        return send(handler, 500, _ERROR_PAGE, "text/html; charset=utf-8")
    if mode == "not_json":
        return send(handler, 200, b"Service busy, please retry later.\n", TEXT_TYPE)

    status, payload = answer()
    if status == 200 and mode in _SHAPE_FAULTS:
        payload = reshape(service, mode, payload, options)
    if status == 200:
        body, ctype = json.dumps(payload, allow_nan=False).encode(), JSON_TYPE
    else:
        body, ctype = (payload + "\n").encode(), TEXT_TYPE
    if mode == "huge":
        status, ctype = 200, JSON_TYPE
        body = huge_body(
            service, payload if isinstance(payload, (list, dict)) else None, int(options["size"])
        )
    if mode == "invalid_utf8":
        # Latin-1 bytes and a broken multi-byte sequence inside otherwise valid text.
        body = body[:1] + b"\xff\xfe\xc3\x28" + body[1:]
    if mode == "reset":
        after = options["after"]
        after = len(body) // 2 if after is None else min(int(after), max(len(body) - 1, 0))
        return send(handler, status, body, ctype, reset_after=after)
    declared = len(body) + int(options["missing"]) if mode == "truncated" else None
    send(handler, status, body, ctype, declared_length=declared)


def send(
    handler,
    status: int,
    body: bytes,
    ctype: str,
    *,
    declared_length: int | None = None,
    reset_after: int | None = None,
) -> None:
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(body) if declared_length is None else declared_length))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    if reset_after is not None:
        handler.wfile.write(body[:reset_after])
        handler.wfile.flush()
        # Linger 0 makes close() send RST instead of an orderly FIN.
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
        return
    view = memoryview(body)
    for i in range(0, len(body), 1 << 20):
        handler.wfile.write(view[i : i + (1 << 20)])
    handler.wfile.flush()


def reshape(service: str, mode: str, payload, options) -> object:
    """Turn a correct answer into the malformed one a fault mode asks for."""
    if service == HISTORIAN:
        rows = payload
        if mode == "wrong_shape":
            # "object": rows wrapped in an object; default: bare values, so row[1] fails.
            return {"Data": rows} if options["variant"] == "object" else [v for _, v in rows]
        if mode == "ragged":
            return [row if i % 2 == 0 else row[:1] for i, row in enumerate(rows)]
        if mode == "nulls":
            k = int(options["every"])
            return [[t, None if i % k == k - 1 else v] for i, (t, v) in enumerate(rows)]
        if mode == "json_string":
            return json.dumps(rows)
        return []  # no_rows
    data = payload["ClearData"]
    if mode == "wrong_shape":
        # "object": an object without ClearData; default: the rows as a bare JSON array.
        return {"Data": data} if options["variant"] == "object" else data
    if mode == "ragged":
        rows = [row[: max(len(row) - i, 0)] for i, row in enumerate(data)]
        if len({len(r) for r in rows}) < 2:  # one row, or all empty: add a longer row
            rows.append([0.0] * (max((len(r) for r in rows), default=0) + 1))
        return {**payload, "ClearData": rows}
    if mode == "nulls":
        k = int(options["every"])
        rows = [[None if i % k == k - 1 else v for i, v in enumerate(row)] for row in data]
        if not any(None in r for r in rows):  # too short to reach a k-th value
            rows = [[None, *r] for r in rows]
        return {**payload, "ClearData": rows}
    if mode == "json_string":
        return json.dumps(payload)
    return {**payload, "ClearData": [[] for _ in data], "Times": []}  # no_rows


def huge_body(service: str, payload, size: int) -> bytes:
    """A valid answer of at least `size` bytes."""
    # One row repeated keeps generation cheap and memory near `size`.
    if service == HISTORIAN:
        t0 = payload[0][0] if payload else 1_767_571_200_000
        row = f"[{t0}, 0.5]".encode()
        n = max(1, size // (len(row) + 2) + 1)
        return b"[" + (row + b", ") * (n - 1) + row + b"]"
    items = len(payload["ClearData"]) if isinstance(payload, dict) and "ClearData" in payload else 1
    n = max(1, size // (5 * items) + 1)
    row = b"[" + b"0.5, " * (n - 1) + b"0.5]"
    return b'{"ClearData": [' + b", ".join([row] * items) + b"]}"
