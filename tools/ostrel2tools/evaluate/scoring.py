"""Scoring for the evaluation: reverberant material from the shared data, every system's
output (plug-in renders, baselines, the numpy mask path), scores at 16 kHz and the per-item CSV.

The report (tables, charts, docs/quality.md) is report.py; the command line is evaluate.py.
"""

import csv
import dataclasses
import glob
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


def build_material(data_dir, work_dir, clips_per_rir):
    """Every measured room once per set (cycling through the clips), `clips_per_rir`
    times; reverberant signal and direct-plus-early reference, aligned with the dry clip."""
    rir_paths = sorted(glob.glob(os.path.join(data_dir, "rir-measured", "*.flac")))
    if not rir_paths:
        raise SystemExit("no room responses under %s/rir-measured" % data_dir)
    out_dir = os.path.join(work_dir, "material")
    os.makedirs(out_dir, exist_ok=True)
    responses = []
    for path in rir_paths:
        h = load_mono(path)
        aligned, direct = rooms.align_rir(h, RENDER_FS, pre_ms=PRE_MS)
        early = rooms.early_part(aligned, RENDER_FS, direct, EARLY_MS, FADE_MS)
        name = os.path.splitext(os.path.basename(path))[0]
        responses.append(dict(name=name, aligned=aligned, early=early, direct=direct,
                              room="house" if name.startswith("house") else "warehouse",
                              t20=rooms.t20(h, RENDER_FS), t30=rooms.t30(h, RENDER_FS)))
    items = []
    for set_name in ("speech", "music"):
        clips = sorted(glob.glob(os.path.join(data_dir, set_name, "*.flac")))
        dry = [load_mono(c) for c in clips]
        for r_index, rir in enumerate(responses):
            for k in range(clips_per_rir):
                c_index = (r_index + k * len(responses)) % len(clips)
                x = dry[c_index]
                # the direct path sits `direct` samples into the cut response:
                # dropping those samples lines everything up with the dry clip
                reverb = sps.fftconvolve(x, rir["aligned"])[rir["direct"]:rir["direct"] + len(x)]
                reference = sps.fftconvolve(x, rir["early"])[rir["direct"]:rir["direct"] + len(x)]
                scale = level_scale(reverb)
                clip_name = os.path.splitext(os.path.basename(clips[c_index]))[0]
                name = "%s__%s" % (clip_name, rir["name"])
                base = os.path.join(out_dir, set_name + "__" + name)
                write_wav(base + ".reverb.wav", reverb * scale)
                write_wav(base + ".reference.wav", reference * scale)
                items.append(Item(set_name, name, clips[c_index], rir["name"], rir["room"],
                                  rir["t20"], rir["t30"], base + ".reverb.wav",
                                  base + ".reference.wav"))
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


def build_plugin(build_dir, jobs=4):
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


def score_item(item, system, out_path, fs=RENDER_FS):
    """Scores of one output at sample rate `fs` against the item's reference, both at 16 kHz."""
    ref = metrics.resample(sf.read(item.reference, dtype="float64")[0], RENDER_FS, METRIC_FS)
    out = metrics.resample(read_render(out_path, fs), fs, METRIC_FS)
    row = dict(set=item.set, item=item.name, rir=item.rir, room=item.room, t20=item.t20, system=system)
    row.update(metrics.all_metrics(ref, out, METRIC_FS))
    return row


def run_job(job):
    """One (item, system) pair: produce the output if needed, then score it."""
    kind, item, system, params, work_dir = job
    out_dir = os.path.join(work_dir, "out")
    os.makedirs(out_dir, exist_ok=True)
    extra = {}
    if kind == "unprocessed":
        out_path = item.reverb
    elif kind == "reference":
        out_path = item.reference
    elif kind in ("ss-blind", "ss-oracle"):
        y = sf.read(item.reverb, dtype="float64")[0]
        if kind == "ss-blind":
            out, t60 = baselines.spectral_subtraction_blind(y, RENDER_FS)
            extra["t60_used"] = t60
        else:
            out = baselines.late_reverb_suppression(y, RENDER_FS, item.t20)
            extra["t60_used"] = item.t20
        out_path = os.path.join(out_dir, "%s__%s.%s.wav" % (item.set, item.name, kind))
        write_wav(out_path, out)
    elif kind == "target-bound":
        y = sf.read(item.reverb, dtype="float64")[0]
        ref = sf.read(item.reference, dtype="float64")[0]
        n = plugin_features.frame_size_for_rate(float(RENDER_FS))
        out = plugin_features.oracle_output(y[None], ref[None], n)[0]
        out_path = os.path.join(out_dir, "%s__%s.target-bound.wav" % (item.set, item.name))
        write_wav(out_path, out)
    elif kind == "checkpoint":
        y = sf.read(item.reverb, dtype="float64")[0]
        out = checkpoint_output(params, y)
        out_path = os.path.join(out_dir, "%s__%s.%s.wav" % (item.set, item.name, checkpoint_tag(params)))
        write_wav(out_path, out)
    elif kind == "plugin":
        renderer, plugin, sensitivity, reduction = params
        out_path = os.path.join(out_dir, "%s__%s.plugin-s%g-r%g.wav" % (item.set, item.name, sensitivity, reduction))
        render(renderer, plugin, item.reverb, out_path, sensitivity, reduction)
    else:
        raise ValueError(kind)
    row = score_item(item, system, out_path)
    row.update(extra)
    return row


def checkpoint_system(path):
    return "checkpoint %s (numpy model of the plug-in)" % checkpoint_tag(path)


def checkpoint_tag(path):
    return os.path.splitext(os.path.basename(path))[0]


_models = {}


def checkpoint_output(path, x, fs=RENDER_FS):
    """x (at `fs`) through the numpy model of the plug-in's path with a training checkpoint
    as its network, at the default settings; the same numbers as rendering the exported weights."""
    import torch
    from ..training.dereverb_model import load_checkpoint
    if path not in _models:
        torch.set_num_threads(1)
        _models[path] = load_checkpoint(path)
    model = _models[path]

    def network(features):
        with torch.no_grad():
            return torch.sigmoid(model(torch.from_numpy(features)[None]))[0].numpy()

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
    reference. Returns the rows."""
    item, rate, renderer, plugin, checkpoints, work_dir = job
    src = rate_input(item, rate, work_dir)
    reverberant = sf.read(src, dtype="float64")[0]
    base = src[:-len(".wav")]
    outputs = [("unprocessed", src)]
    if renderer:
        outputs.append((plugin_system(*DEFAULT_SETTINGS),
                        render(renderer, plugin, src, base + ".plugin.wav", *DEFAULT_SETTINGS)))
    for path in checkpoints:
        out_path = "%s.%s.wav" % (base, checkpoint_tag(path))
        write_wav(out_path, checkpoint_output(path, reverberant, rate), rate)
        outputs.append((checkpoint_system(path), out_path))
    # What the training target allows at this rate: a low rate's long hops blur the split
    # between early and late sound, so its bound is lower, not only its band narrower.
    reference = metrics.resample(sf.read(item.reference, dtype="float64")[0], RENDER_FS, rate)
    bound = plugin_features.oracle_output(reverberant[None], reference[None],
                                          plugin_features.frame_size_for_rate(float(rate)))[0]
    write_wav(base + ".target-bound.wav", bound, rate)
    outputs.append((TARGET_BOUND, base + ".target-bound.wav"))
    rows = []
    for system, out_path in outputs:
        row = score_item(item, system, out_path, rate)
        row.update(rate=rate, frame_size=plugin_features.frame_size_for_rate(float(rate)))
        rows.append(row)
    return rows


def run_dry_job(job):
    set_name, path, renderer, plugin, work_dir = job
    out_path = os.path.join(work_dir, "out", "dry__" + os.path.basename(path))
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    render(renderer, plugin, path, out_path, *DEFAULT_SETTINGS)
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




def build_jobs(items, renderer, plugin, settings, checkpoints, work_dir):
    """Every (item, system) pair to produce and score, in the form run_job takes."""
    jobs = []
    for item in items:
        jobs.append(("unprocessed", item, "unprocessed", None, work_dir))
        jobs.append(("reference", item, "direct+early reference", None, work_dir))
        jobs.append(("ss-blind", item, "spectral subtraction (blind T60)", None, work_dir))
        jobs.append(("ss-oracle", item, "spectral subtraction (true T60)", None, work_dir))
        jobs.append(("target-bound", item, TARGET_BOUND, None, work_dir))
        for path in checkpoints:
            jobs.append(("checkpoint", item, checkpoint_system(path), os.path.abspath(path), work_dir))
        if renderer:
            for sensitivity, reduction in settings:
                jobs.append(("plugin", item, plugin_system(sensitivity, reduction),
                             (renderer, plugin, sensitivity, reduction), work_dir))
    return jobs


def build_rate_jobs(items, rates, renderer, plugin, checkpoints, work_dir):
    """The speech items at every rate, in the form run_rate_job takes; the highest rates
    (the longest renders) first."""
    speech = [item for item in items if item.set == "speech"]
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
