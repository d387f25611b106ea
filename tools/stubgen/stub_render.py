"""The text of one compiled module's stub, read from its functions' signatures and documentation
texts and from its classes as built."""
import inspect

from stub_names import Imports, Names

# Class entries that are bookkeeping of the class machinery, not part of its interface.
MACHINERY = {"__module__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__"}


class _Text(str):
    """Written as is where inspect would quote it (annotations, defaults)."""

    def __repr__(self):
        return str(self)


ELIDED = _Text("...")


def render_module(module, elsewhere):
    """The stub of module; elsewhere maps class names of the other stubbed modules to them."""
    classes = _classes(module)
    imports = Imports()
    names = Names(module.__name__, {cls.__name__ for cls in classes}, elsewhere, imports)
    body, tuples = [], {}
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, type) or inspect.ismodule(value):
            continue
        if callable(value):
            body += _function(names, name, value, "")
        else:
            body.append(f"{name}: {_value_type(names, value, tuples)}")
    body = [line for lines in tuples.values() for line in [*lines, "", ""]] + body
    for cls in classes:
        body += ["", ""] if body else []
        body += _class(names, cls)
    head = _docstring(module.__doc__, "") + imports.lines()
    return "\n".join(head + ["", *body]) + "\n"


def _classes(module):
    """The public classes of module, each after the classes of the module it derives from."""
    ordered = []

    def add(cls):
        if cls.__module__ == module.__name__ and cls not in ordered:
            for base in cls.__bases__:
                add(base)
            ordered.append(cls)

    for name, value in vars(module).items():
        if isinstance(value, type) and not name.startswith("_"):
            add(value)
    return ordered


def _class(names, cls):
    bases = [b for b in (names.base(base) for base in cls.__bases__) if b]
    lines = [f"class {cls.__name__}{'(' + ', '.join(bases) + ')' if bases else ''}:"]
    lines += _docstring(vars(cls).get("__doc__"), "    ")
    for name, value in vars(cls).items():
        lines += _member(names, cls, name, value)
    if _keeps_attributes(cls) and not any(_keeps_attributes(base) for base in cls.__mro__[1:]):
        any_ = names.any()
        dynamic = {"__getattr__": f"    def __getattr__(self, name: str) -> {any_}: ...",
                   "__setattr__": f"    def __setattr__(self, name: str, value: {any_}) -> None: ..."}
        lines += [line for name, line in dynamic.items() if name not in vars(cls)]
    return lines if len(lines) > 1 else lines + ["    ..."]


def _keeps_attributes(cls):
    """Instances filled by a constructor of ours keep attributes no signature tells."""
    return cls.__dictoffset__ != 0 and hasattr(cls.__init__, "__signature__")


def _member(names, cls, name, value):
    indent = "    "
    if name in MACHINERY:
        return []
    if isinstance(value, property):
        return _property(names, name, value)
    if isinstance(value, classmethod):
        return [f"{indent}@classmethod", *_function(names, name, value.__func__, indent, cls, "cls")]
    if name == "__hash__" and value is None:
        names.imports.name("typing", "ClassVar")
        return [f"{indent}__hash__: ClassVar[None]  # type: ignore[assignment]"]
    if name.startswith("_") and not hasattr(value, "__signature__"):
        return []  # slots of the class machinery and private entries
    if callable(value):
        return _function(names, name, value, indent, cls)
    names.imports.name("typing", "ClassVar")
    return [f"{indent}{name}: ClassVar[{_value_type(names, value)}]"]


def _property(names, name, prop):
    any_ = names.any()
    lines = ["    @property", f"    def {name}(self) -> {any_}:" + _body(prop.__doc__, "        ")]
    if prop.fset is not None:
        lines += [f"    @{name}.setter", f"    def {name}(self, value: {any_}) -> None: ..."]
    return lines


def _overrides_otherwise(cls, name, fn):
    """Whether fn replaces a method of a base class of ours with parameters the type checker
    holds incompatible (the C++ interface does so on purpose), which the stub has to tell it."""
    if name == "__init__":
        return False
    for base in cls.__mro__[1:]:
        inherited = vars(base).get(name)
        inherited = getattr(inherited, "__func__", inherited)
        if hasattr(inherited, "__signature__"):
            old, new = _parameters(inherited), _parameters(fn)
            if [required for _, required in old] != [required for _, required in new]:
                return True
            return any(a and b and a != b for (a, _), (b, _) in zip(old, new))
    return False


def _parameters(fn):
    """(annotation text, required) of each parameter after the first; an unannotated one takes
    anything."""
    return [(p.annotation if isinstance(p.annotation, str) else "", p.default is p.empty)
            for p in list(fn.__signature__.parameters.values())[1:]]


def _function(names, name, fn, indent, owner=None, first="self"):
    """A def line (with decorators) from fn's signature; owner: the class of a method, whose first
    parameter is named first."""
    if not hasattr(fn, "__signature__"):
        raise TypeError(f"{fn!r} is not declared with a signature")
    parameters = []
    for position, p in enumerate(fn.__signature__.parameters.values()):
        if position == 0 and owner is not None:
            parameters.append(p.replace(name=first))
            continue
        text = p.annotation if isinstance(p.annotation, str) else ""
        annotation = names.annotation(text, p.default is None) if text else names.any()
        default = p.default if p.default is p.empty else ELIDED
        parameters.append(p.replace(annotation=_Text(annotation), default=default))
    returns = "None" if name == "__init__" else names.any()
    signature = inspect.Signature(parameters, return_annotation=_Text(returns))
    decorators = []
    if getattr(fn, "__isabstractmethod__", False):
        decorators.append(f"{indent}@{names.imports.name('abc', 'abstractmethod')}")
    ignore = "  # type: ignore[override]" if owner and _overrides_otherwise(owner, name, fn) else ""
    return decorators + [f"{indent}def {name}{signature}:{ignore}" + _body(fn.__doc__, indent + "    ")]


def _value_type(names, value, tuples=None):
    """The type of a constant. A module's named tuple (and a named tuple it holds) is typed by a
    class named after its type, whose lines go into `tuples`, so that its fields are typed too."""
    kind = type(value)
    if tuples is not None and isinstance(value, tuple) and hasattr(kind, "_fields"):
        if kind.__name__ not in tuples:
            fields = [f"    {field}: {_value_type(names, item, tuples)}" for field, item in zip(kind._fields, value)]
            tuples[kind.__name__] = [f"class {kind.__name__}({names.imports.name('typing', 'NamedTuple')}):", *fields]
        return kind.__name__
    return names.bare(kind.__name__) if kind.__module__ == "builtins" and value is not None else names.any()


def _body(doc, indent):
    """The rest of a def line: its documentation text below it, or ' ...'."""
    lines = _docstring(doc, indent)
    return "\n" + "\n".join(lines) if lines else " ..."


def _docstring(doc, indent):
    if not doc or not doc.strip():
        return []
    text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{text}"""']
    return [f'{indent}"""{lines[0]}', *(f"{indent}{line}" if line else "" for line in lines[1:]),
            f'{indent}"""']
