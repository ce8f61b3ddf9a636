#!/usr/bin/python3
"""Judges the de-reverberation plug-in on measured rooms and writes docs/quality.md.

    /usr/bin/python3 tools/evaluate/evaluate.py [--renderer PATH] [--plugin PATH]

Builds reverberant speech and music from the shared dry clips and measured room
responses, renders them through the built VST3 bundle with ostrel2-render at
several settings, runs two classical baselines, scores everything against the
direct-plus-early reference at 16 kHz and writes the tables. --no-plugin scores
the baselines only. Intermediate audio and per-item scores go to --work.
"""

import argparse
import concurrent.futures as futures
import csv
import dataclasses
import datetime
import glob
import multiprocessing
import os
import shlex
import shutil
import subprocess
import sys
import time

import numpy as np
import scipy.signal as sps
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import baselines  # noqa: E402
import metrics  # noqa: E402
import rooms  # noqa: E402

sys.path.insert(1, os.path.join(os.path.dirname(HERE), "training"))
import plugin_features  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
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

METRIC_COLUMNS = [("CD", "CD ↓", "{:.2f}"), ("LLR", "LLR ↓", "{:.3f}"),
                  ("FWSegSNR", "FWSegSNR ↑ (dB)", "{:.2f}"), ("SRMR", "SRMR ↑", "{:.2f}"),
                  ("STOI", "STOI ↑", "{:.3f}"), ("FWSegSNR-CB25", "FWSegSNR-CB25 ↑ (dB)", "{:.2f}")]
LOWER_IS_BETTER = {"CD", "LLR"}
TARGET_BOUND = "mask path fed the training target (bound)"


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


def write_wav(path, x):
    sf.write(path, np.asarray(x, dtype=np.float32), RENDER_FS, subtype="FLOAT")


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


def read_render(path):
    y, rate = sf.read(path, always_2d=True, dtype="float64")
    if rate != RENDER_FS:
        raise RuntimeError("%s: rendered at %d Hz" % (path, rate))
    return y.mean(axis=1)


def score_item(item, system, out_path):
    ref = metrics.resample(sf.read(item.reference, dtype="float64")[0], RENDER_FS, METRIC_FS)
    out = metrics.resample(read_render(out_path), RENDER_FS, METRIC_FS)
    row = dict(set=item.set, item=item.name, room=item.room, t20=item.t20, system=system)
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


def checkpoint_output(path, x):
    """x through the numpy model of the plug-in's path with a training checkpoint as its
    network, at the default settings; the same numbers as rendering the exported weights."""
    import torch
    from dereverb_model import load_checkpoint
    if path not in _models:
        torch.set_num_threads(1)
        _models[path] = load_checkpoint(path)
    model = _models[path]

    def network(features):
        with torch.no_grad():
            return torch.sigmoid(model(torch.from_numpy(features)[None]))[0].numpy()

    n = plugin_features.frame_size_for_rate(float(RENDER_FS))
    return plugin_features.plugin_output(x[None], n, network, *DEFAULT_SETTINGS)[0]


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


# ----------------------------------------------------------------------------
# report

def mean_table(rows, systems, set_name, room=None):
    table = {}
    for system in systems:
        sel = [r for r in rows if r["system"] == system and r["set"] == set_name
               and (room is None or r["room"] == room)]
        if sel:
            table[system] = {key: float(np.mean([r[key] for r in sel])) for key, _, _ in METRIC_COLUMNS}
            table[system]["n"] = len(sel)
    return table


def markdown_table(table, best_of=None):
    head = "| system | n | " + " | ".join(label for _, label, _ in METRIC_COLUMNS) + " |"
    rule = "|---|---:|" + "---:|" * len(METRIC_COLUMNS)
    lines = [head, rule]
    for system, values in table.items():
        cells = []
        for key, _, fmt in METRIC_COLUMNS:
            text = fmt.format(values[key])
            if best_of and system in best_of:
                candidates = [table[s][key] for s in best_of if s in table]
                best = min(candidates) if key in LOWER_IS_BETTER else max(candidates)
                if values[key] == best:
                    text = "**" + text + "**"
            cells.append(text)
        lines.append("| %s | %d | %s |" % (system, values["n"], " | ".join(cells)))
    return "\n".join(lines)


def better(key, a, b):
    return a < b if key in LOWER_IS_BETTER else a > b


def checkout_note():
    try:
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return "commit %s%s" % (head, " with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown (no git history)"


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


def weights_note():
    path = os.path.join(REPO, "resources", "EmbeddedWeights.cpp")
    if not os.path.exists(path):
        return "(resources/EmbeddedWeights.cpp not found)"
    lines = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("//"):
                break
            lines.append(line[2:].strip())
    text = " ".join(lines)
    start = text.find("Source:")
    return text[start:] if start >= 0 else text


def write_report(path, args, command, rows, dry_rows, alignment, items, responses, elapsed, renderer):
    plugin_systems = [plugin_system(s, r) for s, r in PLUGIN_SETTINGS]
    default_system = plugin_systems[0]
    systems = ["unprocessed", "spectral subtraction (blind T60)", "spectral subtraction (true T60)"]
    systems += [s for s in plugin_systems if any(r["system"] == s for r in rows)]
    systems += [checkpoint_system(p) for p in args.checkpoint]
    have_plugin = any(r["system"] == default_system for r in rows)

    out = []
    out.append("# Quality on measured rooms\n")
    out.append("Generated by `tools/evaluate/evaluate.py` on %s (%.0f min). Do not edit by hand: "
               "re-run the command below.\n" % (datetime.date.today().isoformat(), elapsed / 60.0))
    out.append("- Command: `%s`" % command)
    out.append("- Checkout: %s" % checkout_note())
    out.append("- Network weights (resources/EmbeddedWeights.cpp): %s" % weights_note())
    warning = stale_weights_warning(renderer, args.plugin) if have_plugin else None
    if warning:
        out.append("- **%s**" % warning)
    out.append("- Renderer: %s" % (("`%s`" % renderer) if renderer and have_plugin else "not run (no renderer found or --no-plugin)"))
    out.append("- Material: %d speech and %d music items (every measured room in each set)\n"
               % (sum(i.set == "speech" for i in items), sum(i.set == "music" for i in items)))

    # bar
    out.append("## Against the bar\n")
    if have_plugin:
        checks = []
        for set_name in ("speech", "music"):
            t = mean_table(rows, systems, set_name)
            d, u, b = t[default_system], t["unprocessed"], t["spectral subtraction (blind T60)"]
            worse = [k for k, _, _ in METRIC_COLUMNS[:5] if not better(k, d[k], u[k])]
            checks.append(("%s: default settings improve CD, LLR, FWSegSNR, SRMR and STOI over unprocessed" % set_name,
                           not worse, "not improved: " + ", ".join(worse) if worse else "all improved"))
            lost = [k for k in ("FWSegSNR", "SRMR", "CD") if not better(k, d[k], b[k])]
            checks.append(("%s: default settings beat blind spectral subtraction on FWSegSNR, SRMR, CD" % set_name,
                           not lost, "not beaten: " + ", ".join(lost) if lost else "all beaten"))
        if dry_rows:
            min_stoi = min(r["stoi"] for r in dry_rows)
            max_level = max(abs(r["level_db"]) for r in dry_rows)
            checks.append(("dry input nearly untouched: STOI ≥ 0.97 against the input (every clip)",
                           min_stoi >= 0.97, "lowest %.3f" % min_stoi))
            checks.append(("dry input nearly untouched: level change under 1 dB (every clip)",
                           max_level < 1.0, "largest |change| %.2f dB" % max_level))
        out.append("| criterion | met | detail |\n|---|---|---|")
        for text, ok, detail in checks:
            out.append("| %s | %s | %s |" % (text, "yes" if ok else "**no**", detail))
        out.append("")
    else:
        out.append("The plug-in was not rendered in this run; only the baselines are scored.\n")
    if alignment:
        out.append("Alignment check (bypassed render of `%s`): best cross-correlation lag %d samples, "
                   "residual %.1f dB relative to the input, %d samples in, %d out.\n"
                   % (alignment["item"], alignment["lag"], alignment["residual_db"],
                      alignment["length_in"], alignment["length_out"]))

    # main tables
    for set_name in ("speech", "music"):
        out.append("## %s\n" % set_name.capitalize())
        t = mean_table(rows, systems, set_name)
        ref = mean_table(rows, ["direct+early reference"], set_name)
        out.append(markdown_table(t, best_of=systems))
        if ref:
            out.append("\nSRMR of the direct-plus-early reference itself: %.2f (the intrusive measures are ideal "
                       "there: CD 0, LLR 0, FWSegSNR 35 dB, STOI 1).\n" % ref["direct+early reference"]["SRMR"])
        bound = mean_table(rows, [TARGET_BOUND], set_name)
        if bound:
            out.append("What a perfect network would reach: the plug-in's mask path (modelled in numpy, default "
                       "settings) with the training target, computed from the reference, as the network's output. "
                       "Not a real system; it bounds what training can achieve with this target and gain rule.\n")
            out.append(markdown_table(bound))
            out.append("")
    out.append("Means over items; bold marks the best system per column. CD, LLR, FWSegSNR and STOI compare "
               "with the direct-plus-early reference; SRMR looks at the output alone.\n")

    # by room
    out.append("## By room\n")
    out.append("House: 14 responses, T20 %.2f to %.2f s. Warehouse: 18 responses, T20 %.2f to %.2f s.\n" % (
        min(r["t20"] for r in responses if r["room"] == "house"), max(r["t20"] for r in responses if r["room"] == "house"),
        min(r["t20"] for r in responses if r["room"] == "warehouse"), max(r["t20"] for r in responses if r["room"] == "warehouse")))
    short = systems[:3] + ([default_system] if have_plugin else [])
    for set_name in ("speech", "music"):
        for room in ("house", "warehouse"):
            out.append("**%s, %s**\n" % (set_name, room))
            out.append(markdown_table(mean_table(rows, short, set_name, room)))
            out.append("")

    # dry
    if dry_rows:
        out.append("## Dry input through the plug-in (default settings)\n")
        out.append("| set | clips | mean STOI | lowest STOI | mean level change (dB) | largest abs level change (dB) |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for set_name in ("speech", "music"):
            sel = [r for r in dry_rows if r["set"] == set_name]
            if sel:
                out.append("| %s | %d | %.3f | %.3f | %+.2f | %.2f |" % (
                    set_name, len(sel), np.mean([r["stoi"] for r in sel]), min(r["stoi"] for r in sel),
                    np.mean([r["level_db"] for r in sel]), max(abs(r["level_db"]) for r in sel)))
        worst = sorted(dry_rows, key=lambda r: r["stoi"])[:3]
        out.append("\nLowest: " + ", ".join("%s (STOI %.3f, %+.2f dB)" % (r["clip"], r["stoi"], r["level_db"]) for r in worst) + "\n")

    # T60
    blind = [r for r in rows if r["system"] == "spectral subtraction (blind T60)" and "t60_used" in r]
    if blind:
        out.append("## Blind reverberation time\n")
        out.append("| set | room | true T20 (mean, s) | blind estimate (median, s) | median abs log ratio | no estimate |")
        out.append("|---|---|---:|---:|---:|---:|")
        for set_name in ("speech", "music"):
            for room in ("house", "warehouse"):
                sel = [r for r in blind if r["set"] == set_name and r["room"] == room]
                est = np.array([r["t60_used"] for r in sel])
                true = np.array([r["t20"] for r in sel])
                ok = np.isfinite(est)
                if not sel:
                    continue
                out.append("| %s | %s | %.2f | %s | %s | %d |" % (
                    set_name, room, np.mean(true), "%.2f" % np.median(est[ok]) if ok.any() else "-",
                    "%.2f" % np.median(np.abs(np.log(est[ok] / true[ok]))) if ok.any() else "-", int((~ok).sum())))
        out.append("\nWithout an estimate the blind baseline passes its input through unchanged.\n")

    out.append(METHOD_TEXT.format(pre=PRE_MS, early=EARLY_MS, fade=FADE_MS, rms=TARGET_RMS_DB,
                                  peak=PEAK_LIMIT_DB, settings=", ".join("%g/%g dB" % s for s in PLUGIN_SETTINGS),
                                  work=args.work))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out).rstrip() + "\n")


METHOD_TEXT = """## How it was made

**Data.** `../shared/data/` (read-only, not in the repository): the 9 dry speech clips and 14 dry music
clips, and the 32 measured room impulse responses (44.1 kHz; channel 0 of the two- and four-channel
files). Each set pairs every response with one clip, cycling through the clips in name order (room i
takes clip i mod n), so each set covers all 32 rooms. These numbers describe unseen rooms only while the
measured responses stay out of training; the dry clips themselves are part of the training corpus
(tools/training/collect_corpus.py takes them, with simulated rooms).

**Reverberant material.** Everything is built at 44.1 kHz (the 16 kHz ARCTIC clips are resampled with a
polyphase filter). The direct path of a response is the largest peak within 1 ms after the first sample
that reaches -12 dB of the response's maximum (so a stronger later reflection, as in the non-line-of-sight
house responses, does not move it); the response is cut {pre:g} ms before that peak. The reverberant signal is
the dry clip convolved with the cut response; the reference is the dry clip convolved with the direct
path plus early reflections: the cut response up to {early:g} ms after the direct path, ended by a
{fade:g} ms half-cosine fade centred there. Both are shifted by the direct-path offset so that they line
up with the dry clip and with each other, trimmed to the clip's length, and scaled by the same factor
(reverberant RMS {rms:g} dBFS, peak at most {peak:g} dBFS). Files are 32-bit float WAV.

**Systems.**
- *unprocessed*: the reverberant signal.
- *spectral subtraction*: late-reverberation suppression after Lebart et al. / Habets: STFT with a
  1024-sample (23 ms) Hann window and 75 % overlap; periodogram smoothed recursively (factor 0.8);
  late-reverberation PSD = exp(-2 δ T_l) × PSD(t - T_l) with δ = 3 ln 10 / T60 and T_l = 9 hops
  (52 ms); power subtraction gain sqrt(max(1 - late/PSD, G_min²)) with G_min = -15 dB. Gain floor
  and smoothing were picked from {{-10, -15, -20}} dB × {{0.5, 0.8}} on a handful of speech items with
  the true T60, i.e. in the baseline's favour.
  - *blind T60*: estimated from the reverberant signal alone (Löllmann et al. 2010 style): 8 kHz,
    40 ms sub-frames, runs of at least 5 sub-frames of falling (3-point smoothed) energy are free-decay
    regions, each gets Ratnam et al.'s maximum-likelihood decay estimate, and the result is the mode of
    a 50 ms histogram of the estimates. These settings were chosen on a small grid against the true
    T20 of these very rooms (again in the baseline's favour).
  - *true T60*: the response's T20 (Schroeder backward integration after noise-floor truncation and
    subtraction, line fitted from -5 to -25 dB): an upper bound for this method.
- *plug-in*: the built VST3 bundle through `ostrel2-render` (which removes the reported latency, so the
  output lines up with the input), mono, 44.1 kHz, block 512, at sensitivity/reduction {settings}.

**Measures** (tools/evaluate/metrics.py, numpy/scipy, written from the published definitions; all at
16 kHz after polyphase resampling, intrusive ones against the direct-plus-early reference; means over
items). The REVERB challenge conventions as reconstructed here:
- CD: 25 ms Hann frames, 10 ms shift, real cepstrum with a -100 dB spectral floor, c0..c24, cepstral
  mean normalisation, distance 10/ln10 · sqrt((Δc0)² + 2 Σ Δck²) clipped to [0, 10] dB; frame mean.
- LLR: same framing, LPC order 12 (autocorrelation method), log(a_y R_x a_yᵀ / a_x R_x a_xᵀ)
  clipped to [0, 2]; frame mean.
- FWSegSNR: same framing, both signals normalised to unit energy, 23 mel bands of the magnitude spectrum,
  band SNR 10 log10(X² / (X - Y)²) clipped to [-10, 35] dB, weighted by X^0.2; frame mean.
  FWSegSNR-CB25 is Hu & Loizou's variant (25 Gaussian critical bands, 30 ms frames, quarter-frame
  shift), given for comparison.
- SRMR (Falk et al. 2010): 23 gammatone bands ERB-spaced from 125 Hz, Hilbert envelopes, 8 modulation
  bands log-spaced from 4 to 128 Hz (Q = 2), 256 ms Hamming frames with 64 ms shift; energy in
  modulation bands 1-4 over bands 5-K*, K* from the band holding 90 % of the acoustic energy.
- STOI (Taal et al. 2011): 10 kHz, 256-sample frames, 512-point FFT, 15 one-third-octave bands from
  150 Hz, 30-frame (384 ms) segments, -15 dB clipping, silent frames (40 dB below the loudest)
  removed using the reference.

**Dry check.** Each dry clip (level-normalised as above) rendered at the default settings and compared
with itself: STOI at 16 kHz and the RMS level change.

Audio, per-item scores (`items.csv`, `dry.csv`) and the material are kept under `{work}`.
The sanity tests of the measures run with `/usr/bin/python3 -m pytest tools/evaluate/tests`.
"""


# ----------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=os.path.join(os.path.dirname(REPO), "shared", "data"),
                        help="folder with speech/, music/ and rir-measured/")
    parser.add_argument("--work", default=os.environ.get("OSTREL2_EVAL_WORK", "/tmp/ostrel2-evaluate"),
                        help="scratch folder for audio and per-item scores")
    parser.add_argument("--build", metavar="DIR",
                        help="configure (if needed) and build Ostrel2_VST3 and ostrel2-render in DIR first, then use them")
    parser.add_argument("--renderer", help="ostrel2-render executable (default: newest build*/tools/render/ostrel2-render)")
    parser.add_argument("--plugin", help="Ostrel2.vst3 bundle (default: the renderer's own)")
    parser.add_argument("--no-plugin", action="store_true", help="score the baselines only")
    parser.add_argument("--default-only", action="store_true", help="render the default settings only")
    parser.add_argument("--checkpoint", action="append", default=[], metavar="PT",
                        help="also score a training checkpoint through the numpy model of the plug-in "
                             "(no export or build needed; repeatable)")
    parser.add_argument("--clips-per-rir", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--output", default=os.path.join(REPO, "docs", "quality.md"))
    args = parser.parse_args()
    command = "/usr/bin/python3 tools/evaluate/evaluate.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])
    started = time.time()

    if args.build and not args.no_plugin:
        build_plugin(args.build)
        args.renderer = args.renderer or os.path.join(args.build, "tools", "render", "ostrel2-render")
    renderer = None if args.no_plugin else find_renderer(args.renderer)
    renderer = os.path.abspath(renderer) if renderer else None
    if not args.no_plugin and not renderer:
        raise SystemExit("ostrel2-render not found: build it, give --renderer, or use --no-plugin")
    print("renderer:", renderer or "(none)", flush=True)
    if renderer and stale_weights_warning(renderer, args.plugin):
        print(stale_weights_warning(renderer, args.plugin), flush=True)

    items, responses = build_material(args.data, args.work, args.clips_per_rir)
    print("material: %d items" % len(items), flush=True)

    alignment = None
    if renderer:
        alignment = alignment_check(renderer, args.plugin, items[0], args.work)
        alignment["item"] = items[0].name
        print("alignment:", alignment, flush=True)

    jobs = []
    for item in items:
        jobs.append(("unprocessed", item, "unprocessed", None, args.work))
        jobs.append(("reference", item, "direct+early reference", None, args.work))
        jobs.append(("ss-blind", item, "spectral subtraction (blind T60)", None, args.work))
        jobs.append(("ss-oracle", item, "spectral subtraction (true T60)", None, args.work))
        jobs.append(("target-bound", item, TARGET_BOUND, None, args.work))
        for path in args.checkpoint:
            jobs.append(("checkpoint", item, checkpoint_system(path), os.path.abspath(path), args.work))
        if renderer:
            for sensitivity, reduction in (PLUGIN_SETTINGS[:1] if args.default_only else PLUGIN_SETTINGS):
                jobs.append(("plugin", item, plugin_system(sensitivity, reduction),
                             (renderer, args.plugin, sensitivity, reduction), args.work))
    rows = []
    dry_rows = []
    # fresh interpreters: no state (or thread pools) inherited from the parent
    context = multiprocessing.get_context("forkserver")
    with futures.ProcessPoolExecutor(max_workers=args.jobs, mp_context=context) as pool:
        dry_futures = []
        if renderer:
            dry_futures = [pool.submit(run_dry_job, (s, p, renderer, args.plugin, args.work))
                           for s, p in dry_material(args.data, args.work)]
        pending = [pool.submit(run_job, job) for job in jobs]
        for n, done in enumerate(futures.as_completed(pending), 1):
            rows.append(done.result())
            if n % 25 == 0 or n == len(jobs):
                print("scored %d/%d (%.0f s)" % (n, len(jobs), time.time() - started), flush=True)
        dry_rows = [f.result() for f in dry_futures]

    os.makedirs(args.work, exist_ok=True)
    keys = sorted({k for r in rows for k in r})
    with open(os.path.join(args.work, "items.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=keys)
        writer.writeheader()
        writer.writerows(rows)
    if dry_rows:
        with open(os.path.join(args.work, "dry.csv"), "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(dry_rows[0]))
            writer.writeheader()
            writer.writerows(dry_rows)

    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    write_report(args.output, args, command, rows, dry_rows, alignment, items, responses,
                 time.time() - started, renderer)
    print("wrote", args.output)


if __name__ == "__main__":
    main()
