"""Per-band calibration of a checkpoint's output: a shift per band added to the output logits
(the same as adding it to the output layer's bias), fitted on half of the measured rooms and
confirmed on the other half.

    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.evaluate.calibrate CHECKPOINT --output DIR [--jobs N]

The rooms of each building, in name order, alternate between half A and half B. The shift is a
smooth curve over the 128 bands: linear between a few knots (KNOTS, in bands), zero at band 0,
which the plug-in always removes. On each half a coordinate search moves one knot at a time, and
then all of them together, by each of STEPS and keeps a move that raises the objective: the candidate minus the checkpoint
alone, item by item, on CD, LLR, FWSegSNR and STOI, in the music of the house rooms, the music
of the warehouse rooms and the speech, each mean difference divided by the spread of its items'
differences and summed per group, a loss counting twice; the objective is the worst group's sum. The search scores the quick screening subset of its half (two clips per
room) through the numpy model of the plug-in at the default settings. Each half's curve is then
scored with all five measures on every item of the other half (paired intervals against the
checkpoint alone). The calibration is kept only if both held-out halves agree: every criterion
the checkpoint meets stays met, and on the criteria it does not meet the change is a real gain on
at least one measure and a real loss on none, in each half. What is kept is the mean of the two
halves' curves.

Writes DIR/band-shifts.json and .npy (the kept curve and each half's), DIR/calibrated.pt (the
checkpoint with the kept curve in its output bias; only when kept) and DIR/calibration.md.
"""

import argparse
import concurrent.futures as futures
import json
import multiprocessing
import os
import sys
import time

import numpy as np

from .. import SHARED_DATA, command_line
from . import intervals, scoring

NUM_BANDS = 128
KNOTS = (1, 35, 70, 100, 127)  # bands where the curve's values are searched; linear in between
STEPS = (0.3, 0.15)            # each knot is tried this far up and down, coarse first
SEARCH_GROUPS = (("music", "house"), ("music", "warehouse"), ("speech", None))
SEARCH_METRICS = intervals.INTRUSIVE


def room_halves(responses):
    """{room name: "A" or "B"}: the rooms of each building, in name order, alternately."""
    halves = {}
    for building in sorted({r["room"] for r in responses}):
        names = sorted(r["name"] for r in responses if r["room"] == building)
        halves.update({name: "AB"[k % 2] for k, name in enumerate(names)})
    return halves


def curve(values, knots=KNOTS):
    """Shifts of the 128 bands from the values at the knots: linear between them, constant
    beyond the outer ones, zero at band 0."""
    shifts = np.interp(np.arange(NUM_BANDS), knots, np.asarray(values, dtype=np.float64))
    shifts[0] = 0.0
    return shifts


def coordinate_search(objective, num_values=len(KNOTS), steps=STEPS):
    """(values, objective value, trials): from all zeros, each value in turn, and then all of
    them together (one shift for every band), moved up, or else down, by each step (coarse
    first) where that raises `objective`; each move is tried once per step and direction, so the
    cost is at most 1 + 2 x (values + 1) x steps calls."""
    values = np.zeros(num_values)
    best = objective(values)
    trials = [(values.copy(), best)]
    directions = list(np.eye(num_values)) + [np.ones(num_values)]
    for step in steps:
        for direction in directions:
            for sign in (1.0, -1.0):
                trial = values + sign * step * direction
                value = objective(trial)
                trials.append((trial, value))
                if value > best:
                    values, best = trial, value
                    break
    return values, best, trials


LOSS_WEIGHT = 2.0  # a loss counts this much more than a gain of the same size


def standardised_gain(rows, candidate, plain, groups=SEARCH_GROUPS, keys=SEARCH_METRICS):
    """The worst group's gain: per group, the sum over measures of the mean item-by-item
    difference (candidate minus plain, positive = better) over the spread of those differences
    (their standard deviation), losses weighing LOSS_WEIGHT times as much as gains; so no group
    pays for another's gain."""
    sums = []
    for set_name, room in groups:
        total = 0.0
        for key in keys:
            d = intervals.good_side(key, intervals.paired_differences(rows, candidate, plain, key, set_name, room))
            if d.size > 1 and np.std(d) > 0.0:
                term = float(np.mean(d) / np.std(d))
                total += term if term > 0.0 else LOSS_WEIGHT * term
        sums.append(total)
    return min(sums)


SCOPES = [("music", "house", intervals.INTRUSIVE), ("music", "warehouse", intervals.INTRUSIVE),
          ("speech", None, intervals.INTRUSIVE), ("speech", None, ("SRMR",)),
          ("speech", "house", intervals.ALL_FIVE)]  # the measures each criterion of intervals.criteria looks at


def held_out_verdict(rows, calibrated, plain):
    """(kept, criteria before, criteria after, reasons) on one half's rows: every criterion the
    plain checkpoint meets stays met; on the criteria it does not meet, the calibrated one is
    really better on at least one measure and really worse on none."""
    before = intervals.criteria(rows, plain, scoring.UNPROCESSED, scoring.SS_BLIND)
    after = intervals.criteria(rows, calibrated, scoring.UNPROCESSED, scoring.SS_BLIND)
    lost = [b[0] for b, a in zip(before, after) if b[1] and not a[1]]
    gains, losses = [], []
    for (set_name, room, keys), b in zip(SCOPES, before):
        if not b[1]:
            for key in keys:
                c = intervals.compare(rows, calibrated, plain, key, set_name, room)
                name = "%s %s %s" % (set_name, room or "all", key)
                (gains if c["better"] else losses if c["worse"] else []).append(name)
    reasons = (["criteria lost: " + "; ".join(lost)] if lost else []) + \
        (["real losses on open criteria: " + ", ".join(losses)] if losses else []) + \
        (["real gains on open criteria: " + ", ".join(gains)] if gains else ["no real gain on an open criterion"])
    return not lost and not losses and bool(gains), before, after, reasons


def write_checkpoint(source, shifts, path):
    """The checkpoint with `shifts` added to its output layer's bias, as a plain state_dict."""
    import torch
    from ..training.dereverb_model import load_checkpoint
    model = load_checkpoint(source)
    with torch.no_grad():
        model.out_dense.bias += torch.as_tensor(shifts, dtype=model.out_dense.bias.dtype)
    torch.save(model.state_dict(), path)


def describe(shifts):
    """The curve in a few numbers: the mean shift of each range of bands."""
    ranges = [(1, 35), (35, 70), (70, 90), (90, 110), (110, 128)]
    return ", ".join("bands %d-%d %+.2f" % (a, b - 1, np.mean(shifts[a:b])) for a, b in ranges)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("checkpoint")
    parser.add_argument("--output", required=True, help="folder for the shifts, the checkpoint and the report")
    parser.add_argument("--data", default=SHARED_DATA)
    parser.add_argument("--work", default=os.environ.get("OSTREL2_EVAL_WORK", "/tmp/ostrel2-evaluate"))
    parser.add_argument("--search-clips-per-rir", type=int, default=scoring.QUICK_CLIPS_PER_RIR, metavar="N",
                        help="clips per room the search scores (default %(default)s: the quick subset)")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args(argv)
    command = command_line("ostrel2tools.evaluate.calibrate", sys.argv[1:] if argv is None else argv)
    started = time.time()
    checkpoint = os.path.abspath(args.checkpoint)
    os.makedirs(args.output, exist_ok=True)
    items, responses = scoring.build_material(args.data, args.work)
    search_names = {i.name for i in scoring.build_material(args.data, args.work, args.search_clips_per_rir)[0]}
    halves = room_halves(responses)
    plain = scoring.checkpoint_system(checkpoint)
    plain_key = scoring.checkpoint_key(checkpoint)
    log = []

    def note(text):
        log.append(text)
        print("%s (%.0f s)" % (text, time.time() - started), flush=True)

    def checkpoint_jobs(selection, shifts, system, keys=scoring.SCORED_METRICS):
        if shifts is None:
            return [("checkpoint", i, system, checkpoint, args.work, plain_key, "", keys) for i in selection]
        return [("checkpoint", i, system, (checkpoint, shifts), args.work, scoring.checkpoint_key(checkpoint, shifts),
                 "", keys) for i in selection]

    context = multiprocessing.get_context("forkserver")
    fits = {}
    with futures.ProcessPoolExecutor(max_workers=args.jobs, mp_context=context) as pool:
        for half in ("A", "B"):
            selection = [i for i in items if i.name in search_names and halves[i.rir] == half]
            plain_rows = list(pool.map(scoring.run_job, checkpoint_jobs(selection, None, plain, SEARCH_METRICS)))

            def objective(values):
                rows = list(pool.map(scoring.run_job, checkpoint_jobs(selection, curve(values), "trial",
                                                                      SEARCH_METRICS)))
                value = standardised_gain(plain_rows + rows, "trial", plain) if np.any(values) else 0.0
                note("half %s, knots %s: %+.3f" % (half, " ".join("%+.2f" % v for v in values), value))
                return value

            values, best, _ = coordinate_search(objective)
            fits[half] = curve(values)
            note("half %s: fitted knots %s, objective %+.3f on %d items" % (
                half, " ".join("%+.2f" % v for v in values), best, len(selection)))

        # every item scored with the other half's curve, and with the checkpoint alone
        calibrated = plain.replace(" (numpy", " + the other half's band shifts (numpy")
        jobs = []
        for half, other in (("A", "B"), ("B", "A")):
            selection = [i for i in items if halves[i.rir] == half]
            jobs += [("unprocessed", i, scoring.UNPROCESSED, None, args.work, "unprocessed", "") for i in selection]
            jobs += [("ss-blind", i, scoring.SS_BLIND, None, args.work, "ss-blind", "") for i in selection]
            jobs += checkpoint_jobs(selection, None, plain)
            if np.any(fits[other]):
                jobs += checkpoint_jobs(selection, fits[other], calibrated)
        rows = list(pool.map(scoring.run_job, jobs, chunksize=4))
        note("held-out halves scored: %d rows" % len(rows))

    verdicts = {}
    for half in ("A", "B"):
        half_rows = [r for r in rows if halves[r["rir"]] == half]
        other = "B" if half == "A" else "A"
        if np.any(fits[other]):
            verdicts[half] = held_out_verdict(half_rows, calibrated, plain)
        else:
            verdicts[half] = (False, intervals.criteria(half_rows, plain, scoring.UNPROCESSED, scoring.SS_BLIND),
                              None, ["half %s's search found no shift that helps" % other])
    kept = all(v[0] for v in verdicts.values())
    mean_fit = (fits["A"] + fits["B"]) / 2.0
    difference = fits["A"] - fits["B"]
    result = dict(checkpoint=checkpoint, kept=kept, knots=list(KNOTS), shifts=mean_fit.tolist(),
                  shifts_a=fits["A"].tolist(), shifts_b=fits["B"].tolist(),
                  rooms_a=sorted(k for k, v in halves.items() if v == "A"),
                  rooms_b=sorted(k for k, v in halves.items() if v == "B"), command=command)
    with open(os.path.join(args.output, "band-shifts.json"), "w") as f:
        json.dump(result, f, indent=1)
    np.save(os.path.join(args.output, "band-shifts.npy"), np.stack([mean_fit, fits["A"], fits["B"]]))
    if kept:
        write_checkpoint(checkpoint, mean_fit, os.path.join(args.output, "calibrated.pt"))

    out = ["# Per-band calibration of %s\n" % os.path.basename(checkpoint),
           "- Command: `%s` (%.0f min)" % (command, (time.time() - started) / 60.0),
           "- Half A rooms: %s" % ", ".join(result["rooms_a"]),
           "- Half B rooms: %s" % ", ".join(result["rooms_b"]),
           "- Fitted on A: %s" % describe(fits["A"]),
           "- Fitted on B: %s" % describe(fits["B"]),
           "- The two fits differ by %.2f RMS, %.2f at most" % (np.sqrt(np.mean(difference ** 2)),
                                                               np.max(np.abs(difference))),
           "- **%s**\n" % ("Kept: both held-out halves confirm it; calibrated.pt carries the mean of the two curves"
                           if kept else "Not kept: the held-out halves do not both confirm it")]
    for half in ("A", "B"):
        ok, before, after, reasons = verdicts[half]
        other = "B" if half == "A" else "A"
        half_rows = [r for r in rows if halves[r["rir"]] == half]
        out.append("## Half %s, every item, with the curve fitted on half %s: %s\n" % (
            half, other, "confirmed" if ok else "not confirmed"))
        out.append("%s.\n" % "; ".join(reasons))
        if after is None:
            continue
        out.append("| criterion | checkpoint alone | with half %s's curve |\n|---|---|---|" % other)
        for b, a in zip(before, after):
            out.append("| %s | %s: %s | %s: %s |" % (b[0], "yes" if b[1] else "**no**", b[2],
                                                     "yes" if a[1] else "**no**", a[2]))
        out.append("\nWith half %s's curve minus the checkpoint alone, mean [95 %% interval], bold where it "
                   "excludes zero:\n" % other)
        out.append(intervals.difference_table(half_rows, calibrated, [plain]))
        out.append("")
    out.append("## Search\n")
    out += ["    " + line for line in log]
    with open(os.path.join(args.output, "calibration.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out[:8]))
    print("wrote %s (%.0f s)" % (args.output, time.time() - started))


if __name__ == "__main__":
    main()
