"""The package's import graph read from the source of its modules (every import statement,
those inside functions and under TYPE_CHECKING too), and the circles in it.

    python3 tests/python/import_graph.py [python/tavrin]

prints one line per module, ``module -> imported package modules``, then the circles found, and
exits 1 when there is one."""

from __future__ import annotations

import ast
import sys
from pathlib import Path
from typing import Dict, List, Set

PACKAGE = "tavrin"
SOURCE = Path(__file__).resolve().parents[2] / "python" / PACKAGE


def module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([PACKAGE] + parts)


def _resolve(module: str, node: ast.ImportFrom, is_package: bool) -> str:
    """The absolute name a relative ``from ... import`` starts from."""
    if not node.level:
        return node.module or ""
    base = module.split(".")
    # A package's __init__ is its own level 1; a module's level 1 is its package.
    keep = len(base) - node.level + (1 if is_package else 0)
    return ".".join(base[:keep] + ([node.module] if node.module else []))


def imports_of(path: Path, module: str, known: Set[str]) -> Set[str]:
    """The package modules that the module at path imports."""
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    found: Set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            start = _resolve(module, node, path.name == "__init__.py")
            for alias in node.names:
                # "from . import errors" imports the module errors; "from . import __version__"
                # takes a name from the package's __init__.
                child = f"{start}.{alias.name}"
                found.add(child if child in known else start)
    return {name for name in found
            if name == PACKAGE or name.startswith(PACKAGE + ".")} - {module}


def graph(root: Path) -> Dict[str, Set[str]]:
    """Every module of the package at root and the package modules it imports."""
    paths = {module_name(path, root): path for path in sorted(root.rglob("*.py"))}
    known = set(paths)
    return {name: imports_of(path, name, known) for name, path in sorted(paths.items())}


def circles(edges: Dict[str, Set[str]]) -> List[List[str]]:
    """Each circle once, as the modules along it from its first one back to it."""
    found: List[List[str]] = []
    seen: Set[tuple] = set()

    def walk(node: str, path: List[str]) -> None:
        for target in sorted(edges.get(node, ())):
            if target in path:
                circle = path[path.index(target):]
                turn = circle.index(min(circle))
                key = tuple(circle[turn:] + circle[:turn])
                if key not in seen:
                    seen.add(key)
                    found.append(list(key) + [key[0]])
            else:
                walk(target, path + [target])

    for start in sorted(edges):
        walk(start, [start])
    return found


def short(name: str) -> str:
    return name[len(PACKAGE) + 1:] if name != PACKAGE else "__init__"


def main(argv: List[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else SOURCE
    edges = graph(root)
    for name, targets in edges.items():
        print(f"{short(name)} -> {', '.join(sorted(short(t) for t in targets)) or '(none)'}")
    found = circles(edges)
    for circle in found:
        print("circle: " + " -> ".join(short(name) for name in circle))
    if not found:
        print("no circle")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
