#!/usr/bin/env python3
"""Runs the fuzz targets built in build/fuzz, each for a bounded time, and prints per target the
executions, the corpus size and the findings (inputs that crashed, leaked, hung or ran out of
memory, kept under build/fuzz/findings/). Exits non-zero when any target found something.

The corpus of each target grows in build/fuzz/corpus/NAME; the seeds in tests/fuzz/seeds/NAME
are read, never written.
"""
import argparse
import concurrent.futures
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def targets(build):
    return sorted(p.name[: -len("_fuzz")] for p in build.glob("*_fuzz") if p.is_file())


def run_one(build, name, seconds, seed):
    corpus = build / "corpus" / name
    corpus.mkdir(parents=True, exist_ok=True)
    findings = build / "findings"
    findings.mkdir(exist_ok=True)
    log = build / "logs" / f"{name}.log"
    log.parent.mkdir(exist_ok=True)
    seeds = HERE / "seeds" / name
    command = [str(build / f"{name}_fuzz"), f"-max_total_time={seconds}", "-print_final_stats=1",
               "-timeout=10", "-rss_limit_mb=2048", "-max_len=65536",
               f"-artifact_prefix={findings}/{name}-", str(corpus)]
    if seeds.is_dir():
        command.append(str(seeds))
    if seed is not None:
        command.insert(1, f"-seed={seed}")
    before = set(findings.glob(f"{name}-*"))
    with open(log, "w") as out:
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                timeout=seconds + 120)
    text = log.read_text(errors="replace")
    executions = re.search(r"stat::number_of_executed_units:\s*(\d+)", text)
    found = sorted(set(findings.glob(f"{name}-*")) - before)
    return {
        "name": name,
        "status": result.returncode,
        "executions": int(executions.group(1)) if executions else 0,
        "corpus": sum(1 for _ in corpus.iterdir()),
        "findings": found,
        "log": log,
        "text": text,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, type=pathlib.Path, help="build/fuzz")
    parser.add_argument("--seconds", type=int, default=60, help="run time of each target")
    parser.add_argument("--jobs", type=int, default=1, help="targets run at once")
    parser.add_argument("--seed", type=int, help="libFuzzer's random seed (default: a new one)")
    parser.add_argument("names", nargs="*", help="targets (default: all)")
    args = parser.parse_args()

    build = args.build.resolve()
    names = args.names or targets(build)
    missing = [n for n in names if not (build / f"{n}_fuzz").is_file()]
    if missing or not names:
        print(f"no fuzz target built for: {' '.join(missing) or 'anything'} in {build}")
        return 2

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda n: run_one(build, n, args.seconds, args.seed), names))

    print(f"{'target':<24} {'seconds':>7} {'executions':>12} {'corpus':>7} findings")
    failed = False
    for r in results:
        bad = r["status"] != 0 or r["findings"]
        failed |= bool(bad)
        shown = (", ".join(p.name for p in r["findings"])
                 or ("exit %d" % r["status"] if bad else "none"))
        print(f"{r['name']:<24} {args.seconds:>7} {r['executions']:>12} {r['corpus']:>7} {shown}")
    for r in results:
        if r["status"] != 0 or r["findings"]:
            print(f"\n--- {r['name']} ({r['log']}) ---")
            lines = r["text"].splitlines()
            start = next((i for i, line in enumerate(lines)
                          if "ERROR:" in line or "runtime error" in line or "wrong result" in line),
                         0)
            print("\n".join(lines[start:start + 60]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
