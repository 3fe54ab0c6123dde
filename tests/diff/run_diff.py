#!/usr/bin/env python3
"""Differential test of kalvoora-eval against Python's standard library.

Every tests/diff/cases_*.py module contributes functions: it defines
    FUNCTIONS  {name: python_function(args) -> result}
    generate(rng, count) -> [(name, args), ...]
and may define
    agree(name, args, ours, reference) -> bool     (default: equal results)
Cases of functions that the eval build does not register are skipped with a note, so a module
can land before the code it checks.

Usage: run_diff.py [--count N] [--seed S] -- EVAL_COMMAND...
(for the Windows build: -- wine64 kalvoora-eval.exe)
"""

import argparse
import glob
import importlib.util
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def load_modules():
    modules = []
    for path in sorted(glob.glob(os.path.join(HERE, "cases_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        modules.append(module)
    return modules


def run_eval(command, requests, timeout):
    """Feeds the requests through files, never pipes: Wine's helper processes inherit the
    standard streams and would hold a pipe open after the program ends."""
    with tempfile.TemporaryDirectory(prefix="vozari-diff-") as tmp:
        inp, out, err = (os.path.join(tmp, n) for n in ("in.jsonl", "out.jsonl", "err.txt"))
        with open(inp, "w", encoding="ascii", newline="\n") as f:
            for r in requests:
                f.write(json.dumps(r, ensure_ascii=True) + "\n")
        with open(inp, "rb") as fi, open(out, "wb") as fo, open(err, "wb") as fe:
            proc = subprocess.run(command, stdin=fi, stdout=fo, stderr=fe, timeout=timeout)
        with open(out, "rb") as f:
            # Only LF ends a line (CR LF from the Windows build); JSON may hold U+2028 as is.
            lines = [l.rstrip(b"\r").decode("utf-8") for l in f.read().split(b"\n") if l.strip()]
        with open(err, "rb") as f:
            err_text = f.read().decode("utf-8", "replace")
    if proc.returncode != 0:
        sys.exit(f"eval exited with {proc.returncode}: {err_text[-2000:]}")
    if len(lines) != len(requests):
        sys.exit(f"eval answered {len(lines)} lines for {len(requests)} requests: {err_text[-2000:]}")
    return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=8000, help="cases each module generates (at most)")
    parser.add_argument("--seed", type=int, default=20241)
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("command", nargs="+")
    opts = parser.parse_args()

    available = set(run_eval(opts.command, [{"fn": "functions"}], opts.timeout)[0]["result"])
    rng = random.Random(opts.seed)
    modules = load_modules()
    cases, owner = [], {}
    for module in modules:
        wanted = set(module.FUNCTIONS)
        missing = sorted(wanted - available)
        if missing:
            print(f"note: {module.__name__}: eval has no {', '.join(missing)}; those cases are skipped")
        for name, args in module.generate(rng, opts.count):
            if name in available:
                cases.append((name, args))
                owner[name] = module

    started = time.monotonic()
    answers = run_eval(opts.command, [{"fn": n, "args": a} for n, a in cases], opts.timeout)
    eval_seconds = time.monotonic() - started

    started = time.monotonic()
    failures, counts = [], {}
    for (name, args), answer in zip(cases, answers):
        counts[name] = counts.get(name, 0) + 1
        module = owner[name]
        reference = module.FUNCTIONS[name](args)
        if "error" in answer:
            failures.append((name, args, "error: " + answer["error"], reference))
            continue
        ours = answer["result"]
        agree = getattr(module, "agree", None)
        same = agree(name, args, ours, reference) if agree else ours == reference
        if not same:
            failures.append((name, args, ours, reference))
    python_seconds = time.monotonic() - started

    print(f"{len(cases)} cases ({', '.join(f'{k} {v}' for k, v in sorted(counts.items()))}); "
          f"eval {eval_seconds:.1f}s, python {python_seconds:.1f}s")
    for name, args, ours, reference in failures[:25]:
        print(f"MISMATCH {name} {json.dumps(args, ensure_ascii=True)}\n    ours      {ours!r}\n"
              f"    reference {reference!r}")
    if failures:
        print(f"{len(failures)} of {len(cases)} cases disagree")
        return 1
    if not cases:
        print("no cases ran")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
