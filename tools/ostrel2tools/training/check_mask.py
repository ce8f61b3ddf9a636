"""Listens to a trained model the way the plug-in would, in the STFT domain.

For dry clips convolved with rooms (simulated ones and, for validation only, the
measured responses in shared/data/rir-measured), runs the plug-in's features through
the model, maps the outputs to band gains (SNR = 5 + 22 Phi^-1(y), log-spectral
amplitude gain), shapes the mask at the default sensitivity, applies the mask of
frame t to frame t - 3 and reports, over bins 0..N/2, how much the early part
(direct + first 50 ms) and the late part lose. Since the mask is a real gain per
bin, applying it to the mixture equals applying it to each part. Dry input is
checked too: it should stay nearly untouched.

  PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.check_mask \
      --checkpoint /work/data-cache/checkpoints/best.pt
"""

import argparse
import glob
import json
import math
import os

import numpy as np
import soundfile as sf
import torch
from scipy.signal import fftconvolve, resample_poly

from .. import SHARED_DATA
from . import plugin_features as pf
from .dereverb_model import load_checkpoint
from .make_dataset import features_and_targets
from .early_late import split_early_late
from .rooms import random_room


def plugin_mask(model, mix, n_fft, sensitivity=50.0, oracle=None):
    """Per-frame full-band mask [frames, N/2+1], already delayed: row t applies to frame t.
    With oracle = (early, rest) the training targets replace the network's outputs."""
    spec = pf.stft_spectrum(mix[None], n_fft)
    feats = pf.features(mix[None], n_fft)
    if oracle is not None:
        _, targets, _ = features_and_targets(oracle[0], oracle[1], n_fft)
        y = np.zeros_like(targets, dtype=np.float64)
        y[pf.MASK_DELAY:] = targets[:-pf.MASK_DELAY]
    else:
        with torch.no_grad():
            y = torch.sigmoid(model(torch.from_numpy(feats)[None])).numpy()[0].astype(np.float64)
    return pf.delayed_mask(y, spec.shape[-1], sensitivity), spec


def energy_db(spec_frames):
    return 10.0 * math.log10(float(np.sum(np.abs(spec_frames) ** 2)) + 1e-30)


def run_case(model, dry, early_ir, late_ir, sr):
    n_fft = pf.frame_size_for_rate(float(sr))
    total = dry.size + sr
    dry = np.pad(dry, (0, total - dry.size))
    early = fftconvolve(dry, early_ir)[:total].astype(np.float32)
    late = fftconvolve(dry, late_ir)[:total].astype(np.float32)
    gain = 10 ** (-20 / 20) / max(float(np.sqrt(np.mean((early + late) ** 2))), 1e-9)
    early *= gain
    late *= gain
    floor = np.random.default_rng(0).standard_normal(total).astype(np.float32) * 1e-5
    late = late + floor
    mask, _ = plugin_mask(model, early + late, n_fft)
    oracle, _ = plugin_mask(model, early + late, n_fft, oracle=(early, late))
    se = pf.stft_spectrum(early[None], n_fft)[:, 0]
    sl = pf.stft_spectrum(late[None], n_fft)[:, 0]
    return {"early_change_db": energy_db(se * mask) - energy_db(se),
            "late_change_db": energy_db(sl * mask) - energy_db(sl),
            "drr_in_db": energy_db(se) - energy_db(sl),
            "drr_out_db": energy_db(se * mask) - energy_db(sl * mask),
            "oracle_early_change_db": energy_db(se * oracle) - energy_db(se),
            "oracle_late_change_db": energy_db(sl * oracle) - energy_db(sl),
            "mean_mask": float(mask.mean())}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--shared", default=SHARED_DATA)
    ap.add_argument("--json", help="write the results here")
    args = ap.parse_args()
    torch.set_num_threads(2)
    model = load_checkpoint(args.checkpoint)

    clips = sorted(glob.glob(os.path.join(args.shared, "speech", "*.flac")))[:4]
    sr = 48000
    dry_clips = []
    for c in clips:
        x, file_sr = sf.read(c, dtype="float32", always_2d=True)
        x = x.mean(axis=1)
        g = math.gcd(file_sr, sr)
        dry_clips.append((os.path.basename(c), resample_poly(x, sr // g, file_sr // g).astype(np.float32)))

    rng = np.random.default_rng(12345)
    results = {"dry": [], "simulated": [], "measured": []}
    impulse = np.zeros(8, np.float32)
    impulse[0] = 1.0
    for name, x in dry_clips:
        r = run_case(model, x, impulse, np.zeros(1, np.float32), sr)
        results["dry"].append({"clip": name, **r})
        for t60 in (0.4, 1.0, 2.0):
            e, l, info = random_room(rng, sr, t60=t60, dry_chance=0.0)
            r = run_case(model, x, e, l, sr)
            results["simulated"].append({"clip": name, "t60": t60, "room_drr_db": info["drr_db"], **r})
    for rir in sorted(glob.glob(os.path.join(args.shared, "rir-measured", "*.flac")))[::4]:
        h, file_sr = sf.read(rir, dtype="float32", always_2d=True)
        h = h[:, 0]
        g = math.gcd(file_sr, sr)
        h = resample_poly(h, sr // g, file_sr // g)
        e, l, _ = split_early_late(h, sr)
        name, x = dry_clips[0]
        r = run_case(model, x, e.astype(np.float32), l.astype(np.float32), sr)
        results["measured"].append({"clip": name, "rir": os.path.basename(rir), **r})

    for kind, rows in results.items():
        if not rows:
            continue
        ec = np.mean([r["early_change_db"] for r in rows])
        lc = np.mean([r["late_change_db"] for r in rows])
        di = np.mean([r["drr_in_db"] for r in rows])
        do = np.mean([r["drr_out_db"] for r in rows])
        oe = np.mean([r["oracle_early_change_db"] for r in rows])
        ol = np.mean([r["oracle_late_change_db"] for r in rows])
        print(f"{kind:10s} n={len(rows):2d}  early {ec:+6.2f} dB  late {lc:+6.2f} dB  "
              f"early/late {di:+6.2f} -> {do:+6.2f} dB   (targets as mask: early {oe:+6.2f}, "
              f"late {ol:+6.2f} dB)")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(results, fh, indent=1)


if __name__ == "__main__":
    main()
