"""Judges the de-reverberation plug-in on measured rooms and writes docs/quality.md.

    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.evaluate.evaluate [--renderer PATH] [--plugin PATH]

Builds reverberant speech and music from the shared dry clips and measured room
responses (every room with every clip), renders them through the built VST3 bundle
with ostrel2-render, runs two classical baselines, scores everything against the
direct-plus-early reference at 16 kHz and writes the tables, the paired intervals
and the charts. --no-plugin skips the bundle (a --checkpoint is then the candidate).
--quick scores a fixed screening subset. --rates adds the speech items resampled to
every sample rate the plug-in accepts. Audio and per-item scores go to --work, where
scores that do not depend on the candidate are kept for the next run.
"""

import argparse
import concurrent.futures as futures
import multiprocessing
import os
import sys
import time

from .. import REPO, SHARED_DATA, command_line
from . import report, scoring


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=SHARED_DATA,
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
    parser.add_argument("--rates", nargs="*", type=int, metavar="HZ",
                        help="also resample the speech items to each rate (given alone: %s), render them at the "
                             "default settings (and through each --checkpoint) and score them at 16 kHz; %d is "
                             "always added, as the rate the other gains are compared with"
                             % (" ".join(map(str, scoring.RATES)), scoring.REFERENCE_RATE))
    parser.add_argument("--today", metavar="PT",
                        help="today's weights as a checkpoint: scored through the numpy model like --checkpoint, "
                             "compared item by item with the candidate, and the reference of the speech "
                             "FWSegSNR criterion")
    parser.add_argument("--clips-per-rir", type=int, metavar="N",
                        help="each room with N clips spread round the clip list (default: every clip)")
    parser.add_argument("--quick", action="store_true",
                        help="the screening subset: --clips-per-rir %d, the default settings only, and the report "
                             "to WORK/quick.md unless --output is given" % scoring.QUICK_CLIPS_PER_RIR)
    parser.add_argument("--excerpt", type=float, metavar="SECONDS",
                        help="score only the first SECONDS of every item (default: whole clips)")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--output")
    args = parser.parse_args()
    if args.quick:
        args.clips_per_rir = args.clips_per_rir or scoring.QUICK_CLIPS_PER_RIR
        args.default_only = True
    args.output = args.output or (os.path.join(args.work, "quick.md") if args.quick
                                  else os.path.join(REPO, "docs", "quality.md"))
    if args.today:
        args.checkpoint = [p for p in args.checkpoint if os.path.abspath(p) != os.path.abspath(args.today)]
    if args.rates is not None:
        if any(rate <= 0 for rate in args.rates):
            parser.error("--rates takes positive sample rates in Hz")
        args.rates = sorted(set(args.rates or scoring.RATES) | {scoring.REFERENCE_RATE})
    command = command_line("ostrel2tools.evaluate.evaluate", sys.argv[1:])
    started = time.time()

    if args.build and not args.no_plugin:
        scoring.build_plugin(args.build)
        args.renderer = args.renderer or os.path.join(args.build, "tools", "render", "ostrel2-render")
    renderer = None if args.no_plugin else scoring.find_renderer(args.renderer)
    renderer = os.path.abspath(renderer) if renderer else None
    if not args.no_plugin and not renderer:
        raise SystemExit("ostrel2-render not found: build it, give --renderer, or use --no-plugin")
    print("renderer:", renderer or "(none)", flush=True)
    if renderer and scoring.stale_weights_warning(renderer, args.plugin):
        print(scoring.stale_weights_warning(renderer, args.plugin), flush=True)

    items, responses = scoring.build_material(args.data, args.work, args.clips_per_rir, args.excerpt)
    print("material: %d items (%.0f s)" % (len(items), time.time() - started), flush=True)

    alignment = None
    if renderer:
        alignment = scoring.alignment_check(renderer, args.plugin, items[0], args.work)
        alignment["item"] = items[0].name
        print("alignment:", alignment, flush=True)

    settings = scoring.PLUGIN_SETTINGS[:1] if args.default_only else scoring.PLUGIN_SETTINGS
    checkpoints = args.checkpoint + ([args.today] if args.today else [])
    jobs = scoring.build_jobs(items, renderer, args.plugin, settings, checkpoints, args.work, args.excerpt,
                              extras=not args.quick)
    rate_jobs = []
    if args.rates and (renderer or args.checkpoint):  # (with neither there is nothing to compare)
        rate_jobs = scoring.build_rate_jobs(items, args.rates, renderer, args.plugin, args.checkpoint, args.work)
    rows = []
    dry_rows = []
    rate_rows = []
    # fresh interpreters: no state (or thread pools) inherited from the parent
    context = multiprocessing.get_context("forkserver")
    with futures.ProcessPoolExecutor(max_workers=args.jobs, mp_context=context) as pool:
        dry_futures = []
        # the dry clips through the candidate: the plug-in, else the first checkpoint's numpy model
        dry_checkpoint = None if renderer else (os.path.abspath(checkpoints[0]) if checkpoints else None)
        if renderer or dry_checkpoint:
            dry_futures = [pool.submit(scoring.run_dry_job, (s, p, renderer, args.plugin, args.work, dry_checkpoint))
                           for s, p in scoring.dry_material(args.data, args.work)]
        # the rate sweep's long renders first, so that the short jobs fill the gaps at the end
        rate_futures = [pool.submit(scoring.run_rate_job, job) for job in rate_jobs]
        pending = [pool.submit(scoring.run_job, job) for job in jobs]
        for n, done in enumerate(futures.as_completed(pending), 1):
            rows.append(done.result())
            if n % 200 == 0 or n == len(jobs):
                print("scored %d/%d (%.0f s)" % (n, len(jobs), time.time() - started), flush=True)
        for n, done in enumerate(futures.as_completed(rate_futures), 1):
            rate_rows += done.result()
            if n % 25 == 0 or n == len(rate_jobs):
                print("sample rates: scored %d/%d (%.0f s)" % (n, len(rate_jobs), time.time() - started), flush=True)
        dry_rows = [f.result() for f in dry_futures]

    scoring.write_csv(os.path.join(args.work, "items.csv"), rows)
    if dry_rows:
        scoring.write_csv(os.path.join(args.work, "dry.csv"), dry_rows)
    if rate_rows:
        scoring.write_csv(os.path.join(args.work, "rates.csv"), rate_rows)

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    checks = report.write_report(args.output, args, command, rows, dry_rows, alignment, items, responses,
                                 time.time() - started, renderer, rate_rows)
    for text, met, detail in checks:
        print("%-4s %s: %s" % ("yes" if met else "NO", text, detail))
    print("wrote %s (%.0f s)" % (args.output, time.time() - started))


if __name__ == "__main__":
    main()
