#!/bin/sh
# The whole training pipeline on a fresh Debian machine: dry corpus from Debian packages,
# reverberant examples with precomputed features and targets, training, export of the
# weights into resources/EmbeddedWeights.cpp. Corpora and checkpoints stay outside the repo.
#
#   sudo tools/run-training.sh            # defaults below
#   TRAIN_MINUTES=60 TRAIN_THREADS=5 EXAMPLES=24000 tools/run-training.sh
#   INIT=/work/data-cache/checkpoints/best.pt LR=8e-4 TRAIN_MINUTES=100 tools/run-training.sh
#   OUTPUT_WEIGHT=1 UNDER_WEIGHT=2   the loss mix (ostrel2tools.training.train --output-weight, --under-weight)
set -eu

TOOLS="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(dirname "$TOOLS")"
CACHE="${DATA_CACHE:-/work/data-cache}"
SHARED="${SHARED_DATA:-$ROOT/../shared/data}"
CORES="$(nproc)"
JOBS="${JOBS:-$(( CORES > 1 ? CORES - 1 : 1 ))}"
THREADS="${TRAIN_THREADS:-$(( CORES > 3 ? CORES - 3 : 1 ))}"
MINUTES="${TRAIN_MINUTES:-60}"

export DEBIAN_FRONTEND=noninteractive
for pkg in python3-torch python3-numpy python3-scipy python3-soundfile libtcmalloc-minimal4 libopenblas0-openmp; do
    dpkg -s "$pkg" >/dev/null 2>&1 || { apt-get update && apt-get install -y --no-install-recommends "$pkg"; }
done

# The Python tools are one package under tools/, each command a module.
export PYTHONPATH="$TOOLS"
start=$(date +%s)
/usr/bin/python3 -m ostrel2tools.training.collect_corpus --out "$CACHE/dry" --shared "$SHARED" --jobs "$JOBS"
# One example set over every rate the plug-in accepts: speech and music (a good share of it held
# notes), simulated rooms (30 % short and live), measured training rooms (15 %, never the rooms
# the evaluation uses) and nearly dry rooms (12 %), so sustained tones and short rooms are left
# alone. Validation (and the choice of the best checkpoint) uses its val.npz.
DATASET="${DATASET:-dataset-v2}"
[ -f "$CACHE/$DATASET/train.npz" ] || /usr/bin/python3 -m ostrel2tools.training.make_dataset --dry "$CACHE/dry" \
    --out "$CACHE/$DATASET" --jobs "$JOBS" --val-examples "${VAL_EXAMPLES:-400}" \
    --examples "${EXAMPLES:-24000}" --dry-chance 0.12 --seed-offset 600000 --t60-max 3.0 \
    --short-share 0.3 --measured "$SHARED/rir-train" --measured-share 0.15

# Two sets beside it. dataset-low: 20 s examples at 8, 11.025 and 16 kHz, clips of one kind
# joined, so that a crop at these long hops spans the network's memory. dataset-ring: struck and
# plucked notes left to ring out (38 % of its hours) in short and long rooms, so that an
# instrument's own decay is not taken for reverberation. EXTRA_SETS="" trains on the first alone;
# a set named twice is drawn twice as often (the shipped weights ended on
# EXTRA_SETS="dataset-low dataset-ring dataset-ring" UNDER_WEIGHT=2.5 LR=2e-4).
EXTRA_SETS="${EXTRA_SETS-dataset-low dataset-ring}"
# Renders a set that EXTRA_SETS names and that is not rendered yet, with the options every extra
# set shares (long rooms up to 3 s, 15 % measured training rooms) and its own.
render_extra() {
    name="$1"
    shift
    case " $EXTRA_SETS " in *" $name "*) ;; *) return 0 ;; esac
    [ -f "$CACHE/$name/train.npz" ] || /usr/bin/python3 -m ostrel2tools.training.make_dataset \
        --dry "$CACHE/dry" --out "$CACHE/$name" --jobs "$JOBS" --t60-max 3.0 \
        --measured "$SHARED/rir-train" --measured-share 0.15 "$@"
}
render_extra dataset-low --examples 6000 --rates 8000 11025 16000 --seconds 20 --join-files \
    --short-share 0.3 --dry-chance 0.12 --seed-offset 700000
render_extra dataset-ring --examples 5000 --val-examples 200 --seconds 10 \
    --kind-share music_ringing=0.6 --short-share 0.4 --dry-chance 0.15 --seed-offset 800000
# dataset-drum: fast figures on drums of definite pitch (about 30 % of its hours) beside ringing
# notes, so that a drum's pitched ring between strokes is kept. Rendered only when EXTRA_SETS names
# it: the shipped weights do not use it, as a run with it did no better on the measured rooms.
render_extra dataset-drum --examples 3000 --val-examples 200 --seconds 10 \
    --kind-share music_drums=0.5 music_ringing=0.2 --short-share 0.4 --dry-chance 0.15 --seed-offset 900000
EXTRA_PATHS=""
for set in $EXTRA_SETS; do EXTRA_PATHS="$EXTRA_PATHS $CACHE/$set"; done

# OpenMP threads sleep instead of spinning: the machine is shared with builds, and spinning
# threads on oversubscribed cores slow every matrix product by orders of magnitude.
# INIT=<checkpoint> continues from an earlier run instead of starting from scratch.
TCMALLOC="$(ls /usr/lib/*/libtcmalloc_minimal.so.4 2>/dev/null | head -n 1 || true)"
env OMP_WAIT_POLICY=PASSIVE OMP_NUM_THREADS="$THREADS" ${TCMALLOC:+LD_PRELOAD=$TCMALLOC} \
    /usr/bin/python3 -m ostrel2tools.training.train \
    --data "$CACHE/$DATASET" $EXTRA_PATHS \
    --checkpoints "$CACHE/checkpoints" --minutes "$MINUTES" --threads "$THREADS" \
    --batch "${BATCH:-32}" --lr "${LR:-1.5e-3}" ${INIT:+--init "$INIT"} \
    --output-weight "${OUTPUT_WEIGHT:-1.0}" --under-weight "${UNDER_WEIGHT:-2.0}"

summary="$CACHE/checkpoints/summary.json"
steps=$(/usr/bin/python3 -c "import json; print(json.load(open('$summary'))['steps'])")
val=$(/usr/bin/python3 -c "import json; print('%.5f' % json.load(open('$summary'))['best_val_loss'])")
hours=$(/usr/bin/python3 -c "import json; h=json.load(open('$CACHE/dry/manifest.json'))['hours']; print(', '.join('%s %.2f h' % kv for kv in h.items()))")
/usr/bin/python3 -m ostrel2tools.training.export_weights --checkpoint "$CACHE/checkpoints/best.pt" \
    --command "tools/run-training.sh (TRAIN_MINUTES=$MINUTES TRAIN_THREADS=$THREADS)" \
    --data "dry: $hours; $DATASET${EXTRA_SETS:+ + $EXTRA_SETS}: simulated and measured rooms at 8-192 kHz" \
    --steps "$steps" --validation-loss "$val (weighted BCE + output loss, validation set of $DATASET)"
echo "pipeline finished in $(( $(date +%s) - start )) s"
