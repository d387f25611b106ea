"""Turns annotation texts such as 'str | Path' or 'ZentoRegistry | None' into stub expressions,
collecting the imports they need; a name nothing defines becomes Any."""
import ast
import builtins
import importlib
import importlib.util
import typing

# Names the signatures use without their module.
STDLIB_NAMES = {"Path": "pathlib"}
# What a generic class written bare stands for, so that strict checkers accept the stubs.
BARE_GENERICS = {"dict": "[Any, Any]", "list": "[Any]", "tuple": "[Any, ...]", "set": "[Any]",
                 "frozenset": "[Any]", "type": "[Any]", "Callable": "[..., Any]"}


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

    def bare(self, name):
        """A class name written without type arguments, with those it stands for."""
        if name in BARE_GENERICS:
            return name + BARE_GENERICS[name].replace("Any", self.any())
        return name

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
        if module == "builtins":
            return self.bare(name)
        if module == self.module:
            return name
        if self.elsewhere.get(name) == module:
            return self.imports.name(module, name)
        self.imports.module(module)
        generic = hasattr(cls, "__class_getitem__")
        return f"{module}.{name}[{self.any()}]" if generic else f"{module}.{name}"


class _Rewrite(ast.NodeTransformer):
    def __init__(self, names):
        self.names = names

    def visit_Name(self, node):
        return self.resolve(node, bare=True)

    def visit_Attribute(self, node):
        return self.resolve(node, bare=True)

    def visit_Subscript(self, node):
        node.value = self.resolve(node.value, bare=False)
        node.slice = self.visit(node.slice)
        return node

    def resolve(self, node, bare):
        """A name or a module's attribute as the stub writes it; bare: without type arguments."""
        names = self.names
        if isinstance(node, ast.Name):
            name = names.name(node.id)
            text = (names.bare(name) if bare else name) if name else names.any()
            return ast.parse(text, mode="eval").body
        dotted = ast.unparse(node)
        module, _, attribute = dotted.partition(".")
        if not attribute or importlib.util.find_spec(module) is None:
            return ast.Name(names.any())
        names.imports.module(module)
        target = importlib.import_module(module)
        for part in attribute.split("."):
            target = getattr(target, part, None)
        generic = bare and hasattr(target, "__class_getitem__")
        return ast.parse(f"{dotted}[{names.any()}]" if generic else dotted, mode="eval").body
