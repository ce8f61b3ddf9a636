"""Tests of the training recipes and their replay's plumbing (no training is run).

    /usr/bin/python3 -m pytest tools/ostrel2tools/training/tests/test_recipe.py
"""

import copy
import io
import os
import subprocess

import pytest
import torch

from ostrel2tools import REPO
from ostrel2tools.training import recipe as rc
from ostrel2tools.training.import_weights import read_texts, texts_into_model

SHIPPED_CPP = os.path.join(REPO, "resources", "EmbeddedWeights.cpp")


@pytest.fixture(scope="module")
def shipped():
    return rc.load_recipe(rc.DEFAULT_RECIPE)


def dry_plan(recipe, first, last, cache):
    out = io.StringIO()
    rc.Replay(recipe, cache, "/shared", 3, "/out/EmbeddedWeights.cpp", True, out).replay(first, last)
    return out.getvalue().splitlines()


def test_shipped_recipe_agrees_with_the_shipped_weights_header(shipped):
    with open(SHIPPED_CPP) as f:
        header = f.read().split("#include")[0]
    last = shipped["runs"][-1]
    assert f"output bias raised by {shipped['output_bias_shift']:g} after training" in header
    assert last["weights_shift"] == shipped["output_bias_shift"]
    assert f"SHA-256 of the weights: {shipped['shipped_sha256']}" in header


def test_dry_replay_of_the_shipped_chain(shipped, tmp_path):
    plan = dry_plan(shipped, shipped["replay_from"], len(shipped["runs"]), str(tmp_path / "cache"))
    assert not os.path.exists(tmp_path / "cache")  # a dry run writes nothing
    plan = [line.replace(str(tmp_path / "cache"), "/cache") for line in plan]
    commands = [line for line in plan if not line.startswith("#")]
    # The corpus, then each set the replayed runs name, once, with its shared-data path filled in.
    assert "ostrel2tools.training.collect_corpus --out /cache/dry --shared /shared --jobs 3" in commands[0]
    renders = [c for c in commands if "make_dataset" in c]
    assert [c.split("--out ")[1].split()[0] for c in renders] == ["/cache/dataset-v2", "/cache/dataset-low", "/cache/dataset-ring"]
    assert "--measured /shared/rir-train" in renders[0] and "{shared}" not in " ".join(renders)
    # Run 5's embedded weights start the chain; each run starts from what the one before kept.
    assert commands[len(renders) + 1] == f"git -C {REPO} show 15f393c:resources/EmbeddedWeights.cpp > /cache/replay-shipped/run-5/EmbeddedWeights.cpp"
    trains = [c for c in commands if "ostrel2tools.training.train --data" in c]
    assert len(trains) == 4
    for run, command in zip(range(6, 10), trains):
        assert f"--checkpoints /cache/replay-shipped/run-{run} --init /cache/replay-shipped/run-{run - 1}/kept.pt" in command
        assert command.startswith("PYTHONPATH=") and "OMP_WAIT_POLICY=PASSIVE OMP_NUM_THREADS=3" in command
    assert ("--data /cache/dataset-v2 /cache/dataset-low /cache/dataset-ring /cache/dataset-ring --checkpoints" in trains[3]
            and "--lr 0.0002 --seed 61 --output-weight 1.0 --under-weight 2.5" in trains[3])
    assert "--cut-loudness 0 --snapshot-every 1.0" in trains[3]
    assert "# run 9: keeps the mean of the snapshots nearest minutes 41, 46, 51, 56, 61, 66, 71, 75" in plan
    nearest = " ".join(f"/cache/replay-shipped/run-9/snapshot-nearest-{m}min.pt" for m in (41, 46, 51, 56, 61, 66, 71, 75))
    assert commands[-2].endswith(f"train --average {nearest} --average-out /cache/replay-shipped/run-9/kept.pt")
    assert "cp /cache/replay-shipped/run-6/last.pt /cache/replay-shipped/run-6/kept.pt" in plan
    # The shift comes once, at the export of the last run.
    assert commands[-1].endswith("export_weights --checkpoint /cache/replay-shipped/run-9/kept.pt "
                                 "--output /out/EmbeddedWeights.cpp --logit-shift 0.31")


def test_partial_replays(shipped, tmp_path):
    plan = dry_plan(shipped, 1, 2, str(tmp_path))
    assert not any(line.startswith("git ") for line in plan)  # run 1 starts from scratch
    train1 = next(line for line in plan if "training.train --data" in line)
    assert "--init" not in train1 and "--output-weight 0 --under-weight 1" in train1
    assert plan[-1].endswith("--output /out/EmbeddedWeights.cpp")  # no shift before the last run
    with pytest.raises(rc.RecipeError, match="shipped no weights"):
        dry_plan(shipped, 5, 9, str(tmp_path))  # run 4's weights were never embedded
    with pytest.raises(rc.RecipeError, match="runs 1 to 9"):
        dry_plan(shipped, 6, 10, str(tmp_path))


@pytest.mark.parametrize("breakage, message", [
    (lambda r: r["runs"].pop(3), "run 4 is numbered 5"),
    (lambda r: r["runs"][0]["data"].append("dataset-nowhere"), "undefined example set 'dataset-nowhere'"),
    (lambda r: r["runs"][1]["train"].update(learning_rate=1), "unknown train.py options"),
    (lambda r: r["runs"][2].update(keep="median"), "run 3 keeps 'median'"),
    (lambda r: r.pop("output_bias_shift"), "no output_bias_shift"),
])
def test_broken_recipes_are_refused(shipped, breakage, message):
    broken = copy.deepcopy(shipped)
    breakage(broken)
    with pytest.raises(rc.RecipeError, match=message):
        rc.check_recipe(broken)


def test_train_arguments():
    assert rc.train_arguments({"lr": 2e-4, "seed": None, "mixed_rates": True, "rate_weight": ["8000=1.5", "176400=2"],
                               "under_weight": 2.5}) == \
        ["--lr", "0.0002", "--mixed-rates", "--rate-weight", "8000=1.5", "176400=2", "--under-weight", "2.5"]


def test_a_run_keeps_the_mean_of_the_snapshots_nearest_its_minutes(tmp_path):
    # Snapshots as train.py writes them, every minute or so; the run keeps the mean of three.
    for step, minute, value in ((100, 40.2, 9.0), (110, 41.1, 1.0), (150, 45.8, 2.0), (400, 74.9, 6.0)):
        torch.save({"model": {"w": torch.full((2,), value)}, "seconds": 60 * minute, "step": step},
                   tmp_path / f"snapshot-{step:06d}.pt")
    out = io.StringIO()
    replay = rc.Replay({"name": "t"}, str(tmp_path), "", 1, "", False, out)
    os.makedirs(replay.run_dir(1))
    replay.keep({"run": 1, "keep": {"mean_of_minutes": [41, 46, 75]}}, str(tmp_path))
    assert "--average " + " ".join(str(tmp_path / f"snapshot-{s:06d}.pt") for s in (110, 150, 400)) in out.getvalue()
    assert torch.load(replay.kept(1))["model"]["w"].tolist() == [3.0, 3.0]


def test_nearest_snapshots():
    saved = [(46.3, "b"), (40.9, "a"), (75.0, "c")]
    assert rc.nearest_snapshots(saved, [41, 46, 75, 80]) == ["a", "b", "c", "c"]
    with pytest.raises(rc.RecipeError):
        rc.nearest_snapshots([], [41])


def test_a_replay_starts_from_shipped_weights_with_their_shift_taken_off(tmp_path):
    head = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True, text=True)
    if head.returncode != 0:
        pytest.skip("no git history")
    replay = rc.Replay({"name": "t"}, str(tmp_path), "", 1, "", False, io.StringIO())
    replay.shipped_start({"run": 9, "weights_at": head.stdout.strip(), "weights_shift": 0.31})
    shipped = texts_into_model(read_texts(os.path.join(replay.run_dir(9), "EmbeddedWeights.cpp"))).state_dict()
    kept = torch.load(replay.kept(9))
    for name, value in shipped.items():
        expected = value - 0.31 if name == "out_dense.bias" else value
        assert torch.equal(kept[name], expected), name
