"""A user tool module for `korvendal mcp`.

Serve it over HTTP:      korvendal mcp examples/hello_tools.py --host 127.0.0.1 --port 8008
Serve it over stdio:     korvendal-python --stdio examples/hello_tools.py

The tools are registered on the package's shared server object `mcp`; the
command serves whatever this module's attribute `mcp` holds.
"""

from korvendal import mcp, suppress_stdout


@mcp.tool
def hello(name: str) -> str:
    """Greets someone by name."""
    return f"Hello, {name}!"


@mcp.tool()
def add(a: int, b: int = 2) -> int:
    """Adds two integers; b defaults to 2."""
    return a + b


@mcp.tool
def check_qubit(qubit: str) -> str:
    """Accepts qubit names of the form Q<number> and refuses anything else."""
    if not (qubit.startswith("Q") and qubit[1:].isdigit()):
        raise ValueError(f"Not a qubit name: {qubit!r} (expected Q0, Q1, ...)")
    return f"{qubit} is a qubit name"


@mcp.tool
def noisy(text: str = "measured") -> str:
    """Prints while it works (silenced for part of it) and answers with text."""
    print("working on", text)
    with suppress_stdout():
        print("this line is silenced")
    return f"done: {text}"


if __name__ == "__main__":
    mcp.run(transport="stdio")
