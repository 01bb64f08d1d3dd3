#!/usr/bin/python3
"""Every function the installed headers declare is exported by the shared library.

A host written against the installed headers links only what the library exports: a function that is
declared in a public header but built hidden (or not built at all) fails such a host at link time. The
declarations are read from clang's AST of the public headers (their mangled names), the exports from the
library's dynamic symbol table.

usage: exports_check.py CLANG LIBRARY INCLUDE_DIR HEADER_GLOB [-- extra clang arguments]
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

SKIP_KEYS = ("explicitlyDefaulted", "explicitlyDeleted", "pure", "isImplicit", "constexpr", "inline")


def declared(clang, include_dir, headers, extra):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        for h in headers:
            unit.write("#include <%s>\n" % os.path.relpath(h, include_dir))
    try:
        out = subprocess.run(
            [clang, "-std=c++20", "-fsyntax-only", "-I", include_dir, *extra, "-Xclang", "-ast-dump=json",
             "-Xclang", "-ast-dump-filter=tessaron", unit.name],
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(unit.name)
    decoder = json.JSONDecoder()
    found = {}
    pos = 0
    while True:
        while pos < len(out) and out[pos] != "{":
            pos += 1
        if pos >= len(out):
            break
        node, pos = decoder.raw_decode(out, pos)
        walk(node, found, include_dir)
    return found


CURRENT_FILE = ["?"]
INCLUDE_DIR = ["."]


def walk(node, found, include_dir, in_template=False):
    kind = node.get("kind", "")
    # clang names a node's file only where it differs from the node before it.
    loc = node.get("loc", {})
    if loc.get("file") or loc.get("expansionLoc", {}).get("file"):
        CURRENT_FILE[0] = os.path.relpath(loc.get("file") or loc["expansionLoc"]["file"], include_dir)
    if kind in ("FriendDecl", "FunctionTemplateDecl", "ClassTemplateDecl", "ClassTemplatePartialSpecializationDecl"):
        return
    if kind in ("FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"):
        body = any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))
        where = CURRENT_FILE[0]
        if (not body and not any(node.get(k) for k in SKIP_KEYS) and node.get("mangledName")
                and node.get("storageClass") != "static" or (kind == "CXXMethodDecl" and not body
                and node.get("storageClass") == "static" and not any(node.get(k) for k in SKIP_KEYS))):
            if not where.startswith(".."):  # declared by these headers, not by those they include
                found.setdefault(node["mangledName"], "%s (%s)" % (node.get("name"), where))
        return
    if kind == "CXXRecordDecl":
        if node.get("tagUsed") == "union":
            return
        # Private members are no host's to call: members are walked with the access they are declared in.
        access = "private" if node.get("tagUsed") == "class" else "public"
        for child in node.get("inner", []):
            if child.get("kind") == "AccessSpecDecl":
                access = child.get("access", access)
            elif access != "private":
                walk(child, found, include_dir, in_template)
            else:
                walk_location_only(child)
        return
    for child in node.get("inner", []):
        walk(child, found, include_dir, in_template)


def walk_location_only(node):
    loc = node.get("loc", {})
    if loc.get("file"):
        CURRENT_FILE[0] = os.path.relpath(loc["file"], INCLUDE_DIR[0])


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main(argv):
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    else:
        extra = []
    clang, library, include_dir, pattern = argv[1:5]
    headers = sorted(glob.glob(os.path.join(include_dir, pattern)))
    if not headers:
        print("no headers match %s" % pattern)
        return 1
    INCLUDE_DIR[0] = include_dir
    wanted = declared(clang, include_dir, headers, extra)
    have = exported(library)
    missing = sorted(v + "  " + k for k, v in wanted.items() if k not in have)
    if missing:
        print("%s does not export %d function(s) its headers declare:" % (os.path.basename(library), len(missing)))
        for m in missing:
            print("  " + m)
        return 1
    print("%s exports all %d functions its %d headers declare" % (os.path.basename(library), len(wanted), len(headers)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
