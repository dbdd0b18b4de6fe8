"""The demo end to end on both routes, and the plot it writes."""

import io
import struct

import pytest

from corvane_kit import demo


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR" and data[-8:-4] == b"IEND"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize(
    "fallback, route, requests",
    [
        (False, "True: cleaning service", "historian 0, cleaning 1"),
        (True, "False: historian (fallback)", "historian 24, cleaning 0"),
    ],
)
def test_demo_runs_on_both_routes(tmp_path, fallback, route, requests):
    out = io.StringIO()
    plot = tmp_path / "demo.png"
    assert demo.run(fallback=fallback, plot_path=plot, out=out) == 0
    text = out.getvalue()
    assert f"route (CleanOrNot)  {route}" in text
    assert f"requests sent       {requests}" in text
    row = next(line for line in text.splitlines() if line.startswith("DB.C4_BOTTOMS"))
    n, rmse, mae, bias, max_err, r2 = row.split()[1:]
    # The history route keeps every sample of the three pieces; cleaning drops some.
    assert (int(n) == 576) == fallback and 0 < int(n) <= 576
    assert 0 < float(mae) <= float(rmse) <= float(max_err)
    assert abs(float(bias)) <= float(mae) and float(r2) <= 1
    assert png_size(plot) == (1000, 640)
    assert f"plot written to {plot}" in text


@pytest.mark.parametrize(
    "start, end, shown",
    [
        ("2026-01-11 12:00:00", "2026-01-11 18:00:00", "01-11 12:00..18:00"),
        ("2026-01-10 20:00:00", "2026-01-11 08:00:00", "01-10 20:00..01-11 08:00"),  # over midnight
        ("2026-01-12 06:00:00", "2026-01-13 06:00:00", "01-12 06:00..01-13 06:00"),  # a whole day
    ],
)
def test_a_time_piece_shows_the_end_date_when_it_is_another_day(start, end, shown):
    assert demo.piece_text(start, end) == shown
