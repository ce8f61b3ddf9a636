"""The quality report: tables, notes and docs/quality.md from the scores that scoring.py made."""

import datetime
import os
import re
import subprocess

import numpy as np

from . import charts, intervals
from .scoring import (EARLY_MS, FADE_MS, PEAK_LIMIT_DB, PLUGIN_SETTINGS, PRE_MS, QUICK_CLIPS_PER_RIR,
                      REFERENCE, REFERENCE_RATE, REPO, SS_BLIND, SS_ORACLE, TARGET_BOUND, TARGET_RMS_DB,
                      UNPROCESSED, checkpoint_system, plugin_system, stale_weights_warning)

METRIC_COLUMNS = [("CD", "CD ↓", "{:.2f}"), ("LLR", "LLR ↓", "{:.3f}"),
                  ("FWSegSNR", "FWSegSNR ↑ (dB)", "{:.2f}"), ("SRMR", "SRMR ↑", "{:.2f}"),
                  ("STOI", "STOI ↑", "{:.3f}")]
LOWER_IS_BETTER = intervals.LOWER_IS_BETTER
RATE_GAIN_COLUMNS = [("CD", "CD change ↓", "{:+.2f}"), ("LLR", "LLR change ↓", "{:+.3f}"),
                     ("SRMR", "SRMR change ↑", "{:+.2f}"), ("STOI", "STOI change ↑", "{:+.3f}")]
RATE_TOLERANCE_DB = 1.0  # from 16 kHz up the FWSegSNR gain stays this close to the gain at 48 kHz
LOW_GAIN_RATES = (8000, 11025, 176400)  # hop longer than the early window, or the fixed 2048-point frame
LOW_GAIN_FLOOR_DB = 1.0  # the gain these rates must reach instead
CHART_FOLDER = "images"
CHART_NAMES = {"speech": "quality-speech.png", "music": "quality-music.png", "rates": "quality-rates.png"}


def mean_table(rows, systems, set_name, room=None, slot=None):
    table = {}
    for system in systems:
        sel = [r for r in rows if r["system"] == system and r["set"] == set_name
               and (room is None or r["room"] == room) and (slot is None or int(r.get("slot", 0)) == slot)]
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
        held_near = rate not in LOW_GAIN_RATES and rate >= 16000
        if held_near and reference is not None and abs(fw["gain"] - reference) > RATE_TOLERANCE_DB:
            distance = "**" + distance + "**"
        short = fw["gain"] < LOW_GAIN_FLOOR_DB if rate in LOW_GAIN_RATES else fw["gain"] <= 0.0
        gain = ("**%+.2f**" if short else "%+.2f") % fw["gain"]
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
    """(met, detail) of the sample-rate bar: from 16 kHz up the FWSegSNR gain stays within the
    tolerance of the gain at the reference rate; at 8, 11.025 and 176.4 kHz a gain of at least
    LOW_GAIN_FLOOR_DB is enough."""
    fw = {rate: entry["FWSegSNR"]["gain"] for rate, entry in gains.items()}
    reference = fw.get(REFERENCE_RATE)
    if reference is None:
        return False, "no %s kHz run to compare with" % khz(REFERENCE_RATE)
    floored = {rate: g for rate, g in fw.items() if rate in LOW_GAIN_RATES}
    near = {rate: g for rate, g in fw.items() if rate not in LOW_GAIN_RATES and rate >= 16000}
    details, met = ["gain at %s kHz %+.2f dB" % (khz(REFERENCE_RATE), reference)], True
    if near:
        farthest = max(near, key=lambda rate: abs(near[rate] - reference))
        met &= abs(near[farthest] - reference) <= RATE_TOLERANCE_DB
        details.append("farthest from it at 16 kHz and up: %s kHz, %+.2f dB" % (khz(farthest),
                                                                                 near[farthest] - reference))
    if floored:
        lowest = min(floored, key=floored.get)
        met &= floored[lowest] >= LOW_GAIN_FLOOR_DB
        details.append("lowest gain at %s kHz: %+.2f dB (%s kHz)" % (
            ", ".join(khz(r) for r in sorted(floored)), floored[lowest], khz(lowest)))
    other = [rate for rate in fw if rate not in floored and rate not in near]
    if other:
        lowest = min(other, key=fw.get)
        met &= fw[lowest] > 0.0
        details.append("lowest gain elsewhere %+.2f dB (%s kHz)" % (fw[lowest], khz(lowest)))
    return bool(met), "; ".join(details)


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


WEIGHTS = os.path.join(REPO, "resources", "EmbeddedWeights.cpp")
HEADER_LINE_LIMIT = 200  # longer header lines are history, which docs/training.md keeps


def weights_header(path=WEIGHTS):
    """The generated file's comment header: its lines, without the comment marks."""
    lines = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("//"):
                break
            lines.append(line[2:].strip())
    return lines


def weights_checksum(path=WEIGHTS):
    """SHA-256 of the decoded weights: every text's little-endian float32 values, in load order
    (what the generated file's header states as its checksum)."""
    from ..training import export_weights, import_weights
    return export_weights.weights_sha256(import_weights.read_texts(path))


def weights_note(path=WEIGHTS):
    """The weights in one short line: the header's short lines naming the checkpoint and the
    bias shift, the checksum (and whether the header states the same), and where the training
    history is."""
    if not os.path.exists(path):
        return "(resources/EmbeddedWeights.cpp not found)"
    header = weights_header(path)
    digest = weights_checksum(path)
    stated = [line for line in header if re.search(r"checksum|sha-?256", line, re.IGNORECASE)]
    if not stated:
        agreement = "the file's header states no checksum"
    elif any(digest in line for line in stated):
        agreement = "the same as the file's header states"
    else:
        agreement = "**not** the checksum the file's header states"
    keep = [line.rstrip(".") + "." for line in header
            if len(line) <= HEADER_LINE_LIMIT and re.match(r"(source|checkpoint|output bias)", line, re.IGNORECASE)]
    return " ".join(keep + ["SHA-256 of the decoded weights (every text's little-endian float32 values, in load "
                            "order): `%s`, %s." % (digest, agreement)])


def candidate_system(args, rows):
    """The system the criteria judge: the plug-in at its default settings if it was rendered,
    else the first checkpoint (else the today's-weights checkpoint)."""
    default = plugin_system(*PLUGIN_SETTINGS[0])
    if any(r["system"] == default for r in rows):
        return default
    for path in list(args.checkpoint) + ([args.today] if getattr(args, "today", None) else []):
        return checkpoint_system(path)
    return None


def material_note(items, args):
    counts = {}
    for item in items:
        counts.setdefault(item.set, set()).add(item.clip)
    per = getattr(args, "clips_per_rir", None)
    pairing = ("every measured room with every clip" if not per else
               "each measured room with %d clip%s spread round the clip list%s"
               % (per, "s" if per > 1 else "", " (the quick screening subset)" if per == QUICK_CLIPS_PER_RIR else ""))
    excerpt = getattr(args, "excerpt", None)
    return "%s: %d speech items (%d clips) and %d music items (%d clips), %s" % (
        pairing, sum(i.set == "speech" for i in items), len(counts.get("speech", ())),
        sum(i.set == "music" for i in items), len(counts.get("music", ())),
        "the first %g s of each" % excerpt if excerpt else "whole clips")


def write_report(path, args, command, rows, dry_rows, alignment, items, responses, elapsed, renderer,
                 rate_rows=()):
    """docs/quality.md and its charts from the scored rows (and the sample-rate rows, if any).
    Returns the criteria as (text, met, detail)."""
    plugin_systems = [plugin_system(s, r) for s, r in PLUGIN_SETTINGS]
    default_system = plugin_systems[0]
    today = getattr(args, "today", None)
    checkpoint_systems = [checkpoint_system(p) for p in list(args.checkpoint) + ([today] if today else [])]
    today_system = checkpoint_system(today) if today else None
    present = {r["system"] for r in rows}
    have_plugin = default_system in present
    candidate = candidate_system(args, rows)
    systems = [UNPROCESSED, SS_BLIND] + ([default_system] if have_plugin else []) + checkpoint_systems
    slot_systems = [UNPROCESSED, SS_BLIND, SS_ORACLE] + [s for s in plugin_systems if s in present] + checkpoint_systems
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
    out.append("- Network weights (resources/EmbeddedWeights.cpp): %s How they were trained, on which data "
               "and with which licences: [the training log](training.md)." % weights_note())
    warning = stale_weights_warning(renderer, args.plugin) if have_plugin else None
    if warning:
        out.append("- **%s**" % warning)
    out.append("- Renderer: %s" % (("`%s`" % renderer) if renderer and have_plugin else "not run (no renderer found or --no-plugin)"))
    out.append("- Material: %s" % material_note(items, args))
    out.append("- Candidate judged below: %s\n" % (candidate or "none (baselines only)"))

    # bar
    checks = []
    out.append("## Against the bar\n")
    if candidate:
        out.append("Each criterion compares the candidate with another system item by item: the mean of "
                   "(candidate minus the other) and its 95 %% bootstrap interval over the items (%d resamples). "
                   "A difference counts only where the interval excludes zero: *better* means the interval lies "
                   "wholly on the good side, *no worse* that it does not lie wholly on the bad side.\n"
                   % intervals.RESAMPLES)
        checks += intervals.criteria(rows, candidate, UNPROCESSED, SS_BLIND, today_system)
        for set_name, stoi_floor, level_limit in (("speech", 0.99, 0.5), ("music", 0.97, 1.0)):
            sel = [r for r in dry_rows if r["set"] == set_name]
            if not sel:
                continue
            min_stoi = min(r["stoi"] for r in sel)
            max_level = max(abs(r["level_db"]) for r in sel)
            checks.append(("dry %s nearly untouched: STOI ≥ %g and level change ≤ %g dB (every clip)"
                           % (set_name, stoi_floor, level_limit),
                           min_stoi >= stoi_floor and max_level <= level_limit,
                           "lowest STOI %.3f, largest abs change %.2f dB" % (min_stoi, max_level)))
        if candidate in gains_by_system:
            met, detail = rate_check(gains_by_system[candidate])
            checks.append(("speech at every sample rate (%s kHz): FWSegSNR gain within %g dB of the gain at %s kHz "
                           "from 16 kHz up, at least %+g dB at %s kHz"
                           % (", ".join(khz(r) for r in gains_by_system[candidate]), RATE_TOLERANCE_DB,
                              khz(REFERENCE_RATE), LOW_GAIN_FLOOR_DB, ", ".join(khz(r) for r in LOW_GAIN_RATES)),
                           met, detail))
        out.append("| criterion | met | candidate minus the other: mean [95 % interval] |\n|---|---|---|")
        for text, ok, detail in checks:
            out.append("| %s | %s | %s |" % (text, "yes" if ok else "**no**", detail))
        out.append("")
        others = [UNPROCESSED, SS_BLIND] + [s for s in systems[2:] if s != candidate]
        out.append("### Paired differences\n")
        out.append("Candidate (%s) minus each other system, item by item; mean [95 %% interval]. Bold: the "
                   "interval excludes zero.\n" % candidate)
        out.append(intervals.difference_table(rows, candidate, others))
        out.append("")
    else:
        out.append("Neither the plug-in nor a checkpoint was scored in this run; only the baselines are.\n")
    if alignment:
        out.append("Alignment check (bypassed render of `%s`): best cross-correlation lag %d samples, "
                   "residual %.1f dB relative to the input, %d samples in, %d out.\n"
                   % (alignment["item"], alignment["lag"], alignment["residual_db"],
                      alignment["length_in"], alignment["length_out"]))

    # main tables
    for set_name in ("speech", "music"):
        out.append("## %s\n" % set_name.capitalize())
        out.append(markdown_table(mean_table(rows, systems, set_name), best_of=systems))
        chart_file, chart_link = images[set_name]
        charts.room_chart(chart_file, rows, systems, set_name,
                          "%s: FWSegSNR and STOI per measured room" % set_name.capitalize())
        out.append("\n![%s: FWSegSNR and STOI per measured room](%s)\n" % (set_name.capitalize(), chart_link))
    out.append("Means over items; bold marks the best system per column. CD, LLR, FWSegSNR and STOI compare "
               "with the direct-plus-early reference; SRMR looks at the output alone.\n")

    # one clip per room: the other settings, the true-T60 subtraction and the bound
    slot_rows = [r for r in rows if int(r.get("slot", 0)) == 0]
    if any(r["system"] in (SS_ORACLE, TARGET_BOUND) or r["system"] in plugin_systems[1:] for r in slot_rows):
        out.append("## Settings and bounds, one clip per room\n")
        out.append("Room i with clip i (modulo the clips, in name order): 32 items per set. The plug-in's other "
                   "settings, the subtraction given the true T60 and the bound are scored on these items only.\n")
        for set_name in ("speech", "music"):
            out.append("**%s**\n" % set_name)
            out.append(markdown_table(mean_table(slot_rows, slot_systems, set_name), best_of=slot_systems))
            out.append("")
            ref = mean_table(slot_rows, [REFERENCE], set_name)
            if ref:
                out.append("SRMR of the direct-plus-early reference itself: %.2f (the intrusive measures are ideal "
                           "there: CD 0, LLR 0, FWSegSNR 35 dB, STOI 1).\n" % ref[REFERENCE]["SRMR"])
            bound = mean_table(slot_rows, [TARGET_BOUND], set_name)
            if bound:
                out.append("What a perfect network would reach: the plug-in's mask path (modelled in numpy, default "
                           "settings) with the training target, computed from the reference, as the network's "
                           "output. Not a real system; it bounds what training can achieve with this target and "
                           "gain rule.\n")
                out.append(markdown_table(bound))
                out.append("")

    # by room
    out.append("## By room\n")
    out.append(". ".join("%s: %d responses, T20 %.2f to %.2f s" % (
        room.capitalize(), len(t20), min(t20), max(t20))
        for room, t20 in [(room, [r["t20"] for r in responses if r["room"] == room]) for room in ("house", "warehouse")]
        if t20) + ".\n")
    for set_name in ("speech", "music"):
        for room in ("house", "warehouse"):
            out.append("**%s, %s**\n" % (set_name, room))
            out.append(markdown_table(mean_table(rows, systems, set_name, room)))
            out.append("")

    # sample rates
    if gains_by_system:
        out.append("## Sample rates\n")
        out.append("The speech items resampled (polyphase) from 44.1 kHz to each rate, processed at the default "
                   "settings with the frame size N the plug-in takes at that rate, and scored at 16 kHz against the "
                   "same direct-plus-early reference as above. Gains are against the unprocessed input resampled "
                   "the same way, so the band a low rate loses counts against neither. Bold: a gain that is not "
                   "positive (below %+g dB at %s kHz), or, from 16 kHz up, one farther than %g dB from the gain at %s kHz.\n"
                   % (LOW_GAIN_FLOOR_DB, ", ".join(khz(r) for r in LOW_GAIN_RATES), RATE_TOLERANCE_DB,
                      khz(REFERENCE_RATE)))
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
        out.append("## Dry input through the candidate (default settings)\n")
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
    return checks


METHOD_TEXT = """## How it was made

**Data.** `../shared/data/` (read-only, not in the repository): the 9 dry speech clips and 14 dry music
clips, and the 32 measured room impulse responses (44.1 kHz; channel 0 of the two- and four-channel
files). Each set pairs every response with every clip: 32 × 9 speech and 32 × 14 music items. The
quick screening subset (`--quick`) takes two clips per room: room i (in name order) with clips i and
i + n/2 (modulo the n clips, in name order, n/2 rounded to even), 64 items per set. The sample-rate sweep,
the plug-in's other settings, the true-T60 subtraction and the bound use room i with clip i alone (slot 0).
These numbers describe unseen rooms only while the measured responses stay out of training; the dry
clips themselves are part of the training corpus (tools/ostrel2tools/training/collect_corpus.py takes
them, with simulated rooms).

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
- SRMR (Falk et al. 2010): 23 gammatone bands ERB-spaced from 125 Hz, Hilbert envelopes, 8 modulation
  bands log-spaced from 4 to 128 Hz (Q = 2), 256 ms Hamming frames with 64 ms shift; energy in
  modulation bands 1-4 over bands 5-K*, K* from the band holding 90 % of the acoustic energy.
- STOI (Taal et al. 2011): 10 kHz, 256-sample frames, 512-point FFT, 15 one-third-octave bands from
  150 Hz, 30-frame (384 ms) segments, -15 dB clipping, silent frames (40 dB below the loudest)
  removed using the reference.

**Intervals.** For two systems scored on the same items, the difference of each measure is taken
item by item (candidate minus the other) and its mean is resampled: items drawn with replacement,
10,000 times, with a fixed seed; the 2.5th and 97.5th percentiles of the resampled means bound the
95 % interval (tools/ostrel2tools/evaluate/intervals.py). A difference counts where the interval
excludes zero by more than half the last digit shown. The items share rooms and clips, so they are
not fully independent: the interval is somewhat narrower than one that resampled rooms and clips.

**Dry check.** Each dry clip (level-normalised as above) rendered at the default settings and compared
with itself: STOI at 16 kHz and the RMS level change.

Audio, per-item scores (`items.csv`, `dry.csv`, and `rates.csv` for the sample-rate sweep) and the
material are kept under `{work}`.
The sanity tests of the measures run with `/usr/bin/python3 -m pytest tools/ostrel2tools/evaluate/tests`.
"""
