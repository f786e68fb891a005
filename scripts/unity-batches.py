#!/usr/bin/env python3
"""Groups the runtime library's files into batches compiled as one unit each.

A batch compiles its files one after another in a single translation unit, so
every file after the first sees what the earlier ones declared: their own
helpers, and the headers only they include. Where a later file uses a name
that an earlier one gave another meaning, the batch would still compile but
could call the other file's function (an overload with a better match). So a
file joins a batch only when no name it can see is declared differently by
what the batch's earlier files bring in; everything else stays a unit of its
own.

Names are read with universal-ctags (functions, prototypes, variables, types,
enumerators, macros, using-declarations and aliases at namespace scope) from
the library's files and the project headers each one includes. Two
declarations are the same entity when they share the scope, the name and, for
functions, the parameter types. Names of the system headers and operators are
not compared: the project declares no overload of those that a conversion
could reach from another file.

  unity-batches.py ROOT OUT_DIR LIST_FILE SOURCE...

Writes OUT_DIR/<dir>_<n>.cpp for each batch (only when its text changes, so
nothing rebuilds needlessly) and LIST_FILE, the sources to compile: the
batches and the files that stay alone.
"""
import json
import os
import re
import subprocess
import sys

BATCH_FILES = 8
BATCH_LINES = 7000

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CTAGS_KINDS = {"function", "prototype", "variable", "externvar", "class", "struct", "union", "enum",
               "enumerator", "typedef", "macro", "using", "name", "alias"}
TYPE_KINDS = {"class", "struct", "union", "enum", "typedef", "alias"}


def read(path):
    with open(path, encoding="utf-8", errors="replace") as fh:
        return fh.read()


def ctags(paths):
    """Namespace-scope declarations of the given files, by file."""
    out = {p: [] for p in paths}
    if not paths:
        return out
    cmd = ["ctags", "--langmap=C++:+.h", "--languages=C++", "--kinds-C++=+pxUN-lz", "--fields=+KZsS",
           "--fields-C++=+{properties}",
           "--extras=-q", "--output-format=json", "-f", "-", "-L", "-"]
    res = subprocess.run(cmd, input="\n".join(paths), capture_output=True, text=True, check=True)
    tags = [json.loads(line) for line in res.stdout.splitlines()]
    # Enumerators of a scoped enum are always named through it.
    scoped = {(t.get("path"), t.get("name")) for t in tags
              if t.get("kind") == "enum" and "scopedenum" in t.get("properties", "")}
    for tag in tags:
        if tag.get("_type") != "tag" or tag.get("kind") not in CTAGS_KINDS:
            continue
        if tag["kind"] == "enumerator" and (tag["path"], tag.get("scope", "").split("::")[-1]) in scoped:
            continue
        scope_kind = tag.get("scopeKind")
        if scope_kind not in (None, "namespace", "enum"):
            continue  # members are found through their class
        name = tag["name"]
        if name.startswith("operator") or name.startswith("__anon"):
            continue
        out.setdefault(tag["path"], []).append(tag)
    return out


def params(signature):
    """A parameter list without the parameters' names and default values."""
    if not signature:
        return ""
    s = signature.strip()[1:-1] if signature.startswith("(") else signature
    parts, depth, cur = [], 0, ""
    for ch in s:
        if ch in "<([":
            depth += 1
        elif ch in ">)]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    kept = []
    for p in parts:
        p = p.split("=")[0].strip()
        words = p.split()
        keywords = {"int", "char", "short", "long", "double", "float", "bool", "void", "unsigned", "signed",
                    "const", "volatile", "auto"}
        if len(words) > 1 and re.fullmatch(r"[A-Za-z_]\w*", words[-1]) and words[-1] not in keywords:
            words = words[:-1]
        kept.append(re.sub(r"\s+", " ", " ".join(words)).replace(" *", "*").replace(" &", "&"))
    return "(" + ",".join(kept) + ")"


def entity(tag, path):
    """What a declaration names: equal keys are one entity seen twice."""
    scope = tag.get("scope", "")
    kind = tag["kind"]
    props = tag.get("properties", "")
    local = "static" in props.split(",") and tag.get("scopeKind") is None and kind in ("function", "variable")
    if scope.startswith("__anon") or "::__anon" in scope or local:
        scope = "internal:" + path  # every file's own, though a batch merges them into one scope
    if kind == "enumerator":
        scope = "enum:" + scope
    if kind in ("function", "prototype"):
        return (scope, tag["name"], "f", params(tag.get("signature", "")))
    if kind in TYPE_KINDS:
        return (scope, tag["name"], "t", "")
    if kind == "macro":
        return ("macro", tag["name"], "m", "")
    return (scope, tag["name"], "v", "")


class Project:
    def __init__(self, root, sources):
        self.root = root
        self.src = os.path.join(root, "src")
        self.sources = sources
        self.includes = {}
        self.closures = {}
        headers = set()
        for s in sources:
            headers |= self.closure(s)
        files = sorted(set(sources) | headers)
        tags = ctags(files)
        self.names = {}
        self.macros = {}
        for f in files:
            ents = {}
            for tag in tags.get(f, []):
                if tag["kind"] == "macro" and f.endswith(".cpp"):
                    # A file's own macros end with it in its batch (#undef).
                    self.macros.setdefault(f, []).append(tag["name"])
                    continue
                ents.setdefault(tag["name"], set()).add(entity(tag, f))
            self.names[f] = ents

    def direct(self, path):
        if path not in self.includes:
            found = []
            for inc in INCLUDE.findall(read(path)):
                for base in (os.path.dirname(path), self.src):
                    cand = os.path.normpath(os.path.join(base, inc))
                    if os.path.isfile(cand) and cand.startswith(self.src + os.sep):
                        found.append(cand)
                        break
            self.includes[path] = found
        return self.includes[path]

    def closure(self, path):
        if path not in self.closures:
            seen, todo = set(), list(self.direct(path))
            while todo:
                h = todo.pop()
                if h in seen:
                    continue
                seen.add(h)
                todo.extend(self.direct(h))
            self.closures[path] = seen
        return self.closures[path]

    def visible(self, path):
        """Every namespace-scope name a file sees when compiled alone."""
        merged = {}
        for f in [path, *self.closure(path)]:
            for name, ents in self.names.get(f, {}).items():
                merged.setdefault(name, set()).update(ents)
        return merged

    def brought(self, earlier, later):
        """What an earlier file of a batch adds to the view of a later one."""
        merged = {}
        for f in [earlier, *(self.closure(earlier) - self.closure(later))]:
            for name, ents in self.names.get(f, {}).items():
                merged.setdefault(name, set()).update(ents)
        return merged


def clashes(brought, visible):
    for name, ents in brought.items():
        seen = visible.get(name)
        if seen and (ents | seen) != seen:
            return name
    return None


def standalone_only(text):
    # A using-directive of the standard library at file scope stays a unit of
    # its own, as does a file that sets the visibility or packing of what it
    # includes: a header it reads first would keep those settings for every
    # later file of the batch.
    if re.search(r"^using\s+namespace\s+std\b", text, re.M):
        return True
    return re.search(r"^\s*#\s*pragma\s+(GCC\s+visibility|pack)\b", text, re.M) is not None


def make_batches(project, sources):
    by_dir = {}
    for s in sources:
        by_dir.setdefault(os.path.dirname(s), []).append(s)
    batches, alone = [], []
    for d in sorted(by_dir):
        open_batches = []
        for s in sorted(by_dir[d]):
            text = read(s)
            if not s.endswith(".cpp") or standalone_only(text):
                alone.append(s)
                continue
            lines = text.count("\n")
            vis = project.visible(s)
            placed = False
            for b in open_batches:
                if len(b["files"]) >= BATCH_FILES or b["lines"] + lines > BATCH_LINES:
                    continue
                if any(clashes(project.brought(e, s), vis) for e in b["files"]):
                    continue
                b["files"].append(s)
                b["lines"] += lines
                placed = True
                break
            if not placed:
                b = {"dir": d, "files": [s], "lines": lines}
                open_batches.append(b)
                batches.append(b)
    return batches, alone


def write_if_changed(path, text):
    if os.path.exists(path) and read(path) == text:
        return
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    root, out_dir, list_file = (os.path.abspath(a) for a in sys.argv[1:4])
    sources = sorted(os.path.abspath(s) for s in sys.argv[4:])
    project = Project(root, [s for s in sources if s.endswith(".cpp")])
    batches, alone = make_batches(project, sources)
    os.makedirs(out_dir, exist_ok=True)
    compiled, written = [], set()
    counters = {}
    for b in batches:
        if len(b["files"]) == 1:
            alone.append(b["files"][0])
            continue
        tag = os.path.relpath(b["dir"], os.path.join(root, "src")).replace(os.sep, "_")
        n = counters.get(tag, 0)
        counters[tag] = n + 1
        path = os.path.join(out_dir, f"{tag}_{n}.cpp")
        text = "// Made by scripts/unity-batches.py: files of the runtime library compiled as one unit.\n"
        for f in b["files"]:
            # Included by a path relative to the batch: the same text in any
            # checkout, so the compiler cache serves them all.
            text += "#pragma GCC diagnostic push\n"
            text += f'#include "{os.path.relpath(f, out_dir)}"\n'
            text += "#pragma GCC diagnostic pop\n"
            for m in sorted(set(project.macros.get(f, []))):
                text += f"#undef {m}\n"
        write_if_changed(path, text)
        written.add(path)
        compiled.append(path)
    for old in os.listdir(out_dir):
        p = os.path.join(out_dir, old)
        if old.endswith(".cpp") and p not in written:
            os.remove(p)
    compiled.extend(sorted(alone))
    write_if_changed(list_file, ";".join(compiled))
    batched = sum(len(b["files"]) for b in batches if len(b["files"]) > 1)
    print(f"unity-batches: {batched} files in {len(written)} batches, {len(alone)} alone")


if __name__ == "__main__":
    main()
