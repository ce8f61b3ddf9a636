"""Renders reverberant training examples and precomputes features and targets.

Each example: a dry excerpt (speech recorded or synthesised, rendered MIDI, held
notes, or a shared clip) at one of the rates the plug-in accepts (8 to 192 kHz, each
with its own frame size), convolved with a simulated room or a measured one
(rooms.py), sometimes with background noise, always with a noise floor far below
the signal so the plug-in's silence gate never closes inside an example, then
scaled to an active level between -50 and -6 dBFS (peaks below 0 dBFS).

Stored per example and frame (frames of the plug-in's own analysis):
  features  [frames, 128]  what the filter hands to the network
  targets   [frames, 128]  y = Phi((SNR - 5) / 22) of the SAME frame, where SNR is
                           20 log10 of the band-mean magnitude of direct + early
                           (early_late.py: 50 ms after the direct path) over the
                           band-mean magnitude of late reverberation + noise.
  early_ln  [frames, 128]  ln of the band-mean magnitude of direct + early: the
                           reference for the loss on the masked output.
The trainer pairs the network output at frame t with the target at frame t - 3,
because the plug-in applies the mask of frame t to frame t - 3.

Usage:
  PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.make_dataset --dry /work/data-cache/dry \
      --out /work/data-cache/dataset --examples 6000 --val-examples 300 --jobs 7
"""

import argparse
import glob
import json
import math
import os
import time
from multiprocessing import Pool

import numpy as np
import soundfile as sf
from scipy.fft import next_fast_len
from scipy.signal import fftconvolve, resample_poly

from . import plugin_features as pf
from .plugin_features import features_and_targets  # noqa: F401  (callers use it from here)
from .plugin_features import features_targets_reference
from .rooms import STUDIO_DRR_DB, STUDIO_T60, measured_room, random_room

# music_ringing, music_drums and music_held have no share by default, so that the seeds of earlier sets still
# draw the same excerpts; --kind-share gives them one.
KIND_SHARE = {"speech_real": 0.2, "speech_dry": 0.17, "speech_tts": 0.1, "music_midi": 0.23,
              "music_sustained": 0.22, "shared": 0.08, "music_ringing": 0.0, "music_drums": 0.0,
              "music_held": 0.0}
MUSIC_KINDS = ("music_midi", "music_sustained", "music_ringing", "music_drums", "music_held")
# Every rate the plug-in accepts; the common studio rates most often.
RATE_SHARE = {8000: 0.05, 11025: 0.05, 16000: 0.08, 22050: 0.06, 32000: 0.08, 44100: 0.2,
              48000: 0.22, 88200: 0.06, 96000: 0.08, 176400: 0.05, 192000: 0.07}

_info_cache = {}


def list_dry(dry_root, val_fraction, split):
    """Deterministic file split: every 20th file of a kind (sorted) goes to validation."""
    out = {}
    for kind in KIND_SHARE:
        files = sorted(glob.glob(os.path.join(dry_root, kind, "*.flac")))
        step = max(2, int(round(1.0 / val_fraction)))
        if split == "val":
            sel = files[::step]
        else:
            sel = [f for i, f in enumerate(files) if i % step != 0] or files
        if kind == "shared":
            sel = files  # too few clips to hold any back; rooms still differ
        if sel:
            out[kind] = sel
    return out


def read_excerpt(rng, path, sr, seconds):
    """Reads only the needed stretch of a dry file and resamples it to sr."""
    if path not in _info_cache:
        info = sf.info(path)
        _info_cache[path] = (info.frames, info.samplerate)
    frames, file_sr = _info_cache[path]
    want = int(math.ceil(seconds * file_sr)) + 64
    start = int(rng.integers(0, frames - want)) if frames > want else 0
    try:
        x, _ = sf.read(path, start=start, stop=min(frames, start + want), dtype="float32",
                       always_2d=True)
    except RuntimeError:
        # some FLAC files do not seek; decode from the start instead
        x, _ = sf.read(path, dtype="float32", always_2d=True)
        x = x[start:start + want]
    x = x.mean(axis=1)
    if file_sr != sr:
        g = math.gcd(int(file_sr), int(sr))
        x = resample_poly(x, sr // g, file_sr // g).astype(np.float32)
    return x[: int(seconds * sr)]


def kind_shares(music_share=None):
    """KIND_SHARE, or with the music kinds at `music_share` together (keeping their
    proportions) and the other kinds scaled to the rest."""
    if music_share is None:
        return dict(KIND_SHARE)
    music = sum(KIND_SHARE[k] for k in MUSIC_KINDS)
    rest = 1.0 - music
    return {k: (v * music_share / music if k in MUSIC_KINDS else v * (1.0 - music_share) / rest)
            for k, v in KIND_SHARE.items()}


def parse_kind_shares(items, shares):
    """`shares` with "KIND=SHARE" strings applied (shares need not sum to one)."""
    out = dict(shares)
    for item in items or []:
        kind, _, share = item.partition("=")
        if kind not in KIND_SHARE:
            raise ValueError(f"unknown kind {kind!r}; kinds: {', '.join(KIND_SHARE)}")
        out[kind] = float(share)
    return out


def pick_excerpt(rng, files, sr, seconds, shares=None, join_files=False):
    """A dry excerpt; sometimes preceded by silence so onsets out of quiet occur. With
    join_files, files of the same kind follow each other (0.2-0.8 s apart) until the
    excerpt is `seconds` long, for examples longer than most single clips."""
    shares = shares or KIND_SHARE
    kinds = [k for k in shares if k in files and shares[k] > 0]
    p = np.array([shares[k] for k in kinds])
    kind = kinds[rng.choice(len(kinds), p=p / p.sum())]
    path = files[kind][rng.integers(len(files[kind]))]
    lead = int(sr * rng.uniform(0.1, 1.5)) if rng.random() < 0.4 else 0
    seg = read_excerpt(rng, path, sr, seconds - lead / sr)
    parts = [np.zeros(lead, np.float32), seg]
    want = int(seconds * sr)
    size = lead + seg.size
    while join_files and size < want:
        gap = np.zeros(int(sr * rng.uniform(0.2, 0.8)), np.float32)
        remaining = want - size - gap.size
        if remaining <= 0:
            break
        more = read_excerpt(rng, files[kind][rng.integers(len(files[kind]))], sr, remaining / sr)
        if more.size == 0:
            break
        parts += [gap, more]
        size += gap.size + more.size
    seg = np.concatenate(parts)[:want]
    if rng.random() < 0.3:
        # a stop in the middle: the tail after the source ends matters most
        cut = int(rng.uniform(0.4, 0.8) * seg.size)
        seg = seg.copy()
        seg[cut:cut + int(sr * rng.uniform(0.5, 2.0))] = 0.0
    return kind, os.path.basename(path), seg


def coloured_noise(rng, n, slope_db_per_oct):
    m = next_fast_len(n)
    spec = np.fft.rfft(rng.standard_normal(m))
    f = np.arange(spec.size, dtype=np.float64)
    f[0] = 1.0
    spec *= f ** (slope_db_per_oct / 6.02)
    y = np.fft.irfft(spec, m)[:n]
    return (y / (np.std(y) + 1e-12)).astype(np.float32)


def rate_shares(rates=None):
    """RATE_SHARE, or only the given rates of it (their shares kept)."""
    if not rates:
        return dict(RATE_SHARE)
    unknown = set(rates) - set(RATE_SHARE)
    if unknown:
        raise ValueError("rates the plug-in does not take: %s" % sorted(unknown))
    return {r: v for r, v in RATE_SHARE.items() if r in rates}


def render_example(seed, files, seconds=7.0, dry_chance=0.06, shares=None, t60_max=2.5,
                   short_share=0.0, measured=None, measured_share=0.0, rates=None, join_files=False,
                   studio_share=0.0):
    rng = np.random.default_rng(seed)
    by_rate = rate_shares(rates)
    choices = list(by_rate)
    p = np.array(list(by_rate.values()))
    sr = choices[rng.choice(len(choices), p=p / p.sum())]
    n_fft = pf.frame_size_for_rate(float(sr))
    kind, name, dry = pick_excerpt(rng, files, sr, seconds, shares, join_files)
    # studio rooms are drawn only when asked for, so that earlier sets' seeds render as before
    studio = studio_share > 0.0 and kind in MUSIC_KINDS and rng.random() < studio_share
    if studio:
        early_ir, late_ir, room = random_room(rng, sr, dry_chance=0.0, short_share=1.0,
                                              short_t60=STUDIO_T60, short_drr_db=STUDIO_DRR_DB)
    elif measured and rng.random() < measured_share:
        early_ir, late_ir, room = measured_room(rng, sr, measured)
    else:
        early_ir, late_ir, room = random_room(rng, sr, dry_chance=dry_chance, t60_max=t60_max,
                                              short_share=short_share)

    total = dry.size + int(sr * rng.uniform(0.3, 1.0))
    dry_p = np.pad(dry, (0, total - dry.size))
    early = fftconvolve(dry_p, early_ir)[:total]
    late = fftconvolve(dry_p, late_ir)[:total]
    mix = early + late
    if not np.any(mix):
        return None

    # level: RMS of the louder frames to a target between -50 and -6 dBFS
    frames = mix[: mix.size // 1024 * 1024].reshape(-1, 1024)
    fr = np.sqrt(np.mean(frames ** 2, axis=1) + 1e-30)
    active = fr[fr > fr.max() * 0.1]
    level_db = rng.uniform(-50.0, -6.0)
    gain = 10.0 ** (level_db / 20.0) / float(np.sqrt(np.mean(active ** 2)))
    gain = min(gain, 0.98 / float(np.max(np.abs(mix))))
    early *= gain
    late *= gain
    mix_rms = float(np.sqrt(np.mean(active ** 2))) * gain

    noise = np.zeros(total, np.float32)
    noise_snr = None
    if rng.random() < 0.35:
        noise_snr = rng.uniform(15.0, 50.0)
        noise = coloured_noise(rng, total, rng.uniform(-6.0, 0.0)) * mix_rms * 10 ** (-noise_snr / 20)
    floor_db = rng.uniform(-120.0, -95.0)
    noise = noise + rng.standard_normal(total).astype(np.float32) * 10.0 ** (floor_db / 20.0)

    early = early.astype(np.float32)
    rest = (late + noise).astype(np.float32)

    feats, target, closed, early_ln = features_targets_reference(early, rest, n_fft)
    room["studio"] = studio
    info = {"seed": int(seed), "rate": int(sr), "kind": kind, "file": name, "level_db": level_db,
            "noise_snr": noise_snr, "gate_closed_frames": int(closed.sum()),
            "seconds": total / sr,
            **{k: (v if isinstance(v, str) else float(v)) for k, v in room.items()}}
    return feats.astype(np.float16), target.astype(np.float16), early_ln.astype(np.float16), info


def _worker(args):
    seed, files, options = args
    try:
        return render_example(seed, files, **options)
    except (RuntimeError, ValueError) as err:
        print(f"example {seed} skipped: {err}", flush=True)
        return None


def build(dry_root, out_path, count, seed0, split, jobs, val_fraction=0.05, **options):
    """Renders `count` examples from seeds seed0.. into out_path (.npz) and a .json of
    their descriptions. options: render_example's keyword arguments."""
    files = list_dry(dry_root, val_fraction, split)
    tasks = [(seed0 + i, files, options) for i in range(count)]
    feats, targets, refs, infos, offsets = [], [], [], [], [0]
    start = time.time()
    with Pool(jobs) as pool:
        for i, res in enumerate(pool.imap(_worker, tasks, chunksize=4)):
            if res is None:
                continue
            f, t, r, info = res
            if info["gate_closed_frames"]:
                continue  # never happens with the noise floor; kept as a guard
            feats.append(f)
            targets.append(t)
            refs.append(r)
            infos.append(info)
            offsets.append(offsets[-1] + f.shape[0])
            if (i + 1) % 200 == 0:
                print(f"{split}: {i + 1}/{count} examples, {offsets[-1]} frames, "
                      f"{time.time() - start:.0f} s", flush=True)
    np.savez(out_path, features=np.concatenate(feats), targets=np.concatenate(targets),
             early_ln=np.concatenate(refs), offsets=np.array(offsets, dtype=np.int64))
    hours, rates, rooms = {}, {}, {"simulated": 0, "short": 0, "studio": 0, "dry": 0, "measured": 0}
    for info in infos:
        hours[info["kind"]] = hours.get(info["kind"], 0.0) + info["seconds"] / 3600
        rates[info["rate"]] = rates.get(info["rate"], 0) + 1
        room = ("measured" if info["measured"] else "dry" if info["dry"] else
                "studio" if info.get("studio") else "short" if info["short"] else "simulated")
        rooms[room] += 1
    meta = {"split": split, "examples": len(infos), "frames": offsets[-1],
            "hours_by_kind": hours, "examples_by_rate": rates, "examples_by_room": rooms,
            "options": {k: v for k, v in options.items() if k != "shares"},
            "kind_shares": options.get("shares"),
            "seconds": time.time() - start}
    with open(out_path.replace(".npz", ".json"), "w") as fh:
        json.dump({"summary": meta, "examples": infos}, fh)
    print(json.dumps(meta), flush=True)
    return meta


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dry", default="/work/data-cache/dry")
    ap.add_argument("--out", default="/work/data-cache/dataset")
    ap.add_argument("--examples", type=int, default=6000)
    ap.add_argument("--val-examples", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--dry-chance", type=float, default=0.06,
                    help="share of nearly dry rooms (the network must learn to leave dry sound alone)")
    ap.add_argument("--seed-offset", type=int, default=0,
                    help="first training seed, so a fine-tuning set holds examples the first run never saw")
    ap.add_argument("--music-share", type=float,
                    help="share of rendered MIDI music (default %.2f); the other kinds keep their "
                         "proportions" % KIND_SHARE["music_midi"])
    ap.add_argument("--t60-max", type=float, default=2.5,
                    help="longest reverberation time in seconds (T60 is log-uniform from 0.15 s)")
    ap.add_argument("--short-share", type=float, default=0.0,
                    help="share of short live simulated rooms (T60 0.1-0.4 s, DRR -12..+10 dB)")
    ap.add_argument("--studio-share", type=float, default=0.0,
                    help="share of music examples in small live rooms (T60 %g-%g s, DRR %+g..%+g dB)"
                         % (STUDIO_T60 + STUDIO_DRR_DB))
    ap.add_argument("--measured", help="folder of measured responses (FLAC) to mix in; "
                                       "never the folder the evaluation uses")
    ap.add_argument("--measured-share", type=float, default=0.0,
                    help="share of examples in a measured room (needs --measured)")
    ap.add_argument("--rates", nargs="+", type=int, metavar="HZ",
                    help="only these sample rates (default: every rate the plug-in takes)")
    ap.add_argument("--seconds", type=float, default=7.0, help="length of each dry excerpt")
    ap.add_argument("--join-files", action="store_true",
                    help="join clips of one kind until an excerpt is --seconds long (for long "
                         "examples at the low rates, whose hops are long)")
    ap.add_argument("--kind-share", nargs="+", metavar="KIND=SHARE",
                    help="set a kind's share (after --music-share), e.g. music_ringing=0.5")
    args = ap.parse_args()
    rate_shares(args.rates)
    options = dict(dry_chance=args.dry_chance,
                   shares=parse_kind_shares(args.kind_share, kind_shares(args.music_share)),
                   t60_max=args.t60_max, short_share=args.short_share, measured=args.measured,
                   measured_share=args.measured_share, rates=args.rates, seconds=args.seconds,
                   join_files=args.join_files, studio_share=args.studio_share)
    os.makedirs(args.out, exist_ok=True)
    # validation rooms and excerpts come from a seed range training never uses
    build(args.dry, os.path.join(args.out, "val.npz"), args.val_examples, 10_000_000, "val", args.jobs,
          **options)
    build(args.dry, os.path.join(args.out, "train.npz"), args.examples, args.seed_offset, "train",
          args.jobs, **options)


if __name__ == "__main__":
    main()
