# The package's modules import one another without a circle: a module that two others need
# lives below both (the shared checks in _checks), and an import made for type hints only
# sits under TYPE_CHECKING. Imports inside functions count, since they only hide a circle.
import ast
import os
import unittest

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "ivx")


def package_imports(path, package):
    """The package modules that the module at `path` imports at run time."""
    with open(path) as f:
        tree = ast.parse(f.read())
    found = set()

    def visit(node):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.dump(node.test):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package.split(".")[:len(package.split(".")) - node.level + 1]
            if node.module:
                found.add(".".join(base + node.module.split(".")))
            else:
                found.update(".".join(base + [a.name]) for a in node.names)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return found


class ImportCircle(unittest.TestCase):
    def test_no_module_of_the_package_imports_itself_through_others(self):
        graph = {}
        for root, _, files in os.walk(PACKAGE):
            rel = os.path.relpath(root, os.path.dirname(PACKAGE)).replace(os.sep, ".")
            for name in files:
                if not name.endswith(".py"):
                    continue
                module = rel if name == "__init__.py" else rel + "." + name[:-3]
                package = rel
                graph[module] = package_imports(os.path.join(root, name), package)
        # A package's __init__ gathers names from below it; a module importing its own
        # package is not what this looks for.
        for module, needs in graph.items():
            graph[module] = {m for m in needs
                             if m in graph and m != module and not module.startswith(m + ".")}
        state = {}

        def walk(module, path):
            state[module] = "open"
            for dep in sorted(graph[module]):
                if state.get(dep) == "open":
                    self.fail("import circle: " + " -> ".join(path[path.index(dep):] + [dep]))
                if dep not in state:
                    walk(dep, path + [dep])
            state[module] = "done"

        self.assertIn("ivx.instrument", graph)
        for module in sorted(graph):
            if module not in state:
                walk(module, [module])


if __name__ == "__main__":
    unittest.main()
