"""Training throughput: frames per second of full training steps (forward, loss, backward,
optimiser) on random features, for the model and loss train.py uses.

  OMP_WAIT_POLICY=PASSIVE PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.bench_step \
      --threads 5 --batch 32 --crop 192

Prints one JSON line: threads, batch, crop, steps timed, seconds, frames per second.
"""

import argparse
import json
import time

import numpy as np
import torch

from . import train
from .dereverb_model import DereverbModel


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--crop", type=int, default=192)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--warmup", type=int, default=3)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    frames = args.batch * args.crop * 4
    feats = rng.random((frames, 128)).astype(np.float16)
    targets = rng.random((frames, 128)).astype(np.float16)
    early_ln = (np.log(rng.random((frames, 128)) + 1e-3) - 5.0).astype(np.float16)
    offsets = np.arange(0, frames + 1, args.crop * 2, dtype=np.int64)
    sampler = train.CropSampler(feats, targets, early_ln, offsets, args.crop, rng)
    model = DereverbModel()
    opt = torch.optim.AdamW(model.parameters(), lr=1e-4)
    loss_fn = train.TrainingLoss()
    for i in range(args.warmup + args.steps):
        if i == args.warmup:
            start = time.perf_counter()
        x, y, r = sampler.batch(args.batch)
        loss, _ = loss_fn(model(x), y, r, x)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()
    seconds = time.perf_counter() - start
    print(json.dumps({"threads": args.threads, "batch": args.batch, "crop": args.crop,
                      "steps": args.steps, "seconds": round(seconds, 3),
                      "frames_per_second": round(args.steps * args.batch * args.crop / seconds)}))


if __name__ == "__main__":
    main()
