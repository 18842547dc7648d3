"""The helper package's stages: every import, lazy ones too, runs down the stages, and no module imports itself back."""
import ast
import importlib
import pathlib
import sys

import pytest

import kestrov_tools
from kestrov_tools import old_paths

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "python" / "kestrov_tools"
# Bottom to top. The package root resolves its exports lazily by name and serves the old module paths: it
# imports nothing but old_paths, so any stage may read its version.
STAGES = {"__init__": -1, "old_paths": -1, "numeric": 0, "reading": 1, "design": 2, "engine": 3, "calls": 4,
          "results": 5, "report": 6, "pipeline": 7, "cli": 8, "many_screens": 8, "simulation": 8}


def module_name(path):
    names = list(path.relative_to(PACKAGE).with_suffix("").parts)
    if names[-1] == "__init__" and len(names) > 1:
        names.pop()
    return ".".join(["kestrov_tools"] + ([] if names == ["__init__"] else names))


MODULES = {module_name(path): path for path in sorted(PACKAGE.rglob("*.py"))}


def stage(name):
    first = name.split(".")[1] if "." in name else "__init__"
    return STAGES[first]


def imports(name):
    """The package's modules that module `name` imports, anywhere in it (a function's lazy imports too)."""
    found = set()
    for node in ast.walk(ast.parse(MODULES[name].read_text())):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module is not None and node.level == 0:
            # `from package import module` imports that module; `from module import name`, the module
            targets = ["%s.%s" % (node.module, alias.name) if "%s.%s" % (node.module, alias.name) in MODULES
                       else node.module for alias in node.names]
        else:
            continue
        found |= {target for target in targets if target.split(".")[0] == "kestrov_tools" and target != name}
    return found


def test_every_module_has_a_stage():
    unplaced = [name for name in MODULES if (name.split(".")[1] if "." in name else "__init__") not in STAGES]
    assert not unplaced, "modules with no stage in STAGES: %s" % unplaced


@pytest.mark.parametrize("name", sorted(MODULES))
def test_imports_run_down_the_stages(name):
    unknown = sorted(target for target in imports(name) if target not in MODULES)
    assert not unknown, "%s imports %s, which is no module of the package" % (name, unknown)
    up = sorted(target for target in imports(name) if stage(target) > stage(name))
    assert not up, "%s (stage %d) imports a higher stage: %s" % (name, stage(name), up)


def test_no_module_imports_itself_back():
    graph = {name: imports(name) for name in MODULES}
    state = {}

    def visit(name, path):
        state[name] = "open"
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                circle = path[path.index(target):] + [target]
                pytest.fail("a circle of imports: %s" % " -> ".join(circle))
            if target not in state:
                visit(target, path + [target])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])


@pytest.mark.parametrize("old, new", sorted(old_paths.MOVED.items()))
def test_an_old_module_path_warns_and_gives_the_module_that_now_holds_it(old, new):
    sys.modules.pop("kestrov_tools." + old, None)
    with pytest.warns(DeprecationWarning, match=r"kestrov_tools\.%s has moved to kestrov_tools\.%s;" % (old, new)):
        module = importlib.import_module("kestrov_tools." + old)
    assert module is importlib.import_module("kestrov_tools." + new)
    assert module.__spec__.name == "kestrov_tools." + new  # the module keeps its own name


def test_names_imported_from_old_paths_are_the_same_objects():
    for old in ("columns", "peers"):
        sys.modules.pop("kestrov_tools." + old, None)
    with pytest.warns(DeprecationWarning):
        from kestrov_tools.columns import Columns, engine_columns
        from kestrov_tools.peers import pair_scores
    from kestrov_tools.calls.baselines import pair_scores as now
    from kestrov_tools.design.coded_screen import CodedScreen, engine_columns as coded
    from kestrov_tools.results import VariationalFit
    assert Columns is CodedScreen and engine_columns is coded and pair_scores is now
    assert VariationalFit is kestrov_tools.VariationalFit
