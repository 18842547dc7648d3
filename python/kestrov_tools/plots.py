"""PNG plots of a fit: the error per iteration, and fitted against observed values."""
import numpy as np


def _pyplot():
    try:
        import matplotlib
    except ImportError as error:
        raise ImportError("plots need matplotlib: pip install 'kestrov[plots]'") from error
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def plot_history(result, path):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(6, 4))
    history = result.history
    ax.plot(history.index, history.values, marker="o", markersize=3)
    ax.axvline(result.best_iteration, color="grey", linestyle="--", linewidth=1, label="best iteration")
    finite = history.values[np.isfinite(history.values)]
    if len(finite) and finite.min() > 0 and finite.max() / finite.min() > 20:
        ax.set_yscale("log")
    ax.set_xlabel("iteration")
    ax.set_ylabel("mean absolute error")
    ax.set_title("Error per iteration")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def plot_fit(result, path):
    plt = _pyplot()
    obs = result.observations
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.scatter(obs["observed"], obs["fitted"], s=4, alpha=0.4)
    low = float(np.nanmin([obs["observed"].min(), obs["fitted"].min()]))
    high = float(np.nanmax([obs["observed"].max(), obs["fitted"].max()]))
    ax.plot([low, high], [low, high], color="grey", linewidth=1)
    ax.set_xlabel("observed log fold change")
    ax.set_ylabel("fitted value")
    ax.set_title("Fit at iteration %d (MAE %.3g)" % (result.best_iteration, result.error))
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
