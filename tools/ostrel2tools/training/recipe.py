"""Replays a training recipe: a chain of runs written down as data (recipes/*.json).

A recipe names its example sets (each one's make_dataset options), its runs in order (the sets each
trains on, train.py's options, what it keeps: the best or last checkpoint, or the mean of train.py's
snapshots nearest given minutes) and the output bias shift of the export. Each run starts from
what the run before it kept. A replay may start partway: the run before the first replayed one
is then taken from the weights it shipped with, read from the commit named in the recipe,
with that commit's output bias shift taken off again.

    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.recipe \\
        tools/ostrel2tools/training/recipes/shipped.json --dry-run

Run through tools/run-training.sh, which passes its arguments on. Training runs are limited by
time, not steps, so a replay on another machine sees more or fewer frames than the recorded one
(docs/training.md gives the recorded steps and frames).
"""

import argparse
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys

from .. import REPO, SHARED_DATA

DEFAULT_RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recipes", "shipped.json")
TRAIN_OPTIONS = {"minutes", "threads", "batch", "lr", "seed", "eval_every", "output_weight",
                 "under_weight", "cut_loudness", "rate_weight", "mixed_rates", "crop", "snapshot_every"}
KEEP_NAMED = ("best", "last")
PYTHON = "/usr/bin/python3"


class RecipeError(ValueError):
    pass


def load_recipe(path):
    with open(path, encoding="utf-8") as f:
        recipe = json.load(f)
    check_recipe(recipe)
    return recipe


def check_recipe(recipe):
    """Raises RecipeError unless every run is numbered in order, names defined sets and known
    train.py options, and keeps something this module can make."""
    sets = recipe.get("datasets", {})
    runs = recipe.get("runs", [])
    if not runs:
        raise RecipeError("a recipe needs at least one run")
    for index, run in enumerate(runs):
        if run.get("run") != index + 1:
            raise RecipeError(f"run {index + 1} is numbered {run.get('run')!r}")
        if not run.get("data"):
            raise RecipeError(f"run {index + 1} names no example set")
        for name in run["data"]:
            if name not in sets:
                raise RecipeError(f"run {index + 1} names the undefined example set {name!r}")
        unknown = set(run.get("train", {})) - TRAIN_OPTIONS
        if unknown:
            raise RecipeError(f"run {index + 1} has unknown train.py options {sorted(unknown)}")
        keep = run.get("keep")
        if keep not in KEEP_NAMED and not (isinstance(keep, dict) and keep.get("mean_of_minutes")):
            raise RecipeError(f"run {index + 1} keeps {keep!r}: 'best', 'last' or {{'mean_of_minutes': [...]}}")
    if not isinstance(recipe.get("output_bias_shift"), (int, float)):
        raise RecipeError("the recipe gives no output_bias_shift")


def train_arguments(options):
    """train.py's command-line arguments for a run's options (a list value gives several words,
    true gives a bare flag)."""
    args = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            args.append(flag)
        elif isinstance(value, list):
            args += [flag] + [str(v) for v in value]
        elif value is not None and value is not False:
            args += [flag, str(value)]
    return args


def nearest_snapshots(saved, minutes):
    """For each wanted minute, the saved (minute, path) nearest to it; saved is in any order."""
    if not saved:
        raise RecipeError("no checkpoint was saved during the run")
    return [min(saved, key=lambda s: abs(s[0] - wanted))[1] for wanted in minutes]


def snapshot_times(folder):
    """[(minute, path)] of train.py's snapshots in a run's folder."""
    import torch

    paths = sorted(glob.glob(os.path.join(folder, "snapshot-*.pt")))
    return [(torch.load(p, map_location="cpu")["seconds"] / 60.0, p) for p in paths]


class Replay:
    """Carries out (or, dry, prints) the steps of a recipe from one run to another."""

    snapshot_minutes = 1.0  # train.py's --snapshot-every for a run that keeps a mean

    def __init__(self, recipe, cache, shared, jobs, output, dry_run, out=sys.stdout):
        self.recipe, self.cache, self.shared, self.jobs = recipe, cache, shared, jobs
        self.output, self.dry_run, self.out = output, dry_run, out
        self.work = os.path.join(cache, "replay-" + recipe.get("name", "recipe"))

    def say(self, text):
        print(text, file=self.out, flush=True)

    def command(self, argv, env=None):
        words = [f"{k}={v}" for k, v in (env or {}).items()] + list(argv)
        self.say(" ".join(shlex.quote(w) for w in words))
        if not self.dry_run:
            subprocess.run(argv, check=True, env=dict(os.environ, **(env or {})), cwd=REPO)

    def module(self, name, args, env=None):
        self.command([PYTHON, "-m", "ostrel2tools.training." + name] + list(args),
                     dict({"PYTHONPATH": os.path.join(REPO, "tools")}, **(env or {})))

    def run_dir(self, number):
        return os.path.join(self.work, f"run-{number}")

    def kept(self, number):
        return os.path.join(self.run_dir(number), "kept.pt")

    def collect(self):
        self.module("collect_corpus", ["--out", os.path.join(self.cache, "dry"), "--shared", self.shared,
                                       "--jobs", str(self.jobs)])

    def render(self, name):
        folder = os.path.join(self.cache, name)
        if os.path.exists(os.path.join(folder, "train.npz")):
            self.say(f"# {name}: already rendered in {folder}")
            return
        spec = self.recipe["datasets"][name]
        args = [a.replace("{shared}", self.shared) for a in spec["make_dataset"]]
        self.module("make_dataset", ["--dry", os.path.join(self.cache, "dry"), "--out", folder,
                                     "--jobs", str(self.jobs)] + args)

    def shipped_start(self, run):
        """The weights run `run` shipped with, unshifted, as the start of the next run."""
        commit, shift = run.get("weights_at"), run.get("weights_shift", 0.0)
        if not commit:
            raise RecipeError(f"run {run['run']} shipped no weights; start the replay earlier")
        source = os.path.join(self.run_dir(run["run"]), "EmbeddedWeights.cpp")
        self.say(f"git -C {shlex.quote(REPO)} show {commit}:resources/EmbeddedWeights.cpp > {shlex.quote(source)}")
        self.say(f"# run {run['run']}'s weights into {self.kept(run['run'])}, output bias lowered by {shift:g}")
        if self.dry_run:
            return
        os.makedirs(self.run_dir(run["run"]), exist_ok=True)
        text = subprocess.run(["git", "-C", REPO, "show", f"{commit}:resources/EmbeddedWeights.cpp"],
                              check=True, capture_output=True).stdout
        with open(source, "wb") as f:
            f.write(text)
        import torch
        from .import_weights import read_texts, texts_into_model

        model = texts_into_model(read_texts(source))
        with torch.no_grad():
            model.out_dense.bias -= shift
        torch.save(model.state_dict(), self.kept(run["run"]))

    def train(self, run, init):
        folder = self.run_dir(run["run"])
        options = dict(run.get("train", {}))
        keep = run["keep"]
        if isinstance(keep, dict):
            options.setdefault("snapshot_every", self.snapshot_minutes)
        threads = int(options.get("threads", 1))
        tcmalloc = sorted(glob.glob("/usr/lib/*/libtcmalloc_minimal.so.4"))
        # OpenMP threads sleep instead of spinning: spinning threads on a shared machine slow every
        # matrix product by orders of magnitude.
        env = {"OMP_WAIT_POLICY": "PASSIVE", "OMP_NUM_THREADS": str(threads)}
        if tcmalloc:
            env["LD_PRELOAD"] = tcmalloc[0]
        args = ["--data"] + [os.path.join(self.cache, name) for name in run["data"]]
        args += ["--checkpoints", folder] + (["--init", init] if init else []) + train_arguments(options)
        self.say(f"# run {run['run']}: keeps " + (keep if isinstance(keep, str) else
                 "the mean of the snapshots nearest minutes " + ", ".join(map(str, keep["mean_of_minutes"]))))
        if not self.dry_run:
            os.makedirs(folder, exist_ok=True)
        self.module("train", args, env)
        self.keep(run, folder)

    def keep(self, run, folder):
        keep, kept = run["keep"], self.kept(run["run"])
        if isinstance(keep, str):
            source = os.path.join(folder, keep + ".pt")
            self.say(f"cp {shlex.quote(source)} {shlex.quote(kept)}")
            if not self.dry_run:
                shutil.copyfile(source, kept)
            return
        wanted = keep["mean_of_minutes"]
        chosen = ([os.path.join(folder, f"snapshot-nearest-{m:g}min.pt") for m in wanted] if self.dry_run
                  else nearest_snapshots(snapshot_times(folder), wanted))
        self.module("train", ["--average"] + chosen + ["--average-out", kept])

    def replay(self, first, last):
        runs = self.recipe["runs"]
        if not 1 <= first <= last <= len(runs):
            raise RecipeError(f"runs {first} to {last}: the recipe has runs 1 to {len(runs)}")
        chosen = runs[first - 1:last]
        self.collect()
        for name in dict.fromkeys(name for run in chosen for name in run["data"]):
            self.render(name)
        if first > 1:
            self.shipped_start(runs[first - 2])
        for run in chosen:
            init = self.kept(run["run"] - 1) if run["run"] > 1 else None
            self.train(run, init)
        shift = self.recipe["output_bias_shift"] if last == len(runs) else 0.0
        export = ["--checkpoint", self.kept(last), "--output", self.output]
        self.module("export_weights", export + (["--logit-shift", f"{shift:g}"] if shift else []))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("recipe", nargs="?", default=DEFAULT_RECIPE, help="recipe file (default: the shipped weights')")
    parser.add_argument("--from-run", type=int, help="first run to train (default: the recipe's replay_from)")
    parser.add_argument("--to-run", type=int, help="last run to train (default: the last); the output bias "
                                                   "shift is applied only after the last run")
    parser.add_argument("--dry-run", action="store_true", help="print the commands without running them")
    parser.add_argument("--cache", default=os.environ.get("DATA_CACHE", "/work/data-cache"),
                        help="corpus, example sets and checkpoints (default: $DATA_CACHE or /work/data-cache)")
    parser.add_argument("--shared", default=os.environ.get("SHARED_DATA", SHARED_DATA),
                        help="the project's shared data folder")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    parser.add_argument("--output", default=os.path.join(REPO, "resources", "EmbeddedWeights.cpp"))
    args = parser.parse_args(argv)

    try:
        recipe = load_recipe(args.recipe)
        first = args.from_run or recipe.get("replay_from", 1)
        last = args.to_run or len(recipe["runs"])
        Replay(recipe, args.cache, args.shared, args.jobs, args.output, args.dry_run).replay(first, last)
    except RecipeError as error:
        print(f"recipe: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
