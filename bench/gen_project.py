#!/usr/bin/env python3
"""Generates a synthetic project for the benchmarks.

    gen_project.py SIZE DEST

SIZE is small, medium, large (at least 100,000 files and 1 GB), flat
(200,000 small files in one directory), dense (2,740 source files of about
49 MB in all where most lines carry a variable reference or a URL) or
compose (1,000 compose files of ten services each, every service merging an
anchored environment block of twenty variables: about 10,000 services and
200,000 variable records). The output is deterministic for a
size: the same seed always yields the same tree, so timings of separate runs
compare. DEST is filled only when it lacks a stamp matching this generator,
so a second run reuses the tree.

The mix imitates a monorepo: services with compose files and example env
files, package manifests, source files in a dozen languages whose lines carry
${VAR} references, URLs, credentials and licence headers at realistic rates,
documentation, binaries (incompressible and compressible), deep directory
chains, and directories that the scan skips or excludes (node_modules, .git,
secrets, *.pem, .env).
"""

import hashlib
import json
import os
import random
import shutil
import sys

# files: total regular files; mb: approximate total bytes in MiB.
SIZES = {
    "small": {"files": 1_000, "mb": 10, "seed": 11},
    "medium": {"files": 10_000, "mb": 100, "seed": 12},
    "large": {"files": 100_000, "mb": 1_050, "seed": 13},
}
FLAT_FILES = 200_000
DENSE_FILES, DENSE_MB = 2_740, 49
COMPOSE_FILES, COMPOSE_SERVICES, COMPOSE_VARS = 1_000, 10, 20

SOURCE_SUFFIXES = [".py", ".js", ".ts", ".tsx", ".go", ".java", ".cs", ".sh", ".json", ".yaml", ".xml", ".toml"]
DOC_SUFFIXES = [".md", ".txt"]
BINARY_SUFFIXES = [".png", ".jar", ".so", ".woff2", ".pdf", ".bin"]
WORDS = (
    "user order cart item price total config client server request response handler cache queue worker "
    "session token account payment invoice report metric event stream buffer record batch index schema "
    "table column value result error retry timeout limit offset page filter sort query update delete create"
).split()
HOSTS = ["api.example.com", "telemetry.example.net", "sentry.io", "hooks.stripe.com", "login.microsoftonline.com",
         "auth.example.org", "cdn.example.io", "db.internal.local", "license.example.com", "grafana.example.invalid"]
VAR_NAMES = ["DATABASE_URL", "REDIS_HOST", "API_KEY", "SENTRY_DSN", "STRIPE_SECRET", "LOG_LEVEL", "PORT",
             "AUTH_CLIENT_ID", "AUTH_CLIENT_SECRET", "SMTP_HOST", "S3_BUCKET", "FEATURE_FLAGS", "APP_ENV",
             "OTEL_EXPORTER_OTLP_ENDPOINT", "JWT_SECRET", "LICENSE_KEY", "CALLBACK_URL", "WEBHOOK_URL"]


def ident(rng):
    return "_".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))


def code_line(rng):
    """One line of source text; about 3 in 100 hold a variable reference and
    about 4 in 100 an endpoint term, as in real service code."""
    r = rng.random()
    a, b = ident(rng), ident(rng)
    if r < 0.015:
        return f'    {a} = os.environ.get("{rng.choice(VAR_NAMES)}", "${{{rng.choice(VAR_NAMES)}}}")'
    if r < 0.03:
        return f'    url: "${{{rng.choice(VAR_NAMES)}:-https://{rng.choice(HOSTS)}/v1}}/{a}"'
    if r < 0.05:
        return f'    const {a}Url = "https://{rng.choice(HOSTS)}/{a}/{b}?page=2";'
    if r < 0.055:
        return f'    # api_key={rng.getrandbits(64):016x} token: {rng.getrandbits(64):016x} password={a}'
    if r < 0.065:
        return f"    if (authorized && {a}.{b}) {{ return {a}; }} // authentication check"
    if r < 0.07:
        return f"    // SPDX-License-Identifier: MIT; see LICENSE for the {a} license text"
    if r < 0.12:
        return ""
    if r < 0.2:
        return f"    # {a} {b} {ident(rng)} {ident(rng)}"
    if r < 0.5:
        return f"    {a} = {b}({ident(rng)}, {rng.randint(0, 10_000)})"
    if r < 0.75:
        return f"    for {a} in {b}.items(): {ident(rng)}.append({a})"
    return f"    return {a}.{b}({ident(rng)}) + {rng.randint(0, 999)}"


class Pool:
    """Pre-made lines and bytes, sliced per file: generation runs at disk speed."""

    def __init__(self, rng):
        self.lines = [code_line(rng) for _ in range(20_000)]
        self.random_bytes = rng.randbytes(8 << 20)
        chunk = bytes(rng.randrange(256) for _ in range(4096)) + bytes(4096)
        self.compressible = chunk * ((8 << 20) // len(chunk))

    def text(self, rng, size):
        out, n = [], 0
        start = rng.randrange(len(self.lines))
        i = start
        while n < size:
            line = self.lines[i % len(self.lines)]
            out.append(line)
            n += len(line) + 1
            i += 1 + (rng.random() < 0.3)
        return "\n".join(out) + "\n"

    def binary(self, rng, size):
        src = self.random_bytes if rng.random() < 0.7 else self.compressible
        out = bytearray()
        while len(out) < size:
            off = rng.randrange(len(src) - 4096)
            out += src[off:off + min(size - len(out), len(src) - off)]
        return bytes(out)


def compose_text(rng, service):
    ports = [f'      - "{rng.randint(1024, 65000)}:{rng.choice([80, 443, 8080, 5432, 6379])}"' for _ in range(2)]
    env = [f"      {v}: ${{{v}}}" for v in rng.sample(VAR_NAMES, 4)]
    return (
        "x-defaults: &defaults\n  restart: unless-stopped\n  logging:\n    driver: json-file\n"
        "services:\n"
        f"  {service}:\n    <<: *defaults\n    image: registry.example.com/{service}:${{TAG:-latest}}\n"
        f"    build:\n      context: .\n    ports:\n" + "\n".join(ports) + "\n"
        "    environment:\n" + "\n".join(env) + "\n"
        "    env_file:\n      - .env\n    volumes:\n      - ./data:/var/lib/data\n"
        f"  {service}-db:\n    image: postgres:16\n    environment:\n      - POSTGRES_PASSWORD=${{DB_PASSWORD}}\n"
        "    ports:\n      - 5432\n"
    )


def env_example(rng):
    return "".join(f"{v}={'' if rng.random() < 0.5 else 'changeme'}\n" for v in rng.sample(VAR_NAMES, 8))


def manifests(rng, service):
    deps = {f"{rng.choice(WORDS)}-{rng.choice(WORDS)}": f"^{rng.randint(0, 9)}.{rng.randint(0, 20)}.0"
            for _ in range(12)}
    return {
        "package.json": json.dumps({"name": service, "version": "1.0.0", "dependencies": deps}, indent=2) + "\n",
        "requirements.txt": "".join(f"{k}=={v[1:]}\n" for k, v in deps.items()),
        "go.mod": f"module example.com/{service}\n\ngo 1.22\n\nrequire (\n"
        + "".join(f"\tgithub.com/example/{k} v{v[1:]}\n" for k, v in deps.items()) + ")\n",
    }


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return len(data)


def generate(size, dest):
    plan = SIZES[size]
    rng = random.Random(plan["seed"])
    pool = Pool(rng)
    target_files, target_bytes = plan["files"], plan["mb"] << 20
    files = total = 0
    n_services = max(4, target_files // 500)
    # Shares of the file count: 60% source, 6% docs, 12% binaries, 12% in
    # skipped directories, the rest config, manifests and excluded files.
    # Binaries carry about 55% of the bytes.
    text_budget = target_bytes * 0.42
    bin_budget = target_bytes * 0.55
    n_source = int(target_files * 0.60)
    n_docs = int(target_files * 0.06)
    n_bins = int(target_files * 0.12)
    n_skipped = int(target_files * 0.12)
    per_service = []
    for s in range(n_services):
        name = f"svc-{s:03d}-{rng.choice(WORDS)}"
        per_service.append(name)
        base = os.path.join(dest, "services", name)
        files += 1
        total += write(os.path.join(base, "docker-compose.yml"), compose_text(rng, name))
        files += 1
        total += write(os.path.join(base, ".env.example"), env_example(rng))
        files += 1
        total += write(os.path.join(base, "Dockerfile"), f"FROM python:3.12\nCOPY . /app\nEXPOSE 8080\n")
        for mname, text in manifests(rng, name).items():
            if rng.random() < 0.6:
                files += 1
                total += write(os.path.join(base, mname), text)
        # Excluded by the default sensitive patterns.
        files += 3
        total += write(os.path.join(base, ".env"), "API_KEY=live-secret\n")
        total += write(os.path.join(base, "secrets", "prod.json"), '{"password": "x"}\n')
        total += write(os.path.join(base, "tls.pem"), "-----BEGIN CERTIFICATE-----\n")

    def place(i, kind):
        svc = per_service[i % n_services]
        depth = rng.choice([1, 2, 3, 3, 4, 5, 8, 14])
        parts = [f"{rng.choice(WORDS)}{rng.randint(0, 5)}" for _ in range(depth)]
        return os.path.join(dest, "services", svc, kind, *parts)

    mean_text = text_budget / max(1, n_source + n_docs)
    for i in range(n_source):
        suffix = SOURCE_SUFFIXES[i % len(SOURCE_SUFFIXES)]
        size_i = int(min(mean_text * 8, rng.expovariate(1 / mean_text))) + 64
        files += 1
        total += write(os.path.join(place(i, "src"), f"{ident(rng)}_{i}{suffix}"), pool.text(rng, size_i))
    for i in range(n_docs):
        suffix = DOC_SUFFIXES[i % 2]
        files += 1
        total += write(os.path.join(place(i, "docs"), f"{ident(rng)}_{i}{suffix}"),
                       pool.text(rng, int(rng.expovariate(1 / mean_text)) + 64))
    mean_bin = bin_budget / max(1, n_bins)
    for i in range(n_bins):
        suffix = BINARY_SUFFIXES[i % len(BINARY_SUFFIXES)]
        size_i = int(min(mean_bin * 10, rng.expovariate(1 / mean_bin))) + 16
        files += 1
        total += write(os.path.join(place(i, "assets"), f"{ident(rng)}_{i}{suffix}"), pool.binary(rng, size_i))
    for i in range(n_skipped):
        svc = per_service[i % n_services]
        sub = "node_modules" if i % 4 else ".git"
        files += 1
        total += write(os.path.join(dest, "services", svc, sub, f"pkg{i % 97}", f"f{i}.js"), pool.text(rng, 512))
    # Top up to the byte target with plain source files.
    i = 0
    while total < target_bytes or files < target_files:
        files += 1
        total += write(os.path.join(place(i, "src"), f"extra_{i}.py"), pool.text(rng, int(mean_text) + 64))
        i += 1
    write(os.path.join(dest, ".talvorignore"), "# generated\n*.woff2\nservices/*/docs/**/drafts/**\n")
    write(os.path.join(dest, "README.md"), f"# Bench project ({size})\n\nSee https://docs.example.com/install\n")
    return files + 2, total


def generate_flat(dest):
    d = os.path.join(dest, "many")
    os.makedirs(d, exist_ok=True)
    total = 0
    for i in range(FLAT_FILES):
        data = f"export const v{i} = process.env.VAR_{i % 50} ?? 'https://api.example.com/{i}';\n"
        total += write(os.path.join(d, f"f{i:06d}.js"), data)
    return FLAT_FILES, total


def dense_line(rng):
    """A line of service code; about one in eight carries a variable
    reference or a URL, several times the rate of the other trees."""
    a, v, h = ident(rng), rng.choice(VAR_NAMES), rng.choice(HOSTS)
    r = rng.random()
    if r < 0.04:
        return f'    {a} = env("${{{v}}}") or "https://{h}/{a}"'
    if r < 0.08:
        return f'    url: "${{{v}:-https://{h}/v1}}/{a}"'
    if r < 0.12:
        return f'    client.get("https://{h}/{a}/{ident(rng)}")'
    return code_line(rng)


def generate_dense(dest):
    rng = random.Random(17)
    lines = [dense_line(rng) for _ in range(20_000)]
    per_file = (DENSE_MB << 20) // DENSE_FILES
    total = 0
    for i in range(DENSE_FILES):
        out, n, j = [], 0, rng.randrange(len(lines))
        while n < per_file:
            line = lines[j % len(lines)]
            out.append(line)
            n += len(line) + 1
            j += 1
        suffix = SOURCE_SUFFIXES[i % 8]
        total += write(os.path.join(dest, "src", f"m{i % 40:02d}", f"{ident(rng)}_{i}{suffix}"), "\n".join(out) + "\n")
    return DENSE_FILES, total


def generate_compose(dest):
    rng = random.Random(19)
    total = 0
    for i in range(COMPOSE_FILES):
        names = rng.sample(VAR_NAMES, len(VAR_NAMES))
        env = "".join(f"  {names[k % len(names)]}_{k}: ${{{names[k % len(names)]}_{k}:-x}}\n"
                      for k in range(COMPOSE_VARS))
        # Services build locally, as in a monorepo: an image each would time
        # the image scans, not the inventory.
        services = "".join(
            f"  s{i}-{k}:\n    build: ./s{k}\n"
            f"    ports:\n      - \"{8000 + k}:{80 + k}\"\n      - \"127.0.0.1:{9000 + k}:9000\"\n"
            f"    environment:\n      <<: *env\n      SERVICE_INDEX: \"{k}\"\n"
            for k in range(COMPOSE_SERVICES))
        text = f"x-env: &env\n{env}services:\n{services}"
        total += write(os.path.join(dest, "stacks", f"stack{i:04d}", "docker-compose.yml"), text)
    return COMPOSE_FILES, total


GENERATORS = {"flat": generate_flat, "dense": generate_dense, "compose": generate_compose}


def main():
    if len(sys.argv) != 3 or (sys.argv[1] not in SIZES and sys.argv[1] not in GENERATORS):
        sys.exit("usage: gen_project.py small|medium|large|flat|dense|compose DEST")
    size, dest = sys.argv[1], sys.argv[2]
    with open(__file__, "rb") as f:
        stamp = f"{size} {hashlib.sha256(f.read()).hexdigest()}"
    stamp_file = os.path.join(dest, ".bench-stamp")
    if os.path.exists(stamp_file) and open(stamp_file).read().split("\n")[0] == stamp:
        print(open(stamp_file).read().split("\n")[1])
        return
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    files, total = GENERATORS[size](dest) if size in GENERATORS else generate(size, dest)
    summary = f"{files} files, {total} bytes"
    with open(stamp_file, "w") as f:
        f.write(f"{stamp}\n{summary}\n")
    print(summary)


if __name__ == "__main__":
    main()
