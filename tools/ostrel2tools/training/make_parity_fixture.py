"""Generates tests/network/data/: the PyTorch reference outputs for the C++ parity test.

The weights are not stored: both sides derive the same full-shape set from a counter-based
generator (splitmix64 of seed, text index and value index; value = a 24-bit integer times a power
of two no larger than 1/sqrt(fan-in), so every value is an exact float32). The C++ test encodes them
with its own base64 encoder and checks the FNV-1a 64 hash of the 424 texts recorded here, which
this script computes from export_weights' texts after a round trip through the model.

Stored (little-endian float32, row-major [frames, 128]):
  parity_features.f32  200 frames of band features; frames 60-69 and 150-152 are all zero
  parity_logits.f32    out_dense values (pre-sigmoid)
  parity_outputs.f32   sigmoid outputs, what DereverbNetwork::output holds
  parity_fixture.txt   seed, frame count, the frame before which the model is reset, text hash
The reset is reproduced on the PyTorch side by running the two segments as separate sequences.

    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.make_parity_fixture
"""

import os
import sys

import numpy as np
import torch

from .. import REPO
from .export_weights import expected_layout, model_texts, encode_arrays
from .import_weights import arrays_into_model

SEED = 7
NUM_FRAMES = 200
RESET_FRAME = 100
ZERO_FRAMES = list(range(60, 70)) + [150, 151, 152]
OUTPUT_DIR = os.path.join(REPO, "tests", "network", "data")

_MASK = (1 << 64) - 1


def splitmix64(counters):
    z = (counters + np.uint64(0x9E3779B97F4A7C15)) & np.uint64(_MASK)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def scale_exponent(fan_in):
    """Smallest e with 4^e >= fan_in, so 2^-e <= 1/sqrt(fan_in)."""
    e = 0
    while 4 ** e < fan_in:
        e += 1
    return e


def seeded_arrays(seed):
    """The 424 arrays of the generated set, in text order."""
    arrays = []
    for layer, (_, kernel, cin, cout) in enumerate(expected_layout()):
        scale = np.float32(2.0 ** -scale_exponent(kernel * cin))
        for text, count in ((2 * layer, kernel * cin * cout), (2 * layer + 1, cout)):
            counters = (np.uint64(seed) << np.uint64(32)) | (np.uint64(text) << np.uint64(20)) \
                | np.arange(count, dtype=np.uint64)
            mantissa = (splitmix64(counters) >> np.uint64(40)).astype(np.int64) - (1 << 23)
            arrays.append((mantissa.astype(np.float32) * np.float32(2.0 ** -23)) * scale)
    return arrays


def fnv1a64(texts):
    h = 0xCBF29CE484222325
    for text in texts:
        for byte in text.encode("ascii") + b"\n":
            h = ((h ^ byte) * 0x100000001B3) & _MASK
    return h


def make_features(rng):
    """Log-band-like features in [0, ~1.3]: a spectral tilt plus slowly varying texture."""
    bands = np.arange(128, dtype=np.float64)
    tilt = 0.9 - 0.35 * bands / 127.0
    features = np.empty((NUM_FRAMES, 128))
    state = rng.normal(0.0, 0.1, 128)
    for t in range(NUM_FRAMES):
        state = 0.85 * state + rng.normal(0.0, 0.06, 128)
        level = 0.25 * np.sin(2.0 * np.pi * t / 37.0)
        features[t] = np.clip(tilt + level + state, 0.0, None)
    features[ZERO_FRAMES] = 0.0
    return features.astype(np.float32)


def main():
    torch.set_num_threads(1)
    arrays = seeded_arrays(SEED)
    texts = encode_arrays(arrays)
    model = arrays_into_model(arrays).eval()
    if model_texts(model) != texts:
        raise SystemExit("round trip through the model changed the texts")

    features = make_features(np.random.default_rng(SEED))
    with torch.no_grad():
        segments = [features[:RESET_FRAME], features[RESET_FRAME:]]
        logits = np.concatenate([model(torch.from_numpy(s).unsqueeze(0))[0].numpy() for s in segments])
    outputs = torch.sigmoid(torch.from_numpy(logits)).numpy()

    os.makedirs(OUTPUT_DIR, exist_ok=True)
    for name, array in (("parity_features.f32", features), ("parity_logits.f32", logits), ("parity_outputs.f32", outputs)):
        np.asarray(array, dtype="<f4").tofile(os.path.join(OUTPUT_DIR, name))
    with open(os.path.join(OUTPUT_DIR, "parity_fixture.txt"), "w", encoding="ascii") as f:
        f.write("# Written by tools/ostrel2tools/training/make_parity_fixture.py\n")
        f.write(f"seed {SEED}\nframes {NUM_FRAMES}\nreset_before_frame {RESET_FRAME}\n")
        f.write(f"texts_fnv1a64 {fnv1a64(texts):016x}\n")
    print(f"outputs in [{outputs.min():.4f}, {outputs.max():.4f}], logits in [{logits.min():.3f}, {logits.max():.3f}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
