"""run.json: what a kestrov-fit run was given and what it did, so that a result folder explains itself."""
import datetime
import hashlib
import json
import os
import platform
import sys


from kestrov_tools.results.bounds import at_bounds

WRITTEN_BY = "kestrov-fit"  # the marker of a result folder: what may be replaced by the next run


def is_run_record(path):
    """Whether path is the run.json of a kestrov-fit result (this version's marker, or an earlier one's command)."""
    try:
        with open(path) as handle:
            run = json.load(handle)
    except (OSError, ValueError):
        return False
    if not isinstance(run, dict):
        return False
    command = run.get("command")
    return run.get("written_by") == WRITTEN_BY or (
        isinstance(command, list) and command[:1] == [WRITTEN_BY] and isinstance(run.get("versions"), dict)
        and "kestrov_tools" in run["versions"])


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def versions():
    """kestrov (the extension) and kestrov_tools; None where one cannot tell."""
    import kestrov
    import kestrov_tools
    return {"kestrov": getattr(kestrov, "__version__", None), "kestrov_tools": kestrov_tools.__version__,
            "python": platform.python_version()}


def record(argv, options, inputs, result, timings, warnings):
    """The run record: options as given on the command line (after defaults), inputs with their
    sha256, the fit's iterations and convergence, seconds per stage, and the warnings shown."""
    fit = {"method": options["method"]}
    if options["method"] == "variational":
        fit.update(iterations=int(result.n_iterations), warmup_iterations=int(result.warmup_iterations),
                   converged=bool(result.converged),
                   noise=getattr(result, "noise", None) or options.get("noise"),
                   noise_elbo={k: float(v) for k, v in (getattr(result, "noise_elbo", None) or {}).items()},
                   outlier_share={str(k): float(v) for k, v in (getattr(result, "outlier_share", None) or {}).items()},
                   elbo=float(result.elbo.iloc[-1]) if len(result.elbo) else None,
                   hits=int(result.interactions.hit.sum()),
                   hyperparameters={k: float(v) for k, v in result.hyperparameters.items()},
                   efficacy_variation=dict(getattr(result, "efficacy_variation", None) or {}),
                   gene_band=float(result.gene_band), gene_hits=int(result.gene_summary.hit.sum()),
                   at_bounds=[{"name": name, "value": value, "bound": side} for name, value, side in at_bounds(
                       result.hyperparameters, result.outlier_share, result.efficacy_variation,
                       getattr(result, "value_variance", float("nan")))],
                   reference_lists=dict(result.reference),
                   order_offsets=order_offsets(getattr(result, "offsets", None)))
    else:
        fit.update(iterations=len(result.history), best_iteration=int(result.best_iteration),
                   converged=None, error=float(result.error) if result.best_iteration else None)
    return {
        "written_by": WRITTEN_BY,
        "versions": versions(),
        "command": ["kestrov-fit"] + list(sys.argv[1:] if argv is None else argv),
        "options": options,
        "inputs": {role: {"path": os.path.abspath(path), "sha256": sha256(path)} for role, path in inputs.items()},
        "fit": fit,
        "seconds": {k: round(v, 4) for k, v in timings.items()},
        "warnings": warnings,
        "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }


def order_offsets(table):
    """The fitted offsets of constructs of two or more targeted genes, per sample and order (none: [])."""
    if table is None:
        return []
    return [{"sample": str(r.sample), "order": int(r.order), "offset": float(r.offset), "sd": float(r.sd)}
            for r in table.itertuples()]


def _plain(value):
    """JSON has no NaN or infinity: such numbers are written as null."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, float) and value != value or value in (float("inf"), float("-inf")):
        return None
    return value


def write(path, run):
    with open(path, "w") as handle:
        json.dump(_plain(run), handle, indent=2, allow_nan=False)
        handle.write("\n")
