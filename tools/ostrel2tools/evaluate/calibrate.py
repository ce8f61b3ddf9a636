"""Per-band calibration of a checkpoint's output: a shift per band added to the output logits
(the same as adding it to the output layer's bias), fitted on half of the measured rooms and
confirmed on the other half.

    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.evaluate.calibrate CHECKPOINT --output DIR [--jobs N]

The rooms of each building, in name order, alternate between half A and half B. On each half the
shift of every band is chosen on a grid to maximise a frequency-weighted segmental SNR of that
band in the plug-in's own frames: the band magnitude of the masked mixture (the mask as the
plug-in derives it from the shifted outputs, at the default settings) against the band magnitude
of the direct-plus-early reference, clipped to [-10, 35] dB and weighted by the reference band
magnitude to the power 0.2, speech and music counting equally. The objective is smoothed across
neighbouring bands before the best shift is taken, which makes the shifts a smooth curve over the
128 bands. Each half's curve is then scored with the real measures on the other half's items
(paired intervals against the checkpoint alone). The calibration is kept only if both held-out
halves agree: every criterion the checkpoint meets stays met, and the change is a real gain on a
measure of a criterion it does not meet, in each half.

Writes DIR/band-shifts.json and .npy (the curve fitted on all rooms, and each half's), DIR/
calibrated.pt (the checkpoint with the kept curve in its output bias; only when kept) and
DIR/calibration.md (both halves' results).
"""

import argparse
import concurrent.futures as futures
import json
import multiprocessing
import os
import sys
import time

import numpy as np
import soundfile as sf

from .. import SHARED_DATA, command_line
from ..training import plugin_features as pf
from . import intervals, scoring

SHIFTS = np.round(np.arange(-1.5, 1.5001, 0.05), 2)  # the grid each band's shift is chosen from
SMOOTH_BANDS = 4.0  # standard deviation (in bands) of the Gaussian the objective is smoothed with
SNR_RANGE_DB = (-10.0, 35.0)
WEIGHT_POWER = 0.2


def room_halves(responses):
    """{room name: "A" or "B"}: the rooms of each building, in name order, alternately."""
    halves = {}
    for building in sorted({r["room"] for r in responses}):
        names = sorted(r["name"] for r in responses if r["room"] == building)
        halves.update({name: "AB"[k % 2] for k, name in enumerate(names)})
    return halves


def band_mask(logits, sensitivity=50.0):
    """The plug-in's mask of each band from output logits [..., 128] at the default settings
    (constant over a band's bins; band 0 is bin 0, which the plug-in always removes)."""
    y = 1.0 / (1.0 + np.exp(-np.asarray(logits, dtype=np.float64)))
    mask = pf.snr_to_gain(pf.output_to_snr(np.clip(y, 0.0, 1.0))) ** pf.sensitivity_exponent(sensitivity)
    mask[..., 0] = 0.0
    return mask


def item_bands(job):
    """(logits, mixture band magnitudes, reference band magnitudes) of one item in the plug-in's
    frames, each [frames, 128], aligned so that row t's logits make the mask of row t's frame."""
    item, checkpoint = job
    n = pf.frame_size_for_rate(float(scoring.RENDER_FS))
    pad = ((0, 0), (0, 2 * n))
    mix = np.pad(sf.read(item.reverb, dtype="float32")[0][None], pad)
    early = np.pad(sf.read(item.reference, dtype="float32")[0][None], pad)
    mixture = pf.band_means(np.abs(pf.stft_spectrum(mix, n, pf.NUM_MASK_BINS)).mean(axis=1))
    reference = pf.band_means(np.abs(pf.stft_spectrum(early, n, pf.NUM_MASK_BINS)).mean(axis=1))
    logits = scoring.checkpoint_logits(checkpoint, pf.features(mix, n))
    delay = pf.MASK_DELAY  # the mask computed at frame t scales frame t - 3
    return (logits[delay:].astype(np.float32), mixture[:-delay].astype(np.float32),
            reference[:-delay].astype(np.float32))


def band_objective(logits, mixture, reference, shifts=SHIFTS):
    """[shifts, 128]: for each shift added to every band's logits, the weighted mean over frames
    of each band's segmental SNR, 10 log10(R² / (R - mask X)²) clipped to SNR_RANGE_DB and weighted
    by R^WEIGHT_POWER (R reference, X mixture band magnitude)."""
    reference = np.asarray(reference, dtype=np.float64)
    mixture = np.asarray(mixture, dtype=np.float64)
    weight = reference ** WEIGHT_POWER
    total = weight.sum(axis=0) + 1e-30
    out = np.empty((len(shifts), logits.shape[1]))
    for k, shift in enumerate(shifts):
        error = reference - band_mask(logits + shift) * mixture
        snr = 10.0 * np.log10((reference ** 2 + 1e-30) / (error ** 2 + 1e-30))
        out[k] = (weight * np.clip(snr, *SNR_RANGE_DB)).sum(axis=0) / total
    return out


def smooth_across_bands(objective, sigma=SMOOTH_BANDS):
    """The objective [shifts, bands] smoothed along the bands with a normalised Gaussian (edges
    renormalised, so the end bands are not pulled towards zero)."""
    bands = objective.shape[1]
    offsets = np.arange(bands)[:, None] - np.arange(bands)[None, :]
    kernel = np.exp(-0.5 * (offsets / sigma) ** 2) if sigma > 0 else np.eye(bands)
    kernel /= kernel.sum(axis=1, keepdims=True)
    return objective @ kernel.T


def fit_shifts(groups, shifts=SHIFTS, sigma=SMOOTH_BANDS):
    """The shift per band [128] maximising the mean of each group's objective (groups: lists of
    item_bands results, e.g. speech and music, weighted equally), smoothed across bands."""
    total = 0.0
    for group in groups:
        logits, mixture, reference = (np.concatenate([item[k] for item in group]) for k in range(3))
        total = total + band_objective(logits, mixture, reference, shifts)
    smoothed = smooth_across_bands(total / len(groups), sigma)
    best = shifts[np.argmax(smoothed, axis=0)].astype(np.float64)
    best[0] = 0.0  # band 0 is removed whatever its output
    return best


SCOPES = [("music", "house", intervals.INTRUSIVE), ("music", "warehouse", intervals.INTRUSIVE),
          ("speech", None, intervals.INTRUSIVE), ("speech", None, ("SRMR",)),
          ("speech", "house", intervals.ALL_FIVE)]  # the measures each criterion of intervals.criteria looks at


def held_out_verdict(rows, calibrated, plain):
    """(kept, criteria before, criteria after, reasons) on one half's rows: every criterion the
    plain checkpoint meets stays met, and on some criterion it does not meet the calibrated one is
    really better on one of that criterion's measures."""
    before = intervals.criteria(rows, plain, scoring.UNPROCESSED, scoring.SS_BLIND)
    after = intervals.criteria(rows, calibrated, scoring.UNPROCESSED, scoring.SS_BLIND)
    lost = [b[0] for b, a in zip(before, after) if b[1] and not a[1]]
    gains = []
    for (set_name, room, keys), b in zip(SCOPES, before):
        if not b[1]:
            gains += ["%s %s %s" % (set_name, room or "all", key) for key in keys
                      if intervals.compare(rows, calibrated, plain, key, set_name, room)["better"]]
    reasons = (["lost: " + "; ".join(lost)] if lost else []) + \
        (["real gains on open criteria: " + ", ".join(gains)] if gains else ["no real gain on an open criterion"])
    return not lost and bool(gains), before, after, reasons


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
    parser.add_argument("--clips-per-rir", type=int, metavar="N", help="as evaluate's (default: every clip)")
    parser.add_argument("--excerpt", type=float, metavar="SECONDS")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args(argv)
    command = command_line("ostrel2tools.evaluate.calibrate", sys.argv[1:] if argv is None else argv)
    started = time.time()
    checkpoint = os.path.abspath(args.checkpoint)
    os.makedirs(args.output, exist_ok=True)

    items, responses = scoring.build_material(args.data, args.work, args.clips_per_rir, args.excerpt)
    halves = room_halves(responses)
    context = multiprocessing.get_context("forkserver")
    with futures.ProcessPoolExecutor(max_workers=args.jobs, mp_context=context) as pool:
        bands = list(pool.map(item_bands, [(item, checkpoint) for item in items], chunksize=8))
        print("band magnitudes and logits of %d items (%.0f s)" % (len(items), time.time() - started), flush=True)

        def groups(half):
            return [[b for item, b in zip(items, bands) if item.set == set_name and halves[item.rir] in half]
                    for set_name in ("speech", "music")]

        fits = {half: fit_shifts(groups(half)) for half in ("A", "B", "AB")}
        print("fitted (%.0f s): A %s; B %s" % (time.time() - started, describe(fits["A"]), describe(fits["B"])),
              flush=True)

        plain = scoring.checkpoint_system(checkpoint)
        calibrated = scoring.checkpoint_system(checkpoint, fits["AB"]).replace("per-band bias", "held-out shifts")
        tag = scoring.material_tag(args.excerpt)
        plain_key = scoring.checkpoint_key(checkpoint)
        jobs = []
        for item in items:
            other = fits["B" if halves[item.rir] == "A" else "A"]  # each item scored with the other half's fit
            jobs += [("unprocessed", item, scoring.UNPROCESSED, None, args.work, "unprocessed", tag),
                     ("ss-blind", item, scoring.SS_BLIND, None, args.work, "ss-blind", tag),
                     ("checkpoint", item, plain, checkpoint, args.work, plain_key, tag),
                     ("checkpoint", item, calibrated, (checkpoint, other), args.work,
                      scoring.checkpoint_key(checkpoint, other), tag)]
        rows = []
        for n, row in enumerate(pool.map(scoring.run_job, jobs, chunksize=4), 1):
            rows.append(row)
            if n % 400 == 0 or n == len(jobs):
                print("scored %d/%d (%.0f s)" % (n, len(jobs), time.time() - started), flush=True)

    verdicts = {}
    for half in ("A", "B"):
        half_rows = [r for r in rows if halves[r["rir"]] == half]
        verdicts[half] = held_out_verdict(half_rows, calibrated, plain)
    kept = all(v[0] for v in verdicts.values())
    difference = fits["A"] - fits["B"]
    result = dict(checkpoint=checkpoint, kept=kept, shifts=fits["AB"].tolist(), shifts_a=fits["A"].tolist(),
                  shifts_b=fits["B"].tolist(), rooms_a=sorted(k for k, v in halves.items() if v == "A"),
                  rooms_b=sorted(k for k, v in halves.items() if v == "B"), command=command)
    with open(os.path.join(args.output, "band-shifts.json"), "w") as f:
        json.dump(result, f, indent=1)
    np.save(os.path.join(args.output, "band-shifts.npy"), np.stack([fits["AB"], fits["A"], fits["B"]]))
    if kept:
        write_checkpoint(checkpoint, fits["AB"], os.path.join(args.output, "calibrated.pt"))

    out = ["# Per-band calibration of %s\n" % os.path.basename(checkpoint),
           "- Command: `%s` (%.0f min)" % (command, (time.time() - started) / 60.0),
           "- Items: %d (%s)" % (len(items), "every room with every clip" if not args.clips_per_rir
                                 else "%d clips per room" % args.clips_per_rir),
           "- Half A rooms: %s" % ", ".join(result["rooms_a"]),
           "- Half B rooms: %s" % ", ".join(result["rooms_b"]),
           "- Fitted on A: %s" % describe(fits["A"]),
           "- Fitted on B: %s" % describe(fits["B"]),
           "- The two fits differ by %.2f RMS, %.2f at most (band %d)" % (
               np.sqrt(np.mean(difference ** 2)), np.max(np.abs(difference)), int(np.argmax(np.abs(difference)))),
           "- Fitted on all rooms: %s" % describe(fits["AB"]),
           "- **%s**\n" % ("Kept: both held-out halves agree; calibrated.pt carries the curve fitted on all rooms"
                           if kept else "Not kept: the held-out halves do not both confirm it")]
    for half in ("A", "B"):
        ok, before, after, reasons = verdicts[half]
        half_rows = [r for r in rows if halves[r["rir"]] == half]
        out.append("## Half %s, scored with the curve fitted on half %s: %s\n" % (
            half, "B" if half == "A" else "A", "confirmed" if ok else "not confirmed"))
        out.append("%s.\n" % "; ".join(reasons))
        out.append("| criterion | checkpoint | with the other half's curve |\n|---|---|---|")
        for b, a in zip(before, after):
            out.append("| %s | %s: %s | %s: %s |" % (b[0], "yes" if b[1] else "**no**", b[2],
                                                     "yes" if a[1] else "**no**", a[2]))
        out.append("\nCalibrated minus the checkpoint alone, mean [95 % interval], bold where it excludes zero:\n")
        out.append(intervals.difference_table(half_rows, calibrated, [plain]))
        out.append("")
    with open(os.path.join(args.output, "calibration.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out[:10]))
    print("wrote %s (%.0f s)" % (args.output, time.time() - started))


if __name__ == "__main__":
    main()
