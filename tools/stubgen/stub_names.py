"""Turns annotation texts such as 'str | Path' or 'ZentoRegistry | None' into stub expressions,
collecting the imports they need; a name nothing defines becomes Any."""
import ast
import builtins
import importlib.util
import typing

# Names the signatures use without their module.
STDLIB_NAMES = {"Path": "pathlib"}


class Imports:
    """The import lines of one stub."""

    def __init__(self):
        self.modules = set()
        self.names = {}  # module -> names taken from it

    def module(self, name):
        self.modules.add(name)

    def name(self, module, name):
        self.names.setdefault(module, set()).add(name)
        return name

    def lines(self):
        plain = [f"import {m}" for m in sorted(self.modules)]
        taken = [f"from {m} import {', '.join(sorted(n))}" for m, n in sorted(self.names.items())]
        return plain + taken


class Names:
    """Resolves the names of one module's stub: its own classes, the classes of the other
    stubbed modules, builtins, typing and a few standard-library names."""

    def __init__(self, module, own, elsewhere, imports):
        self.module = module
        self.own = own              # names the stub defines itself
        self.elsewhere = elsewhere  # class name -> the stubbed module defining it
        self.imports = imports

    def any(self):
        return self.imports.name("typing", "Any")

    def annotation(self, text, optional=False):
        """The stub expression of an annotation text; optional adds None when it lacks it."""
        try:
            tree = ast.parse(text, mode="eval")
        except SyntaxError:
            return self.any()
        expression = ast.unparse(_Rewrite(self).visit(tree).body)
        if expression == "Any" or not optional or "None" in expression.split(" | "):
            return expression
        return f"{expression} | None"

    def name(self, name):
        """The name as the stub can write it, importing it where needed; None when unknown."""
        if name in self.own or name == "None" or isinstance(getattr(builtins, name, None), type):
            return name
        if name in self.elsewhere:
            return self.imports.name(self.elsewhere[name], name)
        if name in typing.__all__:
            return self.imports.name("typing", name)
        if name in STDLIB_NAMES:
            return self.imports.name(STDLIB_NAMES[name], name)
        return None

    def base(self, cls):
        """The expression of a base class, or None for the root classes."""
        module, name = cls.__module__, cls.__qualname__
        if cls is object or module == "pybind11_builtins":
            return None
        if module == "builtins" or module == self.module:
            return name
        if self.elsewhere.get(name) == module:
            return self.imports.name(module, name)
        self.imports.module(module)
        return f"{module}.{name}"


class _Rewrite(ast.NodeTransformer):
    def __init__(self, names):
        self.names = names

    def visit_Name(self, node):
        return ast.Name(self.names.name(node.id) or self.names.any())

    def visit_Attribute(self, node):
        root = node
        while isinstance(root, ast.Attribute):
            root = root.value
        if isinstance(root, ast.Name) and importlib.util.find_spec(root.id) is not None:
            self.names.imports.module(root.id)
            return node
        return ast.Name(self.names.any())
