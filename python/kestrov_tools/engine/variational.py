"""The variational engine's run on a coded screen, and the group codes of the shared model."""


def fitted_noise(noise):
    """The noise model fitted for the option `noise`. The contaminated model holds both earlier choices (no
    outliers: one precision per sample; a large share of imprecise ones: a robust fit), so "auto" fits it and
    the data choose within one fit."""
    return "contaminated" if noise == "auto" else noise


def run_variational(screen, codes, **options):
    """kestrov.fit_variational of a coded screen; with groups (per sample its group's code) the shared model."""
    import numpy as np
    import kestrov
    if codes is None:
        return kestrov.fit_variational(**screen.arguments(), **options)
    return kestrov.fit_variational(**screen.arguments(), groups=np.asarray(codes, dtype=np.int64), **options)


def group_codes(groups, samples):
    """The group code of each sample (in the order of `samples`) and the groups' names. groups: None (one
    group, "all"), a dict (or Series) sample -> group name, or a sequence of names, one per sample; a sample
    not named or with an empty name is a group of its own, named after it."""
    if groups is None:
        return [0] * len(samples), ["all"]
    if isinstance(groups, (str, bytes)):
        raise TypeError("groups must be a dict sample -> group name or one group name per sample, not %r" % (groups,))
    if hasattr(groups, "items"):
        given = dict(groups.items())
        unknown = [sample for sample in given if sample not in set(samples)]
        if unknown:
            raise ValueError("groups: sample %r is not in the screen (its samples: %s)" % (
                unknown[0], ", ".join(map(str, samples))))
        names = [given.get(sample, "") for sample in samples]
    else:
        try:
            names = list(groups)
        except TypeError:
            raise TypeError("groups must be a dict sample -> group name or one group name per sample, not %r"
                            % (groups,)) from None
        if len(names) != len(samples):
            raise ValueError("groups: %d group names for %d samples (one per sample, in the order the table first "
                             "shows them: %s)" % (len(names), len(samples), ", ".join(map(str, samples))))
    for sample, name in zip(samples, names):
        if not isinstance(name, str):
            raise TypeError("groups: the group of sample %r must be a string, not %r" % (sample, name))
    # a sample alone is keyed by itself, apart from any group that happens to share its name
    keys = [name.strip() if name.strip() else (None, sample) for sample, name in zip(samples, names)]
    order = list(dict.fromkeys(keys))
    codes = [order.index(key) for key in keys]
    names = [key if isinstance(key, str) else str(key[1]) for key in order]
    return codes, names
