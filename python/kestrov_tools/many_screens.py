"""Fitting many independent screens, in turn or over the workers of a Dask distributed client."""


def _fit_one(name, item, guides, options):
    from kestrov_tools.pipeline import fit
    table, own_guides = item if isinstance(item, tuple) else (item, guides)
    try:
        return fit(table, own_guides, progress=False, **options)
    except (ValueError, TypeError, OSError, ImportError) as error:
        # The same kind of error, its message led by the screen it concerns.
        named = "screen %r: %s" % (name, error)
        try:
            renamed = type(error)(named)
        except Exception:  # an error type that wants other arguments keeps its own, and a note
            renamed = None
        if renamed is None:
            if hasattr(error, "add_note"):
                error.add_note(named)
            raise
        raise renamed.with_traceback(error.__traceback__) from error


def fit_many(screens, guides=None, client=None, **options):
    """Fits independent screens (cell lines, drugs, replicates) and returns {name: fit}.

    screens: {name: table} or {name: (table, guides)}; a list is named 0, 1, ... guides: the
    annotation shared by screens given without their own. client: a dask.distributed Client
    to fan the fits out over its workers (each fit uses all cores of its worker); without one
    they run in turn here. options go to kestrov_tools.fit. A screen that fails raises its error (same
    type) with the screen's name leading the message.
    """
    named = dict(screens) if isinstance(screens, dict) else dict(enumerate(screens))
    for name, item in named.items():
        if not isinstance(item, tuple) and guides is None:
            raise ValueError("screen %r has no guide annotation: pass guides=, or (table, guides)" % (name,))
    if client is None:
        return {name: _fit_one(name, item, guides, options) for name, item in named.items()}
    futures = {name: client.submit(_fit_one, name, item, guides, options, key="kestrov-fit-%s-%d" % (name, k), pure=False)
               for k, (name, item) in enumerate(named.items())}
    results = client.gather(list(futures.values()))
    return dict(zip(futures, results))
