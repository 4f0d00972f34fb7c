#!/usr/bin/env python3
"""Times the baseline for the replacement engine on the workloads that
ReplacementEngineBench dumped: one compiled case-insensitive alternation of the
escaped matches doing the same leftmost replacement (first alternative wins a
tie). Prints one JSON object: workload name -> microseconds per call."""
import json
import pathlib
import re
import sys
import timeit

results = {}
for path in sorted(pathlib.Path(sys.argv[1]).glob("workload-*.json")):
    w = json.loads(path.read_text())
    rules = w["rules"]
    text = w["text"]
    lookup = {}
    for r in rules:
        lookup.setdefault(r["match"].lower(), r["replacement"])
    pattern = re.compile("|".join(re.escape(r["match"]) for r in rules), re.IGNORECASE)

    def run():
        return pattern.sub(lambda m: lookup[m.group(0).lower()], text)

    number = 1
    while timeit.timeit(run, number=number) < 0.2:
        number *= 2
    best = min(timeit.repeat(run, number=number, repeat=5)) / number
    results[path.stem] = best * 1e6
print(json.dumps(results))
