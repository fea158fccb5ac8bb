# Reads a docs/ci file and prints, as one bash script, its talvor steps blocks
# in order, each with only the secrets that the file gives its step (GitHub
# Actions: the step's env; GitLab CI: the environment scope of the job's
# secret variables, as the file's header documents them). Exits 1 with the
# reasons when a secret is given wider than that, a download is piped into a
# shell, or a release download is not checked against a digest.
#   ci_docs_steps.py FILE
import re, sys, yaml
SECRETS = ("TALVOR_TOKEN", "TALVOR_SIGNING_KEY")
text = open(sys.argv[1]).read()
doc = yaml.safe_load(text)
problems, out = [], []
if re.search(r"\|\s*(sudo\s+)?(ba)?sh\b", text): problems.append("a download piped into a shell")
if "releases/download" in text and "sha256sum --check" not in text: problems.append("a download not checked against a digest")
if re.search(r"git clone(?![^\n]*--branch)", text): problems.append("a clone of a moving branch")

def blocks(text):
    found, lines, inside, indent = [], [], False, 0
    for line in text.split("\n"):
        body = line.lstrip(" ")
        if body.startswith("# >>> talvor steps"):
            inside, indent, lines = True, len(line) - len(body), []
        elif body.startswith("# <<< talvor steps"):
            if inside: found.append("\n".join(l[indent:] if len(l) >= indent else l.lstrip(" ") for l in lines))
            inside = False
        elif inside:
            lines.append(line)
    if inside: problems.append("an unclosed talvor steps block")
    return found

def secret_names(env):
    return {k for k, v in (env or {}).items() if "secrets." in str(v) or k in SECRETS}

if "jobs" in doc:  # GitHub Actions
    if secret_names(doc.get("env")): problems.append("secrets in the workflow's env")
    for name, job in doc["jobs"].items():
        if secret_names(job.get("env")): problems.append(f"secrets in the env of job {name}")
        for step in job.get("steps", []):
            run, granted = step.get("run", ""), secret_names(step.get("env"))
            if granted and re.search(r"curl|apt-get|install", run): problems.append(f"secrets given to an installing step: {step.get('name')}")
            for block in blocks(run):
                out.append((granted, block))
else:  # GitLab CI: secrets are scoped to the environment of their job
    scopes = {"release-signing": {"TALVOR_SIGNING_KEY"}, "release-dashboard": {"TALVOR_TOKEN"}}
    if set(doc.get("variables", {})) & set(SECRETS): problems.append("secrets in the pipeline's variables")
    for name, job in doc.items():
        if not isinstance(job, dict) or "script" not in job: continue
        if set(job.get("variables", {})) & set(SECRETS): problems.append(f"secrets in the variables of job {name}")
        granted = scopes.get(job.get("environment"), set())
        for entry in job["script"]:
            for block in blocks(entry):
                out.append((granted, block))

for granted, block in out:
    for secret in SECRETS:
        if secret not in granted and re.search(r"\$\{?" + secret + r"\b", block):
            problems.append(f"a block uses {secret} without being given it")
if problems:
    print("\n".join(problems), file=sys.stderr); sys.exit(1)
if not out:
    print("no talvor steps block", file=sys.stderr); sys.exit(1)
print("for s in " + " ".join(SECRETS) + "; do eval \"saved_$s=\\${$s-}\"; unset \"$s\"; done")
for granted, block in out:
    for secret in SECRETS:
        print(f'export {secret}="$saved_{secret}"' if secret in granted else f"unset {secret}")
    print(block)
