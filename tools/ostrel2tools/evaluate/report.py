"""The quality report: tables, notes and docs/quality.md from the scores that scoring.py made."""

import datetime
import os
import subprocess

import numpy as np

from . import charts
from .scoring import (EARLY_MS, FADE_MS, PEAK_LIMIT_DB, PLUGIN_SETTINGS, PRE_MS, REFERENCE_RATE, REPO,
                     TARGET_BOUND, TARGET_RMS_DB, checkpoint_system, plugin_system, stale_weights_warning)

METRIC_COLUMNS = [("CD", "CD ↓", "{:.2f}"), ("LLR", "LLR ↓", "{:.3f}"),
                  ("FWSegSNR", "FWSegSNR ↑ (dB)", "{:.2f}"), ("SRMR", "SRMR ↑", "{:.2f}"),
                  ("STOI", "STOI ↑", "{:.3f}"), ("FWSegSNR-CB25", "FWSegSNR-CB25 ↑ (dB)", "{:.2f}")]
LOWER_IS_BETTER = {"CD", "LLR"}
RATE_GAIN_COLUMNS = [("CD", "CD change ↓", "{:+.2f}"), ("LLR", "LLR change ↓", "{:+.3f}"),
                     ("SRMR", "SRMR change ↑", "{:+.2f}"), ("STOI", "STOI change ↑", "{:+.3f}")]
RATE_TOLERANCE_DB = 1.0  # the FWSegSNR gain at every rate stays this close to the gain at 48 kHz
CHART_FOLDER = "images"
CHART_NAMES = {"speech": "quality-speech.png", "music": "quality-music.png", "rates": "quality-rates.png"}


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


def rate_gains(rate_rows, system):
    """Per sample rate: mean scores of `system` and of the unprocessed input at that rate over
    the items that have both, and the gain (system minus unprocessed) of each measure."""
    gains = {}
    for rate in sorted({r["rate"] for r in rate_rows}):
        by_item = {}
        for r in rate_rows:
            if r["rate"] == rate and r["system"] in (system, "unprocessed"):
                by_item.setdefault((r["set"], r["item"]), {})[r["system"]] = r
        pairs = [pair for pair in by_item.values() if len(pair) == 2]
        if not pairs:
            continue
        entry = dict(n=len(pairs), frame_size=int(pairs[0][system]["frame_size"]))
        for key, _, _ in METRIC_COLUMNS:
            before = float(np.mean([p["unprocessed"][key] for p in pairs]))
            after = float(np.mean([p[system][key] for p in pairs]))
            entry[key] = dict(unprocessed=before, system=after, gain=after - before)
        gains[rate] = entry
    return gains


def khz(rate):
    return "%g" % (rate / 1000.0)


def rate_table(gains):
    """Markdown table of one system's gains per rate, with each FWSegSNR gain's distance to
    the gain at the reference rate."""
    reference = gains.get(REFERENCE_RATE, {}).get("FWSegSNR", {}).get("gain")
    lines = ["| rate (kHz) | frame N | n | FWSegSNR unprocessed (dB) | FWSegSNR processed (dB) | FWSegSNR gain (dB) | "
             "gain minus gain at %s kHz (dB) | " % khz(REFERENCE_RATE)
             + " | ".join(label for _, label, _ in RATE_GAIN_COLUMNS) + " |",
             "|---:|---:|---:|---:|---:|---:|---:|" + "---:|" * len(RATE_GAIN_COLUMNS)]
    for rate, entry in gains.items():
        fw = entry["FWSegSNR"]
        distance = "%+.2f" % (fw["gain"] - reference) if reference is not None else "-"
        if reference is not None and abs(fw["gain"] - reference) > RATE_TOLERANCE_DB:
            distance = "**" + distance + "**"
        gain = "%+.2f" % fw["gain"] if fw["gain"] > 0 else "**%+.2f**" % fw["gain"]
        cells = [fmt.format(entry[key]["gain"]) for key, _, fmt in RATE_GAIN_COLUMNS]
        lines.append("| %s | %d | %d | %.2f | %.2f | %s | %s | %s |" % (
            khz(rate), entry["frame_size"], entry["n"], fw["unprocessed"], fw["system"], gain, distance,
            " | ".join(cells)))
    return "\n".join(lines)


def bound_table(bound, gains_by_system):
    """Markdown: the FWSegSNR gain the training target allows at each rate (the mask path fed
    the target), and the share of it each system reaches."""
    systems = list(gains_by_system)
    lines = ["What a perfect network would reach at each rate: the plug-in's mask path fed the training target "
             "at that rate's frame size, as in the bound above, and the share of that gain each system reaches. "
             "At the low rates the hop (64 ms at 8 kHz) is longer than the 50 ms after which sound counts as "
             "late, so even the target cannot take much of the tail away.\n",
             "| rate (kHz) | frame N | bound gain (dB) | " + " | ".join("%s: share" % s for s in systems) + " |",
             "|---:|---:|---:|" + "---:|" * len(systems)]
    for rate, entry in bound.items():
        gain = entry["FWSegSNR"]["gain"]
        shares = []
        for system in systems:
            other = gains_by_system[system].get(rate)
            shares.append("%.0f %%" % (100.0 * other["FWSegSNR"]["gain"] / gain) if other and gain > 0 else "")
        lines.append("| %s | %d | %+.2f | %s |" % (khz(rate), entry["frame_size"], gain, " | ".join(shares)))
    return "\n".join(lines)


def rate_check(gains):
    """(met, detail) of: the FWSegSNR gain is positive at every rate and within the tolerance of
    the gain at the reference rate."""
    fw = {rate: entry["FWSegSNR"]["gain"] for rate, entry in gains.items()}
    reference = fw.get(REFERENCE_RATE)
    lowest = min(fw, key=fw.get)
    detail = "lowest gain %+.2f dB (%s kHz)" % (fw[lowest], khz(lowest))
    if reference is None:
        return False, detail + "; no %s kHz run to compare with" % khz(REFERENCE_RATE)
    farthest = max(fw, key=lambda rate: abs(fw[rate] - reference))
    detail += "; farthest from the %s kHz gain (%+.2f dB): %s kHz, %+.2f dB" % (
        khz(REFERENCE_RATE), reference, khz(farthest), fw[farthest] - reference)
    met = fw[lowest] > 0.0 and abs(fw[farthest] - reference) <= RATE_TOLERANCE_DB
    return met, detail


def chart_paths(report_path):
    """Where the report's charts go (a folder beside the report) and their links from it."""
    folder = os.path.join(os.path.dirname(os.path.abspath(report_path)), CHART_FOLDER)
    return {key: (os.path.join(folder, name), CHART_FOLDER + "/" + name) for key, name in CHART_NAMES.items()}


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


def write_report(path, args, command, rows, dry_rows, alignment, items, responses, elapsed, renderer,
                 rate_rows=()):
    """docs/quality.md and its charts from the scored rows (and the sample-rate rows, if any)."""
    plugin_systems = [plugin_system(s, r) for s, r in PLUGIN_SETTINGS]
    default_system = plugin_systems[0]
    systems = ["unprocessed", "spectral subtraction (blind T60)", "spectral subtraction (true T60)"]
    systems += [s for s in plugin_systems if any(r["system"] == s for r in rows)]
    systems += [checkpoint_system(p) for p in args.checkpoint]
    have_plugin = any(r["system"] == default_system for r in rows)
    rate_systems = [s for s in [default_system] + [checkpoint_system(p) for p in args.checkpoint]
                    if any(r["system"] == s for r in rate_rows)]
    gains_by_system = {s: rate_gains(rate_rows, s) for s in rate_systems}
    images = chart_paths(path)
    os.makedirs(os.path.dirname(images["rates"][0]), exist_ok=True)

    out = []
    out.append("# Quality on measured rooms\n")
    out.append("Generated by `ostrel2tools.evaluate.evaluate` on %s (%.0f min). Do not edit by hand: "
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
        intrusive = ("CD", "LLR", "FWSegSNR", "STOI")
        t = mean_table(rows, systems, "speech")
        d, u, b = t[default_system], t["unprocessed"], t["spectral subtraction (blind T60)"]
        lost = [k for k in intrusive if not better(k, d[k], b[k])]
        checks.append(("speech: default settings beat blind spectral subtraction on CD, LLR, FWSegSNR and STOI",
                       not lost, "not beaten: " + ", ".join(lost) if lost else "all beaten"))
        srmr_gain = d["SRMR"] - u["SRMR"]
        # SRMR rewards over-suppression, so it is held against the input, not the subtraction
        checks.append(("speech: SRMR at least 1.0 above unprocessed", srmr_gain >= 1.0,
                       "%+.2f" % srmr_gain))
        for set_name, room, keys in (("speech", "house", [k for k, _, _ in METRIC_COLUMNS[:5]]),
                                     ("music", "house", intrusive), ("music", "warehouse", intrusive)):
            t = mean_table(rows, systems, set_name, room)
            if default_system not in t:
                continue
            worse = [k for k in keys if not better(k, t[default_system][k], t["unprocessed"][k])]
            checks.append(("%s in the %s rooms: default settings improve %s over unprocessed"
                           % (set_name, room, ", ".join(keys)),
                           not worse, "not improved: " + ", ".join(worse) if worse else "all improved"))
        for set_name, stoi_floor, level_limit in (("speech", 0.99, 0.5), ("music", 0.97, 1.0)):
            sel = [r for r in dry_rows if r["set"] == set_name]
            if not sel:
                continue
            min_stoi = min(r["stoi"] for r in sel)
            max_level = max(abs(r["level_db"]) for r in sel)
            checks.append(("dry %s nearly untouched: STOI ≥ %g and level change ≤ %g dB (every clip)"
                           % (set_name, stoi_floor, level_limit),
                           min_stoi >= stoi_floor and max_level <= level_limit,
                           "lowest STOI %.3f, largest |change| %.2f dB" % (min_stoi, max_level)))
        if default_system in gains_by_system:
            met, detail = rate_check(gains_by_system[default_system])
            checks.append(("speech at every sample rate (%s kHz): FWSegSNR gain over unprocessed positive and "
                           "within %g dB of the gain at %s kHz"
                           % (", ".join(khz(r) for r in gains_by_system[default_system]), RATE_TOLERANCE_DB,
                              khz(REFERENCE_RATE)), met, detail))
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
        chart_file, chart_link = images[set_name]
        chart_systems = systems[:3] + ([default_system] if have_plugin else []) + \
            [checkpoint_system(p) for p in args.checkpoint]
        charts.room_chart(chart_file, rows, chart_systems, set_name,
                          "%s: FWSegSNR and STOI per measured room" % set_name.capitalize())
        out.append("\n![%s: FWSegSNR and STOI per measured room](%s)\n" % (set_name.capitalize(), chart_link))
        if ref:
            out.append("SRMR of the direct-plus-early reference itself: %.2f (the intrusive measures are ideal "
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
    out.append(". ".join("%s: %d responses, T20 %.2f to %.2f s" % (
        room.capitalize(), len(t20), min(t20), max(t20))
        for room, t20 in [(room, [r["t20"] for r in responses if r["room"] == room]) for room in ("house", "warehouse")]
        if t20) + ".\n")
    short = systems[:3] + ([default_system] if have_plugin else [])
    for set_name in ("speech", "music"):
        for room in ("house", "warehouse"):
            out.append("**%s, %s**\n" % (set_name, room))
            out.append(markdown_table(mean_table(rows, short, set_name, room)))
            out.append("")

    # sample rates
    if gains_by_system:
        out.append("## Sample rates\n")
        out.append("The speech items resampled (polyphase) from 44.1 kHz to each rate, processed at the default "
                   "settings with the frame size N the plug-in takes at that rate, and scored at 16 kHz against the "
                   "same direct-plus-early reference as above. Gains are against the unprocessed input resampled "
                   "the same way, so the band a low rate loses counts against neither. Bold: a gain that is not "
                   "positive, or one farther than %g dB from the gain at %s kHz.\n" % (RATE_TOLERANCE_DB, khz(REFERENCE_RATE)))
        for system, gains in gains_by_system.items():
            out.append("**%s**\n" % system)
            out.append(rate_table(gains))
            out.append("")
        bound = rate_gains(rate_rows, TARGET_BOUND)
        if bound:
            out.append(bound_table(bound, gains_by_system))
            out.append("")
        charts.rate_chart(images["rates"][0], gains_by_system, REFERENCE_RATE, RATE_TOLERANCE_DB)
        out.append("![Speech: FWSegSNR gain over unprocessed by sample rate](%s)\n" % images["rates"][1])
    elif os.path.exists(images["rates"][0]):
        os.remove(images["rates"][0])  # a sweep this report no longer shows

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
(tools/ostrel2tools/training/collect_corpus.py takes them, with simulated rooms).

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

**Measures** (tools/ostrel2tools/evaluate/metrics.py, numpy/scipy, written from the published definitions; all at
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

Audio, per-item scores (`items.csv`, `dry.csv`, and `rates.csv` for the sample-rate sweep) and the
material are kept under `{work}`.
The sanity tests of the measures run with `/usr/bin/python3 -m pytest tools/ostrel2tools/evaluate/tests`.
"""
