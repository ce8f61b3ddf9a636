"""Scoring for the evaluation: reverberant material from the shared data, every system's
output (plug-in renders, baselines, the numpy mask path), scores at 16 kHz and the per-item CSV.

The report (tables, charts, docs/quality.md) is report.py; the command line is evaluate.py.
"""

import csv
import dataclasses
import glob
import hashlib
import json
import os
import shutil
import subprocess

import numpy as np
import scipy.signal as sps
import soundfile as sf

from .. import REPO
from ..training import plugin_features
from . import baselines, metrics, rooms
RENDER_FS = 44100
METRIC_FS = 16000
TARGET_RMS_DB = -24.0
PEAK_LIMIT_DB = -1.0
EARLY_MS = 50.0
FADE_MS = 5.0
PRE_MS = 1.0

DEFAULT_SETTINGS = (50.0, 40.0)
# (sensitivity, reduction dB); the first entry is the plug-in's default
PLUGIN_SETTINGS = [DEFAULT_SETTINGS, (25.0, 40.0), (75.0, 40.0), (100.0, 40.0),
                   (50.0, 20.0), (50.0, 10.0)]
TARGET_BOUND = "mask path fed the training target (bound)"
UNPROCESSED = "unprocessed"
SS_BLIND = "spectral subtraction (blind T60)"
SS_ORACLE = "spectral subtraction (true T60)"
REFERENCE = "direct+early reference"
# the measures every item is scored on (FWSegSNR-CB25 only on request: it costs a quarter of the scoring)
SCORED_METRICS = ("CD", "LLR", "FWSegSNR", "SRMR", "STOI")
# the screening subset: each room with this many clips, spread round the list (see pairings)
QUICK_CLIPS_PER_RIR = 2

# every rate the plug-in accepts; the speech items are rendered at each of them
RATES = [8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000]
REFERENCE_RATE = 48000  # the gain at every rate is compared with the gain here


@dataclasses.dataclass
class Item:
    set: str
    name: str
    clip: str
    rir: str
    room: str  # "house" or "warehouse"
    t20: float
    t30: float
    reverb: str
    reference: str
    slot: int = 0  # room i takes clip (i + slot) mod clips: slot 0 is the one-clip-per-room cycle


def material_tag(excerpt):
    """Folder suffix of everything that depends on the material: the whole clips, or their first seconds."""
    return "" if not excerpt else "-first%gs" % excerpt


def plugin_system(sensitivity, reduction):
    if (sensitivity, reduction) == DEFAULT_SETTINGS:
        return "plug-in (default: sens 50, red 40 dB)"
    return "plug-in (sens %g, red %g dB)" % (sensitivity, reduction)




# ----------------------------------------------------------------------------
# material

def load_mono(path, fs=RENDER_FS):
    x, rate = sf.read(path, always_2d=True, dtype="float64")
    return metrics.resample(x[:, 0], rate, fs)


def level_scale(x):
    rms = np.sqrt(np.mean(x ** 2)) + 1e-12
    scale = 10.0 ** (TARGET_RMS_DB / 20.0) / rms
    peak = np.max(np.abs(x)) * scale
    limit = 10.0 ** (PEAK_LIMIT_DB / 20.0)
    if peak > limit:
        scale *= limit / peak
    return scale


def write_wav(path, x, fs=RENDER_FS):
    sf.write(path, np.asarray(x, dtype=np.float32), fs, subtype="FLOAT")


def load_responses(data_dir):
    """The measured rooms: aligned response, early part, building and T20/T30, in name order."""
    rir_paths = sorted(glob.glob(os.path.join(data_dir, "rir-measured", "*.flac")))
    if not rir_paths:
        raise SystemExit("no room responses under %s/rir-measured" % data_dir)
    responses = []
    for path in rir_paths:
        h = load_mono(path)
        aligned, direct = rooms.align_rir(h, RENDER_FS, pre_ms=PRE_MS)
        early = rooms.early_part(aligned, RENDER_FS, direct, EARLY_MS, FADE_MS)
        name = os.path.splitext(os.path.basename(path))[0]
        responses.append(dict(name=name, aligned=aligned, early=early, direct=direct,
                              room="house" if name.startswith("house") else "warehouse",
                              t20=rooms.t20(h, RENDER_FS), t30=rooms.t30(h, RENDER_FS)))
    return responses


def pairings(num_rooms, num_clips, clips_per_rir=None):
    """(room index, clip index, slot) of every item of one set. Room i's clips, in slot order, are
    (i + j) mod num_clips for j = 0 .. num_clips - 1 (slot 0 alone is one clip per room, cycling
    through the clips); with `clips_per_rir` = m it takes m of them spread evenly round that list,
    j = round(t * num_clips / m) for t = 0 .. m - 1 (m = 2: the clip halfway round as well)."""
    m = num_clips if clips_per_rir is None else max(1, min(clips_per_rir, num_clips))
    slots = sorted({int(round(t * num_clips / m)) % num_clips for t in range(m)})
    return [(r, (r + j) % num_clips, j) for r in range(num_rooms) for j in slots]


def build_material(data_dir, work_dir, clips_per_rir=None, excerpt=None):
    """Items of every measured room with the clips of each set (every clip, or `clips_per_rir`
    of them, see pairings); reverberant signal and direct-plus-early reference, aligned with the
    dry clip and cut to its first `excerpt` seconds if given. Files already written are reused."""
    responses = load_responses(data_dir)
    out_dir = os.path.join(work_dir, "material" + material_tag(excerpt))
    os.makedirs(out_dir, exist_ok=True)
    items = []
    for set_name in ("speech", "music"):
        clips = sorted(glob.glob(os.path.join(data_dir, set_name, "*.flac")))
        dry = {}
        for r_index, c_index, slot in pairings(len(responses), len(clips), clips_per_rir):
            rir = responses[r_index]
            clip_name = os.path.splitext(os.path.basename(clips[c_index]))[0]
            name = "%s__%s" % (clip_name, rir["name"])
            base = os.path.join(out_dir, set_name + "__" + name)
            if not (os.path.exists(base + ".reverb.wav") and os.path.exists(base + ".reference.wav")):
                if c_index not in dry:
                    dry[c_index] = load_mono(clips[c_index])
                x = dry[c_index]
                # the direct path sits `direct` samples into the cut response:
                # dropping those samples lines everything up with the dry clip
                reverb = sps.fftconvolve(x, rir["aligned"])[rir["direct"]:rir["direct"] + len(x)]
                reference = sps.fftconvolve(x, rir["early"])[rir["direct"]:rir["direct"] + len(x)]
                if excerpt:
                    reverb, reference = reverb[:int(excerpt * RENDER_FS)], reference[:int(excerpt * RENDER_FS)]
                scale = level_scale(reverb)
                # written under a temporary name first: an interrupted run leaves no half file behind
                write_wav(base + ".reference.tmp.wav", reference * scale)
                write_wav(base + ".reverb.tmp.wav", reverb * scale)
                os.replace(base + ".reference.tmp.wav", base + ".reference.wav")
                os.replace(base + ".reverb.tmp.wav", base + ".reverb.wav")
            items.append(Item(set_name, name, clips[c_index], rir["name"], rir["room"],
                              rir["t20"], rir["t30"], base + ".reverb.wav", base + ".reference.wav", slot))
    return items, responses


def dry_material(data_dir, work_dir):
    out_dir = os.path.join(work_dir, "dry")
    os.makedirs(out_dir, exist_ok=True)
    out = []
    for set_name in ("speech", "music"):
        for clip in sorted(glob.glob(os.path.join(data_dir, set_name, "*.flac"))):
            x = load_mono(clip)
            path = os.path.join(out_dir, "%s__%s.wav" % (set_name, os.path.splitext(os.path.basename(clip))[0]))
            write_wav(path, x * level_scale(x))
            out.append((set_name, path))
    return out


# ----------------------------------------------------------------------------
# systems

def find_renderer(explicit):
    if explicit:
        return explicit
    if os.environ.get("OSTREL2_RENDER"):
        return os.environ["OSTREL2_RENDER"]
    patterns = [os.path.join(REPO, "build*", "tools", "render", "ostrel2-render"),
                os.path.join(os.path.dirname(REPO), "build*", "tools", "render", "ostrel2-render"),
                os.path.join(REPO, "build*", "**", "ostrel2-render")]
    found = []
    for pattern in patterns:
        found += [p for p in glob.glob(pattern, recursive=True) if os.access(p, os.X_OK)]
    found = sorted(set(found), key=os.path.getmtime, reverse=True)
    return found[0] if found else shutil.which("ostrel2-render")


def build_plugin(build_dir, jobs=3):
    """Brings the bundle and the renderer in `build_dir` up to date with the checkout
    (so freshly exported weights are what gets measured)."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True)
    subprocess.run(["cmake", "--build", build_dir, "--target", "Ostrel2_VST3", "ostrel2-render",
                    "-j%d" % jobs], check=True)


def bundle_binary(renderer, plugin):
    """The plug-in's shared object the renderer loads (its own build's bundle by default)."""
    if plugin:
        roots = [plugin]
    else:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(renderer))))
        roots = glob.glob(os.path.join(build, "Ostrel2_artefacts", "*", "VST3", "Ostrel2.vst3"))
    found = [p for r in roots for p in glob.glob(os.path.join(r, "Contents", "*", "*.so"))]
    return found[0] if found else None


def stale_weights_warning(renderer, plugin):
    """Text when the bundle is older than the weights in the checkout (measuring old weights)."""
    weights = os.path.join(REPO, "resources", "EmbeddedWeights.cpp")
    binary = bundle_binary(renderer, plugin) if renderer else None
    if binary and os.path.exists(weights) and os.path.getmtime(weights) > os.path.getmtime(binary):
        return ("WARNING: %s is older than resources/EmbeddedWeights.cpp; the measured weights may not be "
                "the ones described here (rebuild, or run with --build)." % binary)
    return None


def render(renderer, plugin, src, dst, sensitivity=None, reduction=None, bypass=False):
    cmd = [renderer, src, dst]
    if sensitivity is not None:
        cmd += ["--sensitivity", "%g" % sensitivity]
    if reduction is not None:
        cmd += ["--reduction", "%g" % reduction]
    if bypass:
        cmd.append("--bypass")
    if plugin:
        cmd += ["--plugin", plugin]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0 or not os.path.exists(dst):
        raise RuntimeError("render failed (%d): %s\n%s" % (done.returncode, " ".join(cmd), done.stderr))
    return dst


def read_render(path, fs=RENDER_FS):
    y, rate = sf.read(path, always_2d=True, dtype="float64")
    if rate != fs:
        raise RuntimeError("%s: rendered at %d Hz, expected %d Hz" % (path, rate, fs))
    return y.mean(axis=1)


def score_item(item, system, out_path, fs=RENDER_FS, keys=SCORED_METRICS):
    """Scores of one output at sample rate `fs` against the item's reference, both at 16 kHz."""
    ref = metrics.resample(sf.read(item.reference, dtype="float64")[0], RENDER_FS, METRIC_FS)
    out = metrics.resample(read_render(out_path, fs), fs, METRIC_FS)
    row = dict(set=item.set, item=item.name, rir=item.rir, room=item.room, t20=item.t20, slot=item.slot,
               system=system)
    row.update(metrics.all_metrics(ref, out, METRIC_FS, keys))
    return row


def file_digest(path):
    """First 12 hex digits of the file's SHA-256: names what a cached score was made with."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()[:12]


def system_output(kind, item, params, out_dir):
    """Produces one system's output of one item; returns its path and any extra columns."""
    extra = {}
    if kind == "unprocessed":
        return item.reverb, extra
    if kind == "reference":
        return item.reference, extra
    if kind == "plugin":
        renderer, plugin, sensitivity, reduction = params
        out_path = os.path.join(out_dir, "%s__%s.plugin-s%g-r%g.wav" % (item.set, item.name, sensitivity, reduction))
        return render(renderer, plugin, item.reverb, out_path, sensitivity, reduction), extra
    y = sf.read(item.reverb, dtype="float64")[0]
    if kind == "ss-blind":
        out, t60 = baselines.spectral_subtraction_blind(y, RENDER_FS)
        extra["t60_used"] = t60
    elif kind == "ss-oracle":
        out = baselines.late_reverb_suppression(y, RENDER_FS, item.t20)
        extra["t60_used"] = item.t20
    elif kind == "target-bound":
        ref = sf.read(item.reference, dtype="float64")[0]
        n = plugin_features.frame_size_for_rate(float(RENDER_FS))
        out = plugin_features.oracle_output(y[None], ref[None], n)[0]
    elif kind == "checkpoint":
        path, bias = params if isinstance(params, tuple) else (params, None)
        out = checkpoint_output(path, y, bias=bias)
        kind = checkpoint_tag(path) + ("" if bias is None else ".bias-" + hashlib.sha256(
            np.asarray(bias, dtype=np.float32).tobytes()).hexdigest()[:12])
    else:
        raise ValueError(kind)
    out_path = os.path.join(out_dir, "%s__%s.%s.wav" % (item.set, item.name, kind))
    write_wav(out_path, out)
    return out_path, extra


def run_job(job):
    """One (item, system) pair: its cached scores if there are any, else produce the output,
    score it and cache the scores (when the job names a cache key)."""
    kind, item, system, params, work_dir, cache_key, tag = job[:7]
    keys = tuple(job[7]) if len(job) > 7 else SCORED_METRICS  # (a search may ask for fewer measures)
    cache = None
    if cache_key:
        # the scores of every measure serve a job that asks for fewer
        candidates = [cache_key] + ([cache_key + "-" + "-".join(keys)] if keys != SCORED_METRICS else [])
        paths = [os.path.join(work_dir, "scores" + tag, key, "%s__%s.json" % (item.set, item.name))
                 for key in candidates]
        cache = paths[-1]
        for path in paths:
            if os.path.exists(path):
                with open(path) as f:
                    row = json.load(f)
                row.update(system=system, slot=item.slot)
                return row
    out_dir = os.path.join(work_dir, "out" + tag)
    os.makedirs(out_dir, exist_ok=True)
    out_path, extra = system_output(kind, item, params, out_dir)
    row = score_item(item, system, out_path, keys=keys)
    row.update(extra)
    if cache:
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        with open(cache + ".tmp", "w") as f:
            json.dump(row, f)
        os.replace(cache + ".tmp", cache)
    return row


def checkpoint_entry(checkpoint):
    """(absolute path, bias or None) of a checkpoint given as a path or as (path, output-logit bias)."""
    path, bias = (checkpoint, None) if isinstance(checkpoint, str) else checkpoint
    return os.path.abspath(path), bias


def checkpoint_system(path, bias=None):
    return "checkpoint %s%s (numpy model of the plug-in)" % (
        checkpoint_tag(path), "" if bias is None else " + per-band bias")


def checkpoint_tag(path):
    return os.path.splitext(os.path.basename(path))[0]


_models = {}


def checkpoint_logits(path, features):
    """The checkpoint's network on features [frames, 128]: its logits [frames, 128] (float32)."""
    import torch
    from ..training.dereverb_model import load_checkpoint
    if path not in _models:
        torch.set_num_threads(1)
        _models[path] = load_checkpoint(path)
    with torch.no_grad():
        return _models[path](torch.from_numpy(np.ascontiguousarray(features, dtype=np.float32))[None])[0].numpy()


def checkpoint_output(path, x, fs=RENDER_FS, bias=None):
    """x (at `fs`) through the numpy model of the plug-in's path with a training checkpoint
    as its network, at the default settings; the same numbers as rendering the exported weights.
    `bias` [128] is added to the output logits (what a shifted output-layer bias does)."""
    shift = 0.0 if bias is None else np.asarray(bias, dtype=np.float32)

    def network(features):
        logits = checkpoint_logits(path, features) + shift
        return 1.0 / (1.0 + np.exp(-logits.astype(np.float64)))

    n = plugin_features.frame_size_for_rate(float(fs))
    return plugin_features.plugin_output(x[None], n, network, *DEFAULT_SETTINGS)[0]


def rate_input(item, rate, work_dir):
    """The item's reverberant signal resampled to `rate` (polyphase) and written at that rate."""
    out_dir = os.path.join(work_dir, "rates")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "%s__%s.%d.wav" % (item.set, item.name, rate))
    write_wav(path, metrics.resample(sf.read(item.reverb, dtype="float64")[0], RENDER_FS, rate), rate)
    return path


def run_rate_job(job):
    """One item at one sample rate: the resampled input scored as it is (unprocessed), then
    through the plug-in at its default settings, through each checkpoint and through the mask
    path fed the training target (TARGET_BOUND); all scored at 16 kHz against the item's own
    reference. Returns the rows. The unprocessed, bound and checkpoint scores are cached like
    run_job's (the plug-in's too, by its binary's digest)."""
    item, rate, renderer, plugin, checkpoints, work_dir = job
    frame_size = plugin_features.frame_size_for_rate(float(rate))
    src = rate_input(item, rate, work_dir)
    base = src[:-len(".wav")]

    def reverberant():
        return sf.read(src, dtype="float64")[0]

    def unprocessed():
        return src

    def plugin_output_path():
        return render(renderer, plugin, src, base + ".plugin.wav", *DEFAULT_SETTINGS)

    def checkpoint_path(path):
        out_path = "%s.%s.wav" % (base, checkpoint_tag(path))
        write_wav(out_path, checkpoint_output(path, reverberant(), rate), rate)
        return out_path

    def bound_path():
        # What the training target allows at this rate: a low rate's long hops blur the split
        # between early and late sound, so its bound is lower, not only its band narrower.
        reference = metrics.resample(sf.read(item.reference, dtype="float64")[0], RENDER_FS, rate)
        bound = plugin_features.oracle_output(reverberant()[None], reference[None], frame_size)[0]
        write_wav(base + ".target-bound.wav", bound, rate)
        return base + ".target-bound.wav"

    outputs = [("unprocessed", "unprocessed", unprocessed)]
    if renderer:
        outputs.append((plugin_system(*DEFAULT_SETTINGS), plugin_key(renderer, plugin, *DEFAULT_SETTINGS),
                        plugin_output_path))
    for path in checkpoints:
        outputs.append((checkpoint_system(path), checkpoint_key(path), lambda path=path: checkpoint_path(path)))
    outputs.append((TARGET_BOUND, "target-bound", bound_path))
    rows = []
    for system, key, make in outputs:
        tag = os.path.basename(os.path.dirname(item.reverb))[len("material"):]  # (an excerpt's own folder)
        cache = os.path.join(work_dir, "scores-rates" + tag, str(rate), key,
                             "%s__%s.json" % (item.set, item.name)) if key else None
        if cache and os.path.exists(cache):
            with open(cache) as f:
                row = json.load(f)
            row["system"] = system
        else:
            row = score_item(item, system, make(), rate)
            row.update(rate=rate, frame_size=frame_size)
            if cache:
                os.makedirs(os.path.dirname(cache), exist_ok=True)
                with open(cache + ".tmp", "w") as f:
                    json.dump(row, f)
                os.replace(cache + ".tmp", cache)
        rows.append(row)
    return rows


def run_dry_job(job):
    """One dry clip through the plug-in at the default settings (or, with no renderer, through
    the checkpoint's numpy model): STOI against the clip itself and the level change."""
    set_name, path, renderer, plugin, work_dir = job[:5]
    checkpoint = job[5] if len(job) > 5 else None
    out_path = os.path.join(work_dir, "out", "dry__" + os.path.basename(path))
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    if renderer:
        render(renderer, plugin, path, out_path, *DEFAULT_SETTINGS)
    else:
        out_path = out_path[:-len(".wav")] + "." + checkpoint_tag(checkpoint) + ".wav"
        write_wav(out_path, checkpoint_output(checkpoint, sf.read(path, dtype="float64")[0]))
    x = sf.read(path, dtype="float64")[0]
    y = read_render(out_path)
    n = min(len(x), len(y))
    x16 = metrics.resample(x[:n], RENDER_FS, METRIC_FS)
    y16 = metrics.resample(y[:n], RENDER_FS, METRIC_FS)
    level = 20.0 * np.log10(np.sqrt(np.mean(y[:n] ** 2)) / np.sqrt(np.mean(x[:n] ** 2)))
    return dict(set=set_name, clip=os.path.basename(path), stoi=metrics.stoi(x16, y16),
                level_db=level, length_in=len(x), length_out=len(y))


def alignment_check(renderer, plugin, item, work_dir):
    """Bypassed render of one item: lag of the best cross-correlation and residual."""
    out_path = os.path.join(work_dir, "out", "bypass-check.wav")
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    render(renderer, plugin, item.reverb, out_path, bypass=True)
    x = sf.read(item.reverb, dtype="float64")[0]
    y = read_render(out_path)
    n = min(len(x), len(y))
    corr = sps.correlate(y[:n], x[:n], mode="full", method="fft")
    lag = int(np.argmax(np.abs(corr))) - (n - 1)
    residual = 20.0 * np.log10(np.sqrt(np.mean((y[:n] - x[:n]) ** 2)) / np.sqrt(np.mean(x[:n] ** 2)) + 1e-12)
    return dict(lag=lag, residual_db=residual, length_in=len(x), length_out=len(y))




def checkpoint_key(path, bias=None):
    key = "checkpoint-%s-%s" % (checkpoint_tag(path), file_digest(path))
    if bias is not None:
        key += "-bias-" + hashlib.sha256(np.asarray(bias, dtype=np.float32).tobytes()).hexdigest()[:12]
    return key


def plugin_key(renderer, plugin, sensitivity, reduction):
    """Cache key of a setting of the bundle the renderer loads: its binary's digest (None if not found)."""
    binary = bundle_binary(renderer, plugin)
    return "plugin-%s-s%g-r%g" % (file_digest(binary), sensitivity, reduction) if binary else None


def build_jobs(items, renderer, plugin, settings, checkpoints, work_dir, excerpt=None, extras=True):
    """Every (item, system) pair to produce and score, in the form run_job takes. Every item gets
    the unprocessed input, the blind subtraction, the plug-in at the default settings and every
    checkpoint; the items of slot 0 (one clip per room) also get the true-T60 subtraction, the
    bound, the reference and the plug-in's other settings (`extras`). Scores that do not depend on
    the candidate are cached under the work folder, as are the plug-in's (by its binary's digest)
    and the checkpoints' (by the file's digest)."""
    tag = material_tag(excerpt)
    keys = {}
    if renderer:
        for setting in settings:
            keys[setting] = plugin_key(renderer, plugin, *setting)
    checkpoints = [checkpoint_entry(c) for c in checkpoints]
    ckpt_keys = {c: checkpoint_key(*c) for c in checkpoints}
    jobs = []
    for item in items:
        every = [("unprocessed", UNPROCESSED, None, "unprocessed"), ("ss-blind", SS_BLIND, None, "ss-blind")]
        if extras and item.slot == 0:
            every += [("reference", REFERENCE, None, "reference"), ("ss-oracle", SS_ORACLE, None, "ss-oracle"),
                      ("target-bound", TARGET_BOUND, None, "target-bound")]
        for c in checkpoints:
            every.append(("checkpoint", checkpoint_system(*c), c if c[1] is not None else c[0], ckpt_keys[c]))
        if renderer:
            for k, (sensitivity, reduction) in enumerate(settings):
                if k == 0 or (extras and item.slot == 0):
                    every.append(("plugin", plugin_system(sensitivity, reduction),
                                  (renderer, plugin, sensitivity, reduction), keys[(sensitivity, reduction)]))
        jobs += [(kind, item, system, params, work_dir, key, tag) for kind, system, params, key in every]
    return jobs


def build_rate_jobs(items, rates, renderer, plugin, checkpoints, work_dir):
    """The speech items of slot 0 (one clip per room) at every rate, in the form run_rate_job
    takes; the highest rates (the longest renders) first."""
    speech = [item for item in items if item.set == "speech" and item.slot == 0]
    return [(item, rate, renderer, plugin, [os.path.abspath(p) for p in checkpoints], work_dir)
            for rate in sorted(rates, reverse=True) for item in speech]


def write_csv(path, rows):
    """Per-item scores, one row per (item, system); the union of the rows' keys as columns."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    keys = sorted({k for r in rows for k in r})
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=keys)
        writer.writeheader()
        writer.writerows(rows)
