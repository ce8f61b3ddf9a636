#!/bin/sh
# Trains the network by a recipe, from the dry corpus to resources/EmbeddedWeights.cpp: collects the
# corpus, renders the example sets the recipe's runs name, trains the runs in order (each from what
# the one before kept), and exports the last with the recipe's output bias shift. Corpora and
# checkpoints stay outside the repository, in $DATA_CACHE (default /work/data-cache).
#
# The default recipe reproduces the shipped weights: tools/ostrel2tools/training/recipes/shipped.json
# (nine chained runs, replayed from run 6 on the run-5 weights; see docs/training.md).
#
#   tools/install-dependencies.sh --training      # the packages training needs, once
#   tools/run-training.sh --dry-run               # print every command of the shipped recipe
#   tools/run-training.sh                         # replay it (about 6.5 h on 8 cores)
#   tools/run-training.sh --from-run 9            # only its last run, from the run-8 weights
#   tools/run-training.sh my-recipe.json          # another recipe
#
# Every argument goes to ostrel2tools.training.recipe (--help lists them).
set -eu

TOOLS="$(cd "$(dirname "$0")" && pwd)"
cd "$(dirname "$TOOLS")"
PYTHONPATH="$TOOLS" exec /usr/bin/python3 -m ostrel2tools.training.recipe "$@"
