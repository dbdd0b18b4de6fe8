"""TEP tests never touch the user's record cache: the default cache points into the test's tmp_path."""

import pytest


@pytest.fixture(autouse=True)
def private_tep_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_TEP_CACHE", str(tmp_path / "tep-cache"))
    return tmp_path / "tep-cache"
