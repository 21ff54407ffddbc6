"""The package's shape: its modules import each other as a ladder.

No import cycle, no private name taken from another module, and imports
inside functions only for the optional heavy packages kept lazy on purpose.
"""
import ast
import pathlib

import lumo

PACKAGE = pathlib.Path(lumo.__file__).parent
# Third-party packages imported when first used, for start-up time.
LAZY = {"dask", "distributed", "matplotlib", "scipy", "statsmodels", "threadpoolctl", "tqdm",
        "plotly", "jinja2"}


def modules():
    return {p.stem: ast.parse(p.read_text(), str(p)) for p in PACKAGE.glob("*.py")}


def top_level(tree):
    """The module's own statements, those under ``if TYPE_CHECKING:`` included."""
    body = list(tree.body)
    for node in tree.body:
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            body += node.body
    return set(map(id, body))


def internal_imports(tree):
    """(module, names, at top level) for every relative import of the package."""
    top = top_level(tree)
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            target = node.module or ""
            names = [a.name for a in node.names]
            if not target:                              # from . import x, y
                for name in names:
                    yield name, [], id(node) in top
            else:
                yield target.split(".")[0], names, id(node) in top


def test_modules_import_as_a_ladder():
    trees = modules()
    graph = {m: {t for t, _, _ in internal_imports(tree) if t in trees}
             for m, tree in trees.items()}
    graph["__init__"] = set()                           # the front page imports, nobody imports it
    order, state = [], {}

    def visit(m, path):
        if state.get(m) == "done":
            return
        assert state.get(m) != "open", "import cycle: " + " → ".join(path + [m])
        state[m] = "open"
        for n in sorted(graph[m]):
            visit(n, path + [m])
        state[m] = "done"
        order.append(m)

    for m in sorted(graph):
        visit(m, [])


def test_no_private_names_cross_modules_and_no_hidden_imports():
    for name, tree in modules().items():
        for target, names, top in internal_imports(tree):
            private = [n for n in names if n.startswith("_") and n != "__version__"]
            assert not private, f"{name}.py takes {private} from {target}"
            # The console entry installs its interrupt handler before loading the rest.
            assert top or (name, target) == ("_console", "cli"), \
                f"{name}.py imports .{target} inside a function"
        body = top_level(tree)
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)) and id(node) not in body \
                    and getattr(node, "level", 0) == 0:
                roots = {a.name.split(".")[0] for a in node.names} if isinstance(node, ast.Import) \
                    else {node.module.split(".")[0]}
                assert roots <= LAZY, f"{name}.py imports {roots} inside a function"
