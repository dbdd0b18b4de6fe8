"""Figures, text report and plot of an evaluation result, in the measured output's units."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from corvane_kit.files import writing


@dataclass
class OutputFigures:
    name: str
    samples: int
    rmse: float
    mae: float
    bias: float  # mean of prediction minus measurement
    max_error: float  # largest absolute error
    r2: float

    @classmethod
    def of(cls, name, measured, predicted) -> OutputFigures:
        measured, predicted = np.asarray(measured, float), np.asarray(predicted, float)
        if len(measured) == 0:
            nan = float("nan")
            return cls(name, 0, nan, nan, nan, nan, nan)
        err = predicted - measured
        ss_tot = float(np.sum((measured - measured.mean()) ** 2))
        r2 = 1.0 - float(np.sum(err**2)) / ss_tot if ss_tot > 0 else float("nan")
        return cls(
            name,
            len(err),
            float(np.sqrt(np.mean(err**2))),
            float(np.mean(np.abs(err))),
            float(np.mean(err)),
            float(np.max(np.abs(err))),
            r2,
        )


def figures_per_output(names, measured_rows, predicted_rows) -> list[OutputFigures]:
    """One OutputFigures per output; rows are one series per output."""
    return [OutputFigures.of(n, m, p) for n, m, p in zip(names, measured_rows, predicted_rows, strict=True)]


def format_report(title: str, lines: list[tuple[str, str]], outputs: list[OutputFigures]) -> str:
    width = max(len(k) for k, _ in lines) if lines else 0
    text = [title, "=" * len(title)]
    text += [f"{k.ljust(width)}  {v}" for k, v in lines]
    if outputs:
        text.append("")
        text.append(f"{'output':<18}{'n':>6}{'RMSE':>10}{'MAE':>10}{'bias':>10}{'max err':>10}{'R²':>8}")
        for o in outputs:
            text.append(
                f"{o.name:<18}{o.samples:>6}{o.rmse:>10.4f}{o.mae:>10.4f}{o.bias:>+10.4f}"
                f"{o.max_error:>10.4f}{o.r2:>8.3f}"
            )
    return "\n".join(text)


def plot_or_say(path, names, measured_rows, predicted_rows, title="", boundaries=(), out=None) -> bool:
    """Writes the plot and says where; without matplotlib, one line says how to get plots (the
    report itself is complete either way). True when the plot was written."""
    import sys

    out = out or sys.stdout
    try:
        import matplotlib  # noqa: F401 (only whether it is there)
    except ImportError:
        print(
            '\nno plot: matplotlib is not installed (pip install "corvane[plot]", or pip install matplotlib)',
            file=out,
        )
        return False
    plot(path, names, measured_rows, predicted_rows, title, boundaries)
    print(f"\nplot written to {path}", file=out)
    return True


def plot(path, names, measured_rows, predicted_rows, title="", boundaries=()) -> None:
    """Measured vs reconstructed output over the samples, and the residuals, as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    k = len(names)
    fig, axes = plt.subplots(2 * k, 1, figsize=(10, 3.2 * 2 * k), sharex=True, squeeze=False)
    for i, (name, m, p) in enumerate(zip(names, measured_rows, predicted_rows, strict=True)):
        m, p = np.asarray(m, float), np.asarray(p, float)
        top, bottom = axes[2 * i][0], axes[2 * i + 1][0]
        top.plot(m, label="measured", color="#1f77b4", lw=1.2)
        top.plot(p, label="reconstructed", color="#d62728", lw=1.0)
        top.set_ylabel(name)
        top.legend(loc="upper right")
        bottom.plot(p - m, color="#555555", lw=0.8)
        bottom.axhline(0, color="black", lw=0.5)
        bottom.set_ylabel("residual")
        for b in boundaries:
            top.axvline(b, color="#999999", lw=0.6, ls="--")
            bottom.axvline(b, color="#999999", lw=0.6, ls="--")
    axes[-1][0].set_xlabel("sample")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    try:
        with writing(path, "plot"):
            fig.savefig(path, dpi=100)
    finally:
        plt.close(fig)
