"""A PCA of normal operation's inputs: Hotelling's T² (inside the model plane) and the residual Q
(squared prediction error, off the plane) of every sample, and each input's share of both.

The model is plain data (lists of floats), so that it travels to the workers with a window's task
and back into a report without pickling NumPy objects.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass

import numpy as np

# Columns that hardly move in normal operation (a valve at its stop) are kept but not scaled up:
# standardising a constant would turn the smallest later change into an alarm of its own.
MIN_SCALE_SHARE = 1e-6


@dataclass(frozen=True)
class PcaModel:
    tags: tuple[str, ...]
    mean: tuple[float, ...]
    scale: tuple[float, ...]
    loadings: tuple[tuple[float, ...], ...]  # components x inputs, unit rows
    variances: tuple[float, ...]  # variance of each component's score
    samples: int

    @property
    def components(self) -> int:
        return len(self.variances)

    def to_dict(self) -> dict:
        return asdict(self)

    @classmethod
    def from_dict(cls, d: dict) -> PcaModel:
        return cls(
            tuple(d["tags"]),
            tuple(d["mean"]),
            tuple(d["scale"]),
            tuple(tuple(r) for r in d["loadings"]),
            tuple(d["variances"]),
            int(d["samples"]),
        )


def fit(tags, x, variance_share: float = 0.9, max_components: int | None = None) -> PcaModel:
    """PCA of the rows of `x` (samples x inputs, finite), standardised; as many components as
    explain `variance_share` of the variance of the inputs that move."""
    x = np.asarray(x, dtype=float)
    if x.ndim != 2 or x.shape[0] < x.shape[1] + 2:
        raise ValueError(
            f"a PCA of {x.shape[1] if x.ndim == 2 else '?'} inputs needs at least "
            f"{x.shape[1] + 2 if x.ndim == 2 else 3} normal samples, got {x.shape[0]}"
        )
    mean = x.mean(axis=0)
    sd = x.std(axis=0, ddof=1)
    floor = MIN_SCALE_SHARE * np.maximum(np.abs(mean), 1.0)
    scale = np.where(sd > floor, sd, 1.0)
    z = (x - mean) / scale
    cov = z.T @ z / (len(z) - 1)
    values, vectors = np.linalg.eigh(cov)
    order = np.argsort(values)[::-1]
    values, vectors = np.clip(values[order], 0.0, None), vectors[:, order]
    total = float(values.sum())
    if total <= 0:
        raise ValueError("the normal data do not vary: no PCA can be made of them")
    share = np.cumsum(values) / total
    k = int(np.searchsorted(share, variance_share) + 1)
    k = min(k, max_components or k, int(np.sum(values > 1e-12 * total)))
    return PcaModel(
        tuple(tags),
        tuple(map(float, mean)),
        tuple(map(float, scale)),
        tuple(tuple(map(float, vectors[:, i])) for i in range(k)),
        tuple(map(float, values[:k])),
        len(x),
    )


def sample_statistics(model: PcaModel, x) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Per sample T² and Q, and per sample and input the contributions to each (T² by the
    complete decomposition x_j (P Λ⁻¹ Pᵀ x)_j, Q by the squared residual e_j²)."""
    z = (np.asarray(x, dtype=float) - np.asarray(model.mean)) / np.asarray(model.scale)
    p = np.asarray(model.loadings).T  # inputs x components
    scores = z @ p
    t2 = np.sum(scores**2 / np.asarray(model.variances), axis=1)
    resid = z - scores @ p.T
    q = np.sum(resid**2, axis=1)
    c_t2 = z * ((scores / np.asarray(model.variances)) @ p.T)
    return t2, q, c_t2, resid**2


def reconstruction_contributions(model: PcaModel, x, t2_limit: float, q_limit: float) -> np.ndarray:
    """Each input's mean reconstruction-based contribution over the samples of `x` to the combined
    index phi = T² / t2_limit + Q / q_limit: how much phi falls when that input alone is
    reconstructed from the others, (Φ z)_j² / Φ_jj with Φ = P Λ⁻¹ Pᵀ / t2_limit + (I - P Pᵀ) /
    q_limit. Unlike the plain decomposition it does not favour inputs that the other inputs
    explain poorly in normal operation (those smear every fault's contribution onto themselves)."""
    z = (np.asarray(x, dtype=float) - np.asarray(model.mean)) / np.asarray(model.scale)
    p = np.asarray(model.loadings).T
    phi = (p / np.asarray(model.variances)) @ p.T / t2_limit + (np.eye(len(model.mean)) - p @ p.T) / q_limit
    return np.mean((z @ phi) ** 2, axis=0) / np.maximum(np.diag(phi), 1e-300)


def window_statistics(model: PcaModel, x) -> tuple[float, float, np.ndarray, np.ndarray]:
    """A window's T² and Q (the means of its samples') and each input's mean contribution."""
    t2, q, c_t2, c_q = sample_statistics(model, x)
    return float(t2.mean()), float(q.mean()), c_t2.mean(axis=0), c_q.mean(axis=0)


def sliding_means(values: np.ndarray, width: int) -> np.ndarray:
    """Means of every run of `width` consecutive values."""
    if len(values) < width:
        return np.empty(0)
    c = np.concatenate([[0.0], np.cumsum(values)])
    return (c[width:] - c[:-width]) / width
