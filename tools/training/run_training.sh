#!/bin/sh
# The whole training pipeline on a fresh Debian machine: dry corpus from Debian packages,
# reverberant examples with precomputed features and targets, training, export of the
# weights into resources/EmbeddedWeights.cpp. Corpora and checkpoints stay outside the repo.
#
#   sudo tools/training/run_training.sh            # defaults below
#   TRAIN_MINUTES=60 TRAIN_THREADS=5 EXAMPLES=7000 tools/training/run_training.sh
#   INIT=/work/data-cache/checkpoints/best.pt LR=8e-4 TRAIN_MINUTES=100 tools/training/run_training.sh
set -eu

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
CACHE="${DATA_CACHE:-/work/data-cache}"
SHARED="${SHARED_DATA:-$ROOT/../shared/data}"
CORES="$(nproc)"
JOBS="${JOBS:-$(( CORES > 1 ? CORES - 1 : 1 ))}"
THREADS="${TRAIN_THREADS:-$(( CORES > 3 ? CORES - 3 : 1 ))}"
MINUTES="${TRAIN_MINUTES:-60}"
EXAMPLES="${EXAMPLES:-7000}"
VAL_EXAMPLES="${VAL_EXAMPLES:-250}"

export DEBIAN_FRONTEND=noninteractive
for pkg in python3-torch python3-numpy python3-scipy python3-soundfile libtcmalloc-minimal4 libopenblas0-openmp; do
    dpkg -s "$pkg" >/dev/null 2>&1 || { apt-get update && apt-get install -y --no-install-recommends "$pkg"; }
done

start=$(date +%s)
/usr/bin/python3 "$HERE/collect_corpus.py" --out "$CACHE/dry" --shared "$SHARED" --jobs "$JOBS"
# Six example sets from disjoint seed ranges: a general one, one rich in nearly dry rooms,
# three with more music and dry rooms, so sustained tones in dry rooms are left alone, and
# one whose rooms reach 3.5 s, so halls near the top of the usual 0.15-2.5 s range are not
# rare edge cases.
# Validation (and the choice of the best checkpoint) uses the first set listed to train.py.
make_set() {
    [ -f "$CACHE/$1/train.npz" ] || /usr/bin/python3 "$HERE/make_dataset.py" --dry "$CACHE/dry" \
        --out "$CACHE/$1" --jobs "$JOBS" --val-examples "$VAL_EXAMPLES" --examples "$2" \
        --dry-chance "$3" --seed-offset "$4" ${5:+--music-share "$5"} ${6:+--t60-max "$6"}
}
make_set dataset "$EXAMPLES" 0.06 0
make_set dataset-ft 3000 0.3 100000
make_set dataset-mix "$EXAMPLES" 0.2 200000 0.45
make_set dataset-mix2 "$EXAMPLES" 0.15 300000 0.4
make_set dataset-mix3 "$EXAMPLES" 0.2 400000 0.45
make_set dataset-long "$EXAMPLES" 0.1 500000 0.45 3.5

# OpenMP threads sleep instead of spinning: the machine is shared with builds, and spinning
# threads on oversubscribed cores slow every matrix product by orders of magnitude.
# INIT=<checkpoint> continues from an earlier run instead of starting from scratch.
TCMALLOC="$(ls /usr/lib/*/libtcmalloc_minimal.so.4 2>/dev/null | head -n 1 || true)"
env OMP_WAIT_POLICY=PASSIVE OMP_NUM_THREADS="$THREADS" ${TCMALLOC:+LD_PRELOAD=$TCMALLOC} \
    /usr/bin/python3 "$HERE/train.py" \
    --data "$CACHE/dataset-mix" "$CACHE/dataset-mix2" "$CACHE/dataset" "$CACHE/dataset-ft" \
    "$CACHE/dataset-mix3" "$CACHE/dataset-long" \
    --checkpoints "$CACHE/checkpoints" --minutes "$MINUTES" --threads "$THREADS" \
    --batch "${BATCH:-32}" --lr "${LR:-1.5e-3}" ${INIT:+--init "$INIT"}

summary="$CACHE/checkpoints/summary.json"
steps=$(/usr/bin/python3 -c "import json; print(json.load(open('$summary'))['steps'])")
val=$(/usr/bin/python3 -c "import json; print('%.5f' % json.load(open('$summary'))['best_val_loss'])")
hours=$(/usr/bin/python3 -c "import json; h=json.load(open('$CACHE/dry/manifest.json'))['hours']; print(', '.join('%s %.2f h' % kv for kv in h.items()))")
/usr/bin/python3 "$HERE/export_weights.py" --checkpoint "$CACHE/checkpoints/best.pt" \
    --command "tools/training/run_training.sh (TRAIN_MINUTES=$MINUTES TRAIN_THREADS=$THREADS EXAMPLES=$EXAMPLES)" \
    --data "dry: $hours; 5 x $EXAMPLES + 3000 simulated-room examples at 48/44.1/32/96 kHz" \
    --steps "$steps" --validation-loss "$val (BCE, simulated validation rooms)"
echo "pipeline finished in $(( $(date +%s) - start )) s"
