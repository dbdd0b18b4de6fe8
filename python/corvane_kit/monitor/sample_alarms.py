"""Sample-level input alarms inside a window: each sample's T² and Q against the sensor's PCA of
normal inputs, and how far its inputs lie past the training range and the normal data's reach,
judged sample by sample with a run rule, so that a window tells when in it the inputs left normal
operation, not only that its means did.

A sample is out when its T² or its Q is above its sample limit, or when an input lies more than
`range_out` training ranges outside both the training range and what the normal data reached.
The inputs alarm at the sample that completes a run of `run` consecutive samples out. Some normal
samples lie over any quantile of normal samples: a limit near the top of them needs no run, a
lower one a run of several.

Sample limits are empirical: the `confidence` quantile of the T² and of the Q of every sample of
the normal data (the same data, and the same pooling of records and periods, as the window
limits). A chi-square or F limit from the PCA alone assumes independent samples of one steady
state, which a wandering plant is not.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from corvane_kit.monitor import pca

CONTRIBUTORS = 3


@dataclass(frozen=True)
class SampleSettings:
    # Quantile of the normal samples' T² and Q that makes each sample limit, and the consecutive
    # samples out that make the alarm. Chosen on TEP scenario runs of seeds the published figures
    # do not use: a sample beyond nearly all normal samples alarms at once. Lower limits need
    # runs to keep normal operation quiet, and runs miss the upsets whose first sign lasts only
    # a few samples.
    confidence: float = 0.9999
    run: int = 1


def sample_limits(model: pca.PcaModel, segments, confidences) -> dict[float, tuple[float, float]]:
    """Per confidence, the quantile of the T² and of the Q of every normal sample of `segments`."""
    rows = [s for s in segments if len(s)]
    if not rows:
        raise ValueError("no normal samples for the sample limits")
    t2, q, _, _ = pca.sample_statistics(model, np.concatenate(rows))
    return {c: (float(np.quantile(t2, c)), float(np.quantile(q, c))) for c in confidences}


def run_starts(out: np.ndarray, run: int) -> np.ndarray:
    """Indices of the samples that complete a run of `run` consecutive True values of `out`
    (each run counted once, at its `run`-th sample)."""
    out = np.asarray(out, dtype=bool)
    if run < 1:
        raise ValueError(f"a run is at least one sample, not {run}")
    if len(out) < run:
        return np.empty(0, dtype=np.int64)
    # Length of the run of True ending at each sample.
    idx = np.arange(len(out))
    last_false = np.maximum.accumulate(np.where(out, -1, idx))
    length = idx - last_false
    return np.flatnonzero(length == run)


def in_alarm(out: np.ndarray, run: int) -> np.ndarray:
    """Per sample, whether it lies in a run of at least `run` consecutive True values, from that
    run's `run`-th sample on (what an alarm raised at that sample covers)."""
    out = np.asarray(out, dtype=bool)
    idx = np.arange(len(out))
    last_false = np.maximum.accumulate(np.where(out, -1, idx))
    return (idx - last_false) >= run


def sample_out(t2, q, t2_limit: float, q_limit: float, beyond=None, range_out: float = 0.0):
    """Per sample, which of the three tests it fails: (T² over, Q over, range beyond)."""
    t2_out, q_out = np.asarray(t2) > t2_limit, np.asarray(q) > q_limit
    if beyond is None or range_out <= 0:
        return t2_out, q_out, np.zeros_like(t2_out)
    return t2_out, q_out, np.asarray(beyond) > range_out


def beyond_normal(model: dict, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per sample and input, how far it lies outside both the training range and what the normal
    data reached, in training ranges (0 inside)."""
    lo, hi = np.asarray(model["range_min"]), np.asarray(model["range_max"])
    width = np.where(hi > lo, hi - lo, 1.0)
    nlo = np.asarray(model.get("normal_min", lo))
    nhi = np.asarray(model.get("normal_max", hi))
    far = (np.maximum(nlo - x, 0) + np.maximum(x - nhi, 0)) / width
    return far, far.max(axis=1) if far.shape[1] else np.zeros(len(x))


def contributors(p: pca.PcaModel, x: np.ndarray, far: np.ndarray, limits, range_out: float) -> list[str]:
    """The inputs behind a run of samples: those beyond the range first (furthest first), then by
    reconstruction contribution to the samples' combined index."""
    named: list[str] = []
    furthest = far.max(axis=0) if len(far) else np.zeros(len(p.tags))
    if range_out > 0:
        named += [p.tags[i] for i in np.argsort(furthest)[::-1] if furthest[i] > range_out]
    share = pca.reconstruction_contributions(p, x, limits[0], limits[1])
    named += [p.tags[i] for i in np.argsort(share)[::-1] if p.tags[i] not in named]
    return named[:CONTRIBUTORS]


def first_alarm(model: dict, x, run: int, range_out: float = 0.0) -> dict:
    """The window's sample-level figures (x: its samples x inputs on the sensor's interval, NaN
    where the historian had none, which breaks a run; the model carries "t2_sample_limit" and
    "q_sample_limit"): the index of the sample that raises the alarm or None, the share of the
    samples there out, and the inputs behind the first alarm's run."""
    x = np.asarray(x, float)
    p = pca.PcaModel.from_dict(model["pca"])
    limits = (model["t2_sample_limit"], model["q_sample_limit"])
    t2, q, _, _ = pca.sample_statistics(p, x)
    far, furthest = beyond_normal(model, x)
    t2_out, q_out, range_beyond = sample_out(t2, q, *limits, furthest, range_out)
    out = t2_out | q_out | range_beyond  # a row with a NaN compares False: never out
    present = np.isfinite(x).all(axis=1)
    starts = run_starts(out, run)
    figures: dict = {"sample_out": float(out[present].mean()) if present.any() else 0.0, "alarm_sample": None}
    if len(starts):
        i = int(starts[0])
        span = slice(i - run + 1, i + 1)
        figures.update(
            alarm_sample=i,
            alarm_by="+".join(
                name
                for name, flags in (("t2", t2_out), ("q", q_out), ("range", range_beyond))
                if flags[span].all()
            )
            or "mixed",
            alarm_contributors=";".join(contributors(p, x[span], far[span], limits, range_out)),
        )
    return figures
