#!/usr/bin/env python3
"""Benchmarks talvor against baselines that do the same work (see run.sh).

    bench.py BINARY [SIZE...]     sizes: small medium large flat dense compose (default: all but flat)

For each size it times, alternating each command with its baseline so that
load from other processes hits both alike:
  scan       `talvor scan` (stand-in syft/grype)  vs  rg with the scan's patterns over the same files
  pack       `talvor pack`                        vs  the same rg baseline
  checksums  `talvor checksums` on a pack holding the project  vs  sha256sum over the same files
  zip        `talvor zip` on that pack            vs  zip -r at level 6
(dense and compose trees: the scan alone, with no-op syft and grype, since
their thousands of images would time the stand-in tools, plus the rate at
which documents are written and peak memory against the documents' size)
and prints median wall times, their ratio against the target, peak memory
(/usr/bin/time -v, maximum resident set size) and how the scan time grows
with bytes and files. Environment: BENCH_RUNS (timed rounds, default 5; 3
for large), TALVOR_BENCH_DIR (default /tmp/talvor-bench).
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FAKEBIN = os.path.join(SOURCE, "tests", "fakebin")
WORK = os.environ.get("TALVOR_BENCH_DIR", "/tmp/talvor-bench")

RUNTIME_SUFFIXES = ["cs", "config", "csproj", "env", "example", "go", "java", "js", "json", "jsx", "py", "sh",
                    "toml", "ts", "tsx", "xml", "yaml", "yml"]
SKIP_DIRS = [".git", ".next", ".venv", ".tools", ".pytest_cache", ".talvor", "tmp", "data", "dist", "build",
             "backups", "reports", "__pycache__", "node_modules", "release-pack-*"]
# The default sensitive excludes as rg globs: names without a wildcard match
# only at the project root, *.pem and *.key at any depth.
SENSITIVE = ["/.env", "/.env.local", "/.env.development", "/.env.production", "/.env.test", "*.pem", "*.key",
             "/secrets"]
VAR_PATTERN = r"\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-[^}]*)?\}"
TERM_PATTERN = r"(?i)http://|https://|api\.|telemetry|sentry|stripe|login\.microsoftonline\.com|auth|licence|license"
# Ratios to the baseline. scan-core, talvor's own work, is held to 1.3 on the
# small, medium and large trees and to 1.5 on the dense one; scan and pack
# include the stand-in tools' shell start-up.
TARGETS = {"scan": 2.0, "scan-core": 1.3, "pack": 2.0, "checksums": 0.3, "zip": 0.5}
DENSE_TARGET = 1.5
COMPOSE_RATE_TARGET = 200  # MiB of documents per second of the scan's wall time
VERSION_MARGIN_MS = 5  # --version within this of /bin/true
SCAN_ONLY = ("dense", "compose")


def rg_args(project):
    """rg over the runtime text files that the scan reads, with its patterns."""
    args = ["rg", "--no-ignore", "--hidden", "--no-messages", "-n", "-H", "--no-heading",
            "-g", "*.{" + ",".join(RUNTIME_SUFFIXES) + "}"]
    for name in SKIP_DIRS + SENSITIVE + [".env"]:
        args += ["-g", "!" + name]
    ignore = os.path.join(project, ".talvorignore")
    if os.path.exists(ignore):
        for line in open(ignore):
            line = line.strip()
            if line and not line.startswith("#"):
                args += ["-g", "!/" + line.lstrip("/")]
    return args


class Cmd:
    def __init__(self, name, argv, stdout=None, env=None, cwd=None, before=None):
        self.name, self.argv, self.stdout, self.env, self.cwd, self.before = name, argv, stdout, env, cwd, before
        self.times = []
        self.peak_kb = None
        self.error = None

    def run(self, memory=False):
        if self.before:
            self.before()
        argv = self.argv
        report = None
        if memory:
            report = os.path.join(WORK, "time-v.txt")
            argv = ["/usr/bin/time", "-v", "-o", report] + argv
        out = open(self.stdout, "wb") if self.stdout else subprocess.DEVNULL
        start = time.perf_counter()
        proc = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, env=self.env, cwd=self.cwd)
        elapsed = time.perf_counter() - start
        if self.stdout:
            out.close()
        if proc.returncode not in (0, 1) or (proc.returncode == 1 and self.name.startswith("talvor")):
            self.error = f"exit {proc.returncode}: {proc.stderr.decode(errors='replace').strip()[:300]}"
        if memory:
            for line in open(report):
                if "Maximum resident set size" in line:
                    self.peak_kb = int(line.rsplit(":", 1)[1])
        return elapsed

    def median(self):
        return statistics.median(self.times) if self.times else float("nan")


def race(pair, runs):
    """Warm-up (with the memory report), then rounds alternating the commands."""
    for c in pair:
        c.run(memory=True)
    for _ in range(runs):
        for c in pair:
            if not c.error:
                c.times.append(c.run())


def noop_tools():
    """A directory whose syft and grype do nothing and succeed."""
    d = os.path.join(WORK, "noop-tools")
    os.makedirs(d, exist_ok=True)
    for tool in ("syft", "grype"):
        p = os.path.join(d, tool)
        if not os.path.exists(p):
            os.symlink("/bin/true", p)
    return d


def tree_stats(root):
    files = size = 0
    for dirpath, _, names in os.walk(root):
        for n in names:
            files += 1
            size += os.lstat(os.path.join(dirpath, n)).st_size
    return files, size


def fmt_ratio(kind, talvor, base, target=None):
    if talvor.error or base.error:
        return f"{kind:<10} n/a  ({talvor.error or base.error})"
    target = target or TARGETS[kind]
    r = talvor.median() / base.median()
    verdict = "ok" if r <= target else "OVER TARGET"
    if target == float("inf"):  # a tree held to another figure
        return (f"{kind:<10} talvor {talvor.median():8.3f}s  {base.name:<10} {base.median():8.3f}s  ratio {r:5.2f}   "
                f"peak RSS talvor {talvor.peak_kb / 1024:7.1f} MiB, {base.name} {base.peak_kb / 1024:7.1f} MiB")
    return (f"{kind:<10} talvor {talvor.median():8.3f}s  {base.name:<10} {base.median():8.3f}s  "
            f"ratio {r:5.2f} (target <= {target})  {verdict}   "
            f"peak RSS talvor {talvor.peak_kb / 1024:7.1f} MiB, {base.name} {base.peak_kb / 1024:7.1f} MiB")


def prepare(size):
    """The generated tree of a size (kept between runs), its statistics and a fresh output directory."""
    project = os.path.join(WORK, size)
    gen = subprocess.run([sys.executable, os.path.join(HERE, "gen_project.py"), size, project],
                         check=True, capture_output=True, text=True)
    files, size_bytes = tree_stats(project)
    out = os.path.join(WORK, f"out-{size}")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    return project, gen.stdout.strip(), files, size_bytes, out


def bench_size(binary, size, env, runs):
    project, made, files, size_bytes, out = prepare(size)
    rg = rg_args(project)
    rg_files = subprocess.run(rg + ["--files", project], capture_output=True, text=True).stdout.count("\n")
    print(f"\n== {size}: {files} files, {size_bytes / 2**20:.1f} MiB ({made}); "
          f"rg searches {rg_files} files", flush=True)

    results = {"files": files, "bytes": size_bytes}
    scan = Cmd("talvor scan", [binary, "scan", project, "-p", "Bench", "-v", "1.0", "-o", os.path.join(out, "scan")],
               env=env)
    base = Cmd("rg", rg + ["-e", VAR_PATTERN, "-e", TERM_PATTERN, project], stdout=os.path.join(out, "rg.out"))
    # The same scan with syft and grype as no-ops: the time of talvor's own
    # work, without the stand-in tools' shell start-up.
    core = Cmd("talvor scan", scan.argv, env=dict(env, PATH=noop_tools() + os.pathsep + env["PATH"]))
    race([scan, core, base], runs)
    print_peak(core, os.path.join(out, "scan"))
    scanned = json.load(open(os.path.join(out, "scan", "files-scanned.json")))
    runtime = [p for p in scanned["text_files_scanned"] if p.rsplit(".", 1)[-1] in RUNTIME_SUFFIXES and "." in p]
    print(f"   talvor read {len(runtime)} runtime text files (rg: {rg_files})")
    print("   " + fmt_ratio("scan", scan, base), flush=True)
    print("   " + fmt_ratio("scan-core", core, base) + "   (syft, grype: no-ops)", flush=True)
    results["scan"] = core.median()
    results["rg"] = base.median()

    pack = Cmd("talvor pack", [binary, "pack", project, "-p", "Bench", "-v", "1.0", "-o", os.path.join(out, "packs")],
               env=env)
    base2 = Cmd("rg", base.argv, stdout=base.stdout)
    race([pack, base2], max(1, runs // 2))
    print("   " + fmt_ratio("pack", pack, base2), flush=True)

    # A pack holding the project's files (hard links), so checksums and the
    # archive work over the same bytes as the baselines.
    bigpack = os.path.join(out, "bigpack")
    os.makedirs(bigpack)
    subprocess.run(["cp", "-al", project, os.path.join(bigpack, "tree")], check=True)
    sums = Cmd("talvor checksums", [binary, "checksums", bigpack], env=env)
    # The baseline walks too: find, sorted like the walk order, then sha256sum.
    base3 = Cmd("sha256sum", ["sh", "-c", 'find "$1" -type f -print0 | sort -z | xargs -0 sha256sum', "sh",
                              os.path.join(bigpack, "tree")], stdout=os.path.join(out, "sha.out"))
    race([sums, base3], runs)
    print("   " + fmt_ratio("checksums", sums, base3), flush=True)

    zip_out, zip_base = os.path.join(out, "t.zip"), os.path.join(out, "z.zip")

    def rm(path):
        return lambda: os.path.exists(path) and os.remove(path)

    archive = Cmd("talvor zip", [binary, "zip", bigpack, "-o", zip_out], env=env, before=rm(zip_out))
    base4 = Cmd("zip -r", ["zip", "-r", "-6", "-q", zip_base, "."], cwd=bigpack, before=rm(zip_base))
    race([archive, base4], max(1, runs // 2))
    print("   " + fmt_ratio("zip", archive, base4), flush=True)
    for p in (zip_out, zip_base):
        if os.path.exists(p):
            os.remove(p)
    return results


def bench_scan_only(binary, size, env, runs):
    """The scan of a dense or compose-heavy tree: ratio to rg, document rate, peak memory."""
    project, made, files, size_bytes, out = prepare(size)
    rg = rg_args(project)
    print(f"\n== {size}: {files} files, {size_bytes / 2**20:.1f} MiB ({made})", flush=True)
    scan_dir = os.path.join(out, "scan")
    core = Cmd("talvor scan", [binary, "scan", project, "-p", "Bench", "-v", "1.0", "-o", scan_dir],
               env=dict(env, PATH=noop_tools() + os.pathsep + env["PATH"]))
    base = Cmd("rg", rg + ["-e", VAR_PATTERN, "-e", TERM_PATTERN, project], stdout=os.path.join(out, "rg.out"))
    race([core, base], runs)
    target = DENSE_TARGET if size == "dense" else float("inf")  # compose: the document rate
    print("   " + fmt_ratio("scan-core", core, base, target) + "   (syft, grype: no-ops)", flush=True)
    _, doc_bytes = tree_stats(scan_dir)
    counts = json.load(open(os.path.join(scan_dir, "scan-summary.json")))["counts"]
    rate = doc_bytes / 2**20 / core.median() if core.times else float("nan")
    print(f"   documents {doc_bytes / 2**20:.1f} MiB ({counts['services']} services, "
          f"{counts['environment_variables']} variables, {counts['external_endpoints']} endpoints), "
          f"written at {rate:.0f} MiB/s of the scan's wall time"
          + (f" (target >= {COMPOSE_RATE_TARGET}) {'ok' if rate >= COMPOSE_RATE_TARGET else 'UNDER TARGET'}"
             if size == "compose" else ""), flush=True)
    print_peak(core, scan_dir)
    return {}


def print_peak(scan, scan_dir):
    """Peak memory of a scan against twice the documents it wrote plus 64 MiB."""
    _, doc_bytes = tree_stats(scan_dir)
    limit = 2 * doc_bytes / 2**20 + 64
    peak = scan.peak_kb / 1024 if scan.peak_kb else float("nan")
    print(f"   peak RSS {peak:.1f} MiB; bound 2 x documents ({doc_bytes / 2**20:.1f} MiB) + 64 MiB = {limit:.1f} MiB "
          f"{'ok' if peak <= limit else 'OVER'}", flush=True)


def version_time(argv):
    """Median and minimum milliseconds of a short command."""
    if shutil.which("hyperfine"):
        report = os.path.join(WORK, "version.json")
        subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", "300", "--export-json", report,
                        " ".join(argv)], check=True, capture_output=True)
        r = json.load(open(report))["results"][0]
        return r["median"] * 1000, r["min"] * 1000
    times = []
    for _ in range(100):
        t = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000, min(times) * 1000


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: bench.py BINARY [small|medium|large|flat|dense|compose ...]")
    binary = os.path.abspath(sys.argv[1])
    sizes = sys.argv[2:] or ["small", "medium", "large", "dense", "compose"]
    os.makedirs(WORK, exist_ok=True)
    env = dict(os.environ, PATH=FAKEBIN + os.pathsep + os.environ.get("PATH", ""))
    print(f"talvor bench: {binary}; {os.cpu_count()} cores; load average {os.getloadavg()[0]:.2f}")
    median_ms, min_ms = version_time([binary, "--version"])
    true_ms, _ = version_time(["/bin/true"])
    print(f"talvor --version: median {median_ms:.2f} ms, min {min_ms:.2f} ms; /bin/true {true_ms:.2f} ms "
          f"(target: within {VERSION_MARGIN_MS} ms) {'ok' if median_ms - true_ms <= VERSION_MARGIN_MS else 'OVER TARGET'}")
    rows = {}
    for size in sizes:
        runs = int(os.environ.get("BENCH_RUNS", "3" if size in ("large", "flat") else "5"))
        if size in SCAN_ONLY:
            bench_scan_only(binary, size, env, runs)
            continue
        rows[size] = bench_size(binary, size, env, runs)
    grow = [s for s in ("small", "medium", "large") if s in rows]
    if len(grow) > 1:
        print("\n== growth of the scan (syft and grype as no-ops)")
        first = rows[grow[0]]
        for s in grow:
            r = rows[s]
            print(f"   {s:<7} {r['scan']:8.3f}s  {r['scan'] / r['files'] * 1e6:7.1f} us/file  "
                  f"{r['scan'] / (r['bytes'] / 2**20) * 1e3:7.2f} ms/MiB  rg {r['rg'] / (r['bytes'] / 2**20) * 1e3:6.2f}"
                  f" ms/MiB")
        for s in grow[1:]:
            r = rows[s]
            t = r["scan"] / first["scan"]
            print(f"   {grow[0]}->{s}: time x{t:.1f}, bytes x{r['bytes'] / first['bytes']:.1f}, "
                  f"files x{r['files'] / first['files']:.1f}")
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
