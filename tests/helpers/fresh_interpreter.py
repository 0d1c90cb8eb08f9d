"""The child side of support.FreshInterpreter: one function of a test file,
run in this interpreter as it starts.

    test (support.FreshInterpreter)               fresh interpreter
      the function, arguments as JSON  -- argv -->  python fresh_interpreter.py FILE NAME ARG...
      events, then the result          <- stdout -  JSON lines; the function's return
                                                    value is the last

Only the function runs, with the module-level statements of its file that
bind a name it uses (a function, a class, an import, an assignment), and
those that bind what they use: nothing else of the file, so the function
meets the interpreter as a program would, with no NumPy and no ondulix
unless it asks for them. A function that must see the interpreter before
some import imports in its own body and names no module-level import. It
fails with an exception: the process then exits with status 1 and its
traceback. This module imports nothing but the standard library."""

import ast
import json
import symtable
import sys


def bound_names(statement):
    """The names a module-level statement binds: a function or class, an
    import, an assignment to plain names; none for anything else."""
    if isinstance(statement, (ast.FunctionDef, ast.ClassDef)):
        return [statement.name]
    if isinstance(statement, (ast.Import, ast.ImportFrom)):
        return [(a.asname or a.name).split(".")[0] for a in statement.names]
    if isinstance(statement, (ast.Assign, ast.AnnAssign)):
        targets = statement.targets if isinstance(statement, ast.Assign) else [statement.target]
        return [n.id for t in targets for n in ast.walk(t) if isinstance(n, ast.Name)]
    return []


def module_names(table):
    """The names that a function's body (with the functions, lambdas and
    classes inside it) takes from its module: not its own locals."""
    names = {s.get_name() for s in table.get_symbols() if s.is_global()}
    for child in table.get_children():
        names |= module_names(child)
    return names


def named(statement, functions):
    """The names a module-level statement takes from the module. A function
    takes its body's module names (functions: their symbol tables, by line)
    and what its decorators, defaults and annotations name."""
    if isinstance(statement, ast.FunctionDef):
        outside = [*statement.decorator_list, statement.args, statement.returns]
        names = {
            n.id for part in outside if part for n in ast.walk(part) if isinstance(n, ast.Name)
        }
        return names | module_names(functions[statement.lineno])
    return {n.id for n in ast.walk(statement) if isinstance(n, ast.Name)}


def load(path, name):
    """The function `name` of the file at path, defined with the module-level
    statements that bind what it names (and what those name), in the file's
    order."""
    with open(path) as source:
        text = source.read()
    tree = ast.parse(text, path)
    functions = {
        table.get_lineno(): table
        for table in symtable.symtable(text, path, "exec").get_children()
        if table.get_type() == "function"
    }
    binding = {}
    for statement in tree.body:
        for bound in bound_names(statement):
            binding.setdefault(bound, []).append(statement)
    if not any(isinstance(s, ast.FunctionDef) for s in binding.get(name, [])):
        raise LookupError(f"{path} defines no function {name}")
    wanted, todo = [], [name]
    while todo:
        for statement in binding.get(todo.pop(), []):
            if statement not in wanted:
                wanted.append(statement)
                todo += named(statement, functions)
    body = [statement for statement in tree.body if statement in wanted]
    namespace = {"__name__": "fresh_interpreter_function", "__file__": path}
    exec(compile(ast.Module(body=body, type_ignores=[]), path, "exec"), namespace)
    return namespace[name]


def report(event, **details):
    """One event, as a JSON line that the test reads as it comes."""
    print(json.dumps({"event": event, **details}), flush=True)


def main(path, name, *args):
    result = load(path, name)(*map(json.loads, args))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
