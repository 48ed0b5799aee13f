"""The package's modules import one another without a circle, and only ``python -m tavrin``
(__main__) reaches into its command line (_cli): the other modules are what the command line
is made of, never the other way round."""

from __future__ import annotations

import import_graph


def test_no_module_of_the_package_imports_itself_through_others():
    assert import_graph.circles(import_graph.graph(import_graph.SOURCE)) == []


def test_only_main_imports_the_command_line():
    edges = import_graph.graph(import_graph.SOURCE)
    assert [name for name, targets in edges.items() if "tavrin._cli" in targets] == \
        ["tavrin.__main__"]
