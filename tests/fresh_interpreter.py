"""The child side of support.FreshInterpreter: one function of a test file,
run in this interpreter as it starts.

    test (support.FreshInterpreter)               fresh interpreter
      the function, arguments as JSON  -- argv -->  python fresh_interpreter.py FILE NAME ARG...
      events, then the result          <- stdout -  JSON lines; the function's return
                                                    value is the last

Only the function runs, with the module-level functions and classes of its
file that it names (and those they name): never the file's imports or other
statements, so the function meets the interpreter as a program would, with
no NumPy and no ondulix until it imports them itself. It imports what it
uses in its own body. It fails with an exception: the process then exits
with status 1 and its traceback. This module imports nothing but the
standard library."""

import ast
import json
import sys


def load(path, name):
    """The function `name` of the file at path, defined with what it names."""
    with open(path) as source:
        tree = ast.parse(source.read(), path)
    definitions = {
        node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))
    }
    if name not in definitions:
        raise LookupError(f"{path} defines no function {name}")
    wanted, todo = set(), [name]
    while todo:
        current = todo.pop()
        if current in wanted or current not in definitions:
            continue
        wanted.add(current)
        node = definitions[current]
        todo += [n.id for n in ast.walk(node) if isinstance(n, ast.Name)]
    body = [node for node in definitions.values() if node.name in wanted]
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
