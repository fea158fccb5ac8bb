#!/usr/bin/env python3
"""Times talvor end to end on inputs built to be slow (see run.sh).

    adversarial.py BINARY

Each case runs the real binary on a generated input and prints its wall time
against a budget. These budgets were once asserts inside unit tests; on a
shared machine a test must not fail for being slow, so the times live here.
  pdf       `talvor export -f pdf` on a pack with the largest tables and 1,500 artefacts:
            the whole export, checksums and HTML/Markdown included                       (budget 2 s)
  yaml      `talvor scan` of a compose file holding an alias bomb, a 3,000-link alias
            chain and 100,000 nested brackets                                              (budget 5 s)
  patterns  `talvor scan` of a file with 200,000 unclosed `${A:-x` defaults               (budget 2 s)
  ignore    `talvor scan` of 10,000 files under a `.talvorignore` of 10,000 patterns (literal
            names, `*.ext` and `dir/**`, a third each, none matching)                        (budget 5 s)
  wildcard  `talvor scan` of a file below a 2,000-character path under five patterns of `*`
            followed by 1,000 `?`                                                           (budget 2 s)
"""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKEBIN = os.path.join(os.path.dirname(HERE), "tests", "fakebin")
WORK = os.path.join(os.environ.get("TALVOR_BENCH_DIR", "/tmp/talvor-bench"), "adversarial")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_json(path, value):
    write(path, json.dumps(value, indent=2, sort_keys=True) + "\n")


def big_pack(root):
    """A pack whose every table is at the length the renderers cut it to."""
    write_json(f"{root}/release-manifest.json", {"product": "Bench", "version": "2.0"})
    write_json(f"{root}/scan-summary.json", {"counts": {"services": 2, "environment_variables": 100}})
    write_json(f"{root}/services.json", {"services": [{"name": "web", "image": "nginx:1.25", "ports": ["8080:80"]}]})
    write_json(f"{root}/environment-variables.json", {"environment_variables": [
        {"name": f"ENV_VAR_{i:03d}", "source": ".env.example", "file": ".env.example"} for i in range(100)]})
    write_json(f"{root}/external-endpoints.json", {"external_endpoints": [
        {"term": "https", "file": f"src/ep_{i:03d}.py", "line": i + 1, "context": "requests.get(url)"}
        for i in range(100)]})
    write_json(f"{root}/excluded-files.json", {"excluded_files": [
        {"path": f"secrets/key_{i:03d}.pem", "source": "default", "pattern": "*.pem"} for i in range(70)]})
    write_json(f"{root}/sbom/sbom-summary.json", {"status": "generated", "total_components": 50, "components": [
        {"name": f"component-{i:03d}", "version": "1.0", "ecosystem": "npm"} for i in range(50)]})
    write_json(f"{root}/security/vulnerability-summary.json", {
        "status": "ok", "total_vulnerabilities": 20, "vulnerability_counts": {"high": 20},
        "top_20_findings": [{"severity": "high", "package_name": f"vulnpkg-{i:03d}", "version": "1.0",
                             "vulnerability_id": f"CVE-2024-0{i:03d}"} for i in range(20)]})
    for i in range(3, 1500):
        write(f"{root}/extra/artefact_{i:04d}.txt", "x")


def alias_bomb():
    bomb = 'a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]\n'
    for c in "bcdefghi":
        prev = chr(ord(c) - 1)
        bomb += f"{c}: &{c} [" + ",".join(["*" + prev] * 9) + "]\n"
    chain = "a0: &a0 [x]\n" + "".join(f"a{i}: &a{i} [*a{i - 1}]\n" for i in range(1, 3000))
    return bomb, chain, "a: " + "[" * 100000 + "]" * 100000 + "\n"


def ignore_project(root, files, patterns):
    """files small source files in 100 directories; patterns that match none of them."""
    for i in range(files):
        write(f"{root}/src/d{i % 100:02d}/f{i:05d}.py", "x = 1\n")
    shapes = (lambda i: f"build-{i}", lambda i: f"*.x{i}", lambda i: f"gen-{i}/**")
    write(f"{root}/.talvorignore", "".join(shapes[i % 3](i) + "\n" for i in range(patterns)))


def wildcard_project(root):
    """One file 2,000 characters deep, five patterns of a star and 1,000 question marks."""
    deep = "/".join(["d" * 199] * 10)
    write(f"{root}/{deep}/app.py", "x = 1\n")
    write(f"{root}/.talvorignore", ("*" + "?" * 1000 + "\n") * 5)


def timed(argv, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        return elapsed, f"exit {proc.returncode}: {proc.stderr.decode(errors='replace').strip()[:200]}"
    return elapsed, None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: adversarial.py BINARY")
    binary = os.path.abspath(sys.argv[1])
    shutil.rmtree(WORK, ignore_errors=True)
    env = dict(os.environ, PATH=FAKEBIN + os.pathsep + os.environ.get("PATH", ""))

    big_pack(f"{WORK}/pdf")
    bomb, chain, deep = alias_bomb()
    for name, text in (("bomb", bomb), ("chain", chain), ("deep", deep)):
        write(f"{WORK}/yaml/{name}/docker-compose.yml", text)
    write(f"{WORK}/patterns/app.js", "${A:-x " * 200000 + "}")
    ignore_project(f"{WORK}/ignore", 10000, 10000)
    wildcard_project(f"{WORK}/wildcard")

    cases = [("pdf", 2.0, [[binary, "export", f"{WORK}/pdf", "-f", "pdf"]])]
    cases.append(("yaml", 5.0, [[binary, "scan", f"{WORK}/yaml/{n}", "-p", "B", "-v", "1", "-o", f"{WORK}/out-{n}"]
                                for n in ("bomb", "chain", "deep")]))
    cases.append(("patterns", 2.0, [[binary, "scan", f"{WORK}/patterns", "-p", "B", "-v", "1", "-o",
                                     f"{WORK}/out-patterns"]]))
    for name, budget in (("ignore", 5.0), ("wildcard", 2.0)):
        cases.append((name, budget, [[binary, "scan", f"{WORK}/{name}", "-p", "B", "-v", "1", "-o",
                                      f"{WORK}/out-{name}"]]))
    print("\n== adversarial inputs (end to end, stand-in syft and grype)")
    for name, budget, runs in cases:
        total, error = 0.0, None
        for argv in runs:
            elapsed, error = timed(argv, env)
            total += elapsed
            if error:
                break
        verdict = error or ("ok" if total <= budget else "OVER BUDGET")
        print(f"   {name:<9} {total:8.3f}s  (budget {budget} s)  {verdict}", flush=True)


if __name__ == "__main__":
    main()
