"""The package's shape: subpackages in layers, each importing only from the layers below.

``_util → io → data → accumulation → model → stats → {plot, report} → cli``: no import
cycle, no import upwards or sideways between plot and report, no private name taken from
another module, imports inside functions only for the optional heavy packages kept lazy on
purpose, and every subpackage's modules tested in the mirrored folder.
"""
import ast
import pathlib

import lumo

PACKAGE = pathlib.Path(lumo.__file__).parent
TESTS = pathlib.Path(__file__).parent
# Third-party packages imported when first used, for start-up time.
LAZY = {"dask", "distributed", "matplotlib", "scipy", "statsmodels", "threadpoolctl", "tqdm",
        "plotly", "jinja2"}
# The layers, lowest first; a module may import from its own layer and those below.
# plot and report share a rank and do not import each other.
LAYERS = [{"_util", "_version", "_native", "warnings"}, {"io"}, {"data"}, {"accumulation"},
          {"model"}, {"stats"}, {"plot", "report"}, {"cli"}, {"__init__", "__main__"}]
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}
# Imports inside functions that the layering asks for, each with its reason:
#  - the console entry installs its interrupt handler before the command line loads;
#  - the Model façade's statistical methods reach the layer above when called.
LATE = {("cli.console", "cli.command"), ("model.fitted", "stats.inference"),
        ("model.fitted", "stats.trajectory"), ("model.fitted", "stats.connections")}


def modules():
    """Dotted name below lumo → parsed module, for every module of the package."""
    found = {}
    for p in PACKAGE.rglob("*.py"):
        parts = p.relative_to(PACKAGE).with_suffix("").parts
        name = ".".join(parts)
        found[name] = ast.parse(p.read_text(), str(p))
    return found


def package_of(name: str) -> str:
    """The dotted package a module's relative imports start from."""
    return ".".join(name.split(".")[:-1])


def resolve(name: str, node: ast.ImportFrom, known) -> list:
    """The modules of lumo an ``ImportFrom`` of module ``name`` imports (dotted below lumo)."""
    base = package_of(name).split(".") if package_of(name) else []
    if node.level > 1:
        base = base[:len(base) - (node.level - 1)]
    stem = base + (node.module.split(".") if node.module else [])
    if node.module:
        # ``from ..stats import inference``: names that are modules are what is imported.
        subs = [".".join(stem + [a.name]) for a in node.names]
        return [m for m in subs if m in known] or [".".join(stem)]
    return [".".join(stem + [a.name]) for a in node.names]


def top_level(tree):
    """The module's own statements, those under ``if TYPE_CHECKING:`` included."""
    body = list(tree.body)
    for node in tree.body:
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            body += node.body
    return set(map(id, body))


def internal_imports(name, tree, known):
    """(target module, names imported, at top level) for every relative import."""
    top = top_level(tree)
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level >= 1:
            for target in resolve(name, node, known):
                if target not in known and f"{target}.__init__" in known:
                    target = f"{target}.__init__"
                names = [a.name for a in node.names] if node.module else []
                yield target, names, id(node) in top


def layer(module: str) -> str:
    return module.split(".")[0]


def test_modules_import_in_layers_without_cycles():
    trees = modules()
    graph = {}
    for m, tree in trees.items():
        graph[m] = set()
        for target, _, top in internal_imports(m, tree, trees):
            if target == "_native" or (not top and (m, target) in LATE):
                continue
            assert target in trees, f"{m} imports {target}, which is not a module of lumo"
            graph[m].add(target)
            low, high = RANK[layer(target)], RANK[layer(m)]
            assert low < high or layer(target) == layer(m), \
                f"{m} ({layer(m)}) imports {target} ({layer(target)}): not a layer below"
    state = {}

    def visit(m, path):
        if state.get(m) == "done":
            return
        assert state.get(m) != "open", "import cycle: " + " → ".join(path + [m])
        state[m] = "open"
        for n in sorted(graph[m]):
            visit(n, path + [m])
        state[m] = "done"

    for m in sorted(graph):
        visit(m, [])


def test_no_private_names_cross_modules_and_no_hidden_imports():
    trees = modules()
    for name, tree in trees.items():
        for target, names, top in internal_imports(name, tree, trees):
            private = [n for n in names if n.startswith("_") and not n.endswith("__")
                       and n != "_native"]
            assert not private, f"{name} takes {private} from {target}"
            assert top or (name, target) in LATE, f"{name} imports {target} inside a function"
        body = top_level(tree)
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)) and id(node) not in body \
                    and getattr(node, "level", 0) == 0:
                roots = {a.name.split(".")[0] for a in node.names} if isinstance(node, ast.Import) \
                    else {node.module.split(".")[0]}
                assert roots <= LAZY, f"{name} imports {roots} inside a function"


def test_every_subpackage_has_its_mirrored_test_folder():
    for sub in sorted(p for p in PACKAGE.iterdir() if (p / "__init__.py").exists()):
        if sub.name.startswith("_"):
            continue
        folder = TESTS / sub.name
        assert folder.is_dir() and any(folder.glob("test_*.py")), \
            f"lumo/{sub.name}/ has no tests in {folder.relative_to(TESTS.parent.parent)}"
