#!/usr/bin/env python3
"""Every process-wide variable of the program is named in docs/architecture.md's
table of process-wide state.

The variables are read from the built objects, not guessed from the sources: a
symbol the linker put in a writable data section (nm's B, b, D, d) is one object
for the whole process. Kept out: what the compiler makes (vtables, type
information, guard variables), what is not the program's own (generated Wayland
protocol tables, the libraries' templates), and constants, which the house names
kLikeThis. A variable at namespace scope must appear in the table as `NAME`; a
function's static as the function, `function` or `function()`.

Usage: state_table.py NM DOC FILE...   (FILE: the program's libraries and executables)
"""
import re
import subprocess
import sys

WRITABLE = {"B", "b", "D", "d"}
COMPILER_MADE = ("vtable for ", "typeinfo for ", "typeinfo name for ", "guard variable for ",
                 "construction vtable for ", "VTT for ", "DW.ref.")


def state_table(doc_path):
    """The text of the table under '## Process-wide state'."""
    with open(doc_path, encoding="utf-8") as doc:
        text = doc.read()
    start = text.find("## Process-wide state")
    if start < 0:
        sys.exit(f"{doc_path}: no '## Process-wide state' section")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end > 0 else len(text)]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    return "\n".join(rows)


def variables(nm, paths):
    """(shown name, name the table must carry) for every writable symbol of ours."""
    found = {}
    for path in paths:
        listing = subprocess.run([nm, "-C", "--defined-only", path], check=True,
                                 capture_output=True, text=True, timeout=120).stdout
        for line in listing.splitlines():
            parts = line.split(" ", 2)
            if len(parts) != 3 or parts[1] not in WRITABLE:
                continue
            symbol = parts[2]
            if symbol.startswith(COMPILER_MADE) or not symbol.startswith("brixel::"):
                continue
            symbol = symbol.replace("[abi:cxx11]", "").replace("(anonymous namespace)", "{anonymous}")
            found[symbol] = name_in_table(symbol)
    return {shown: name for shown, name in found.items() if name is not None}


def name_in_table(symbol):
    """None for a constant; else the name the table must show."""
    # A function's static: brixel::ns::function(args)::variable
    local = re.match(r"^(.*)\(.*\)(?: const)?::([A-Za-z_][A-Za-z0-9_]*)$", symbol)
    if local:
        if re.match(r"^k[A-Z]", local.group(2)):
            return None
        return local.group(1).split("::")[-1] + "()"
    last = symbol.split("::")[-1]
    if re.match(r"^k[A-Z]", last):
        return None
    return last


def named(table, name):
    if name.endswith("()"):
        bare = name[:-2]
        return f"`{bare}`" in table or f"`{bare}()`" in table or f"`{bare}(" in table
    # One of several in a cell, e.g. `NATIVE_HOLD`, or a family: `SAVED_*`.
    if f"`{name}`" in table or re.search(rf"`{re.escape(name)}[ (`]", table):
        return True
    for family in re.findall(r"`([A-Z][A-Z_]*)_\*`", table):
        if name.startswith(family + "_"):
            return True
    return False


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    nm, doc, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    table = state_table(doc)
    found = variables(nm, paths)
    if not found:
        sys.exit("no variable found at all: the symbol listing is not what this check reads")
    missing = sorted(f"  {name}  ({shown})" for shown, name in found.items() if not named(table, name))
    if missing:
        print("process-wide variables missing from the state table of " + doc + ":")
        print("\n".join(missing))
        return 1
    print(f"{len(found)} process-wide variables, each named in the state table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
