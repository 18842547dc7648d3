"""A result folder written whole or not at all: filled in a hidden folder beside it, then moved into place."""
import os
import shutil
import tempfile

# Everything kestrov-fit writes, now or in earlier versions: a folder holding only these, its run.json
# among them, is an earlier result and may be replaced; anything else in it is the user's, and the
# folder is left alone. Output.file names only these, so a new kind of file must be added here.
TABLES = {"genes.csv", "gene_summary.csv", "guides.csv", "interactions.csv", "history.csv", "pairs.csv", "triples.csv",
          "differential.csv", "qc.csv", "dropped.csv", "observations.csv.gz"}
PLOTS = {"elbo.png", "volcano.png", "genes.png", "fit.png", "history.png", "pairs.png", "doubles.png", "shared.png",
         "qc.png"}
EARLIER = {"observations.csv"}  # written by earlier versions only
WRITTEN = TABLES | PLOTS | EARLIER | {"run.json"}


def _some(names):
    names = sorted(names)
    return ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")


class OutputError(Exception):
    """The output folder cannot take the results; raised before any fitting."""


class Output:
    """Staging for a result folder. The checks run when it is made, so that nothing is fitted for
    results that could not be written; commit() swaps the staged folder in, discard() removes it."""

    def __init__(self, path, inputs=None):
        """inputs: option -> file read for the run; none may lie inside the folder that is replaced."""
        from kestrov_tools.report.run_record import is_run_record
        self.path = os.path.abspath(path)
        self.shown = path
        if os.path.lexists(self.path):
            if not os.path.isdir(self.path):
                raise OutputError("--out %s exists and is not a directory" % path)
            held = set(os.listdir(self.path))
            foreign = held - WRITTEN
            if foreign:
                raise OutputError("--out %s holds files kestrov-fit did not write (%s); choose a new or empty folder"
                                  % (path, _some(foreign)))
            if held and not is_run_record(os.path.join(self.path, "run.json")):  # names alone prove nothing
                raise OutputError("--out %s holds files (%s) but no run.json of kestrov-fit, so it is no earlier "
                                  "result; choose a new or empty folder" % (path, _some(held)))
            inside = os.path.realpath(self.path) + os.sep
            for option, name in (inputs or {}).items():
                if os.path.realpath(name).startswith(inside):
                    raise OutputError("--out %s holds the input %s (%s), which replacing the folder would delete; "
                                      "choose another folder" % (path, name, option))
            # Replacing it moves it aside: that needs to write in it (its '..') and beside it.
            for folder in (self.path, os.path.dirname(self.path)):
                if not os.access(folder, os.W_OK | os.X_OK):
                    raise OutputError("--out %s cannot be replaced: %s is not writable" % (path, folder))
        # The staging folder sits in the nearest existing ancestor, on the same file system as the
        # result, so that moving it into place is a rename; missing parents are made only then.
        self.base = os.path.dirname(self.path)
        while not os.path.isdir(self.base):
            if os.path.lexists(self.base):
                raise OutputError("--out %s: %s is not a directory" % (path, self.base))
            self.base = os.path.dirname(self.base)
        try:
            self.staging = tempfile.mkdtemp(prefix=".kestrov-fit-", dir=self.base)
        except OSError as error:
            raise OutputError("--out %s cannot be written: %s" % (path, error.strerror or error)) from None

    def file(self, name):
        """The staged path of a file of the result: one of WRITTEN, which the next run may then replace."""
        if name not in WRITTEN:
            raise ValueError("%s is not among the files a result folder holds (output.WRITTEN)" % name)
        return os.path.join(self.staging, name)

    def commit(self):
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(self.staging, 0o777 & ~umask)  # as a plain mkdir would have made it
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if not os.path.isdir(self.path):
            os.rename(self.staging, self.path)
            return
        # An earlier result: set it aside, move the new one in, then delete the old.
        old = tempfile.mkdtemp(prefix=".kestrov-fit-old-", dir=os.path.dirname(self.path))
        try:
            os.rename(self.path, os.path.join(old, "result"))
        except OSError:
            os.rmdir(old)
            raise
        try:
            os.rename(self.staging, self.path)
        except OSError:
            os.rename(os.path.join(old, "result"), self.path)
            os.rmdir(old)
            raise
        shutil.rmtree(old, ignore_errors=True)

    def discard(self):
        shutil.rmtree(self.staging, ignore_errors=True)
