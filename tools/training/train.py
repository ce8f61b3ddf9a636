#!/usr/bin/python3
"""Trains DereverbModel on the precomputed examples of make_dataset.py.

The network output at frame t is paired with the target of frame t - 3 (the plug-in
applies the mask of frame t to the frame three hops older); the first three frames of
every crop have no target. Loss: binary cross-entropy between sigmoid(logits) and the
soft target y. The learning rate follows a cosine over the time budget (--minutes), so a
run ends on time on any machine; the best checkpoint by validation loss is kept.

Run through run_training.sh (threads, tcmalloc, OpenMP policy), or directly:
  /usr/bin/python3 tools/training/train.py --data /work/data-cache/dataset-mix /work/data-cache/dataset \
      --checkpoints /work/data-cache/checkpoints --minutes 60 --threads 5
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dereverb_model import DereverbModel  # noqa: E402
from plugin_features import MASK_DELAY  # noqa: E402


def load_split(path):
    d = np.load(path)
    return d["features"], d["targets"], d["offsets"]


def load_splits(paths):
    """Several splits joined into one, offsets shifted to index the joined frames."""
    parts = [load_split(p) for p in paths]
    offsets, base = [np.zeros(1, np.int64)], 0
    for _, _, o in parts:
        offsets.append(o[1:] + base)
        base += int(o[-1])
    return (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]),
            np.concatenate(offsets))


class CropSampler:
    """Random crops of `length` frames from whole examples (shorter ones are skipped)."""

    def __init__(self, features, targets, offsets, length, rng):
        self.features, self.targets = features, targets
        starts, ends = offsets[:-1], offsets[1:]
        keep = (ends - starts) >= length
        self.starts, self.ends = starts[keep], ends[keep]
        self.length, self.rng = length, rng

    def batch(self, size):
        idx = self.rng.integers(0, self.starts.size, size)
        off = self.starts[idx] + (self.rng.random(size) * (self.ends[idx] - self.starts[idx]
                                                            - self.length + 1)).astype(np.int64)
        rows = off[:, None] + np.arange(self.length)[None, :]
        x = torch.from_numpy(self.features[rows].astype(np.float32))
        y = torch.from_numpy(self.targets[rows].astype(np.float32))
        return x, y


def delayed_loss(logits, targets):
    """BCE of output frame t against target frame t - MASK_DELAY."""
    return F.binary_cross_entropy_with_logits(logits[:, MASK_DELAY:], targets[:, :-MASK_DELAY])


def target_entropy(targets):
    y = targets[:, :-MASK_DELAY].clamp(1e-7, 1 - 1e-7)
    return -(y * torch.log(y) + (1 - y) * torch.log(1 - y)).mean()


def evaluate(model, features, targets, offsets, length=256, max_crops=400):
    """Mean loss over fixed crops (one per example, from its start), plus the
    target entropy (the floor the loss can reach) and the SNR error in dB."""
    model.eval()
    losses, floors, snr_err = [], [], []
    with torch.no_grad():
        xs, ys = [], []
        for k in range(min(len(offsets) - 1, max_crops)):
            s, e = offsets[k], offsets[k + 1]
            if e - s < length:
                continue
            xs.append(features[s:s + length])
            ys.append(targets[s:s + length])
        for i in range(0, len(xs), 16):
            x = torch.from_numpy(np.stack(xs[i:i + 16]).astype(np.float32))
            y = torch.from_numpy(np.stack(ys[i:i + 16]).astype(np.float32))
            logits = model(x)
            losses.append(delayed_loss(logits, y).item() * x.shape[0])
            floors.append(target_entropy(y).item() * x.shape[0])
            p = torch.sigmoid(logits[:, MASK_DELAY:]).clamp(1e-6, 1 - 1e-6).double()
            q = y[:, :-MASK_DELAY].clamp(1e-6, 1 - 1e-6).double()
            nd = torch.distributions.Normal(0.0, 1.0)
            snr_err.append((22.0 * (nd.icdf(p) - nd.icdf(q))).abs().mean().item() * x.shape[0])
    model.train()
    n = max(len(xs), 1)
    return sum(losses) / n, sum(floors) / n, sum(snr_err) / n


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--data", nargs="+", default=["/work/data-cache/dataset"],
                    help="one or more example sets; training uses all, validation the first")
    ap.add_argument("--checkpoints", default="/work/data-cache/checkpoints")
    ap.add_argument("--minutes", type=float, default=60.0, help="training time budget")
    ap.add_argument("--max-steps", type=int, default=0, help="stop after this many steps (0: none)")
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--crop", type=int, default=192)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--eval-every", type=float, default=5.0, help="minutes between validations")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--init", help="checkpoint to start from")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.checkpoints, exist_ok=True)

    tf, tt, to = load_splits([os.path.join(d, "train.npz") for d in args.data])
    vf, vt, vo = load_split(os.path.join(args.data[0], "val.npz"))
    print(f"train frames {tf.shape[0]}, examples {len(to) - 1}; val frames {vf.shape[0]}, "
          f"examples {len(vo) - 1}", flush=True)
    sampler = CropSampler(tf, tt, to, args.crop, rng)

    model = DereverbModel()
    if args.init:
        model.load_state_dict(torch.load(args.init)["model"])
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    budget = args.minutes * 60.0
    start = time.time()
    last_eval = start
    best = float("inf")
    step, frames_seen, running = 0, 0, None
    history = []

    def save(name, val):
        torch.save({"model": model.state_dict(), "step": step, "val_loss": val,
                    "frames_seen": frames_seen, "args": vars(args),
                    "seconds": time.time() - start}, os.path.join(args.checkpoints, name))

    while True:
        elapsed = time.time() - start
        done = elapsed >= budget or (args.max_steps and step >= args.max_steps)
        if done or time.time() - last_eval >= args.eval_every * 60.0:
            val, floor, snr_err = evaluate(model, vf, vt, vo)
            history.append({"step": step, "minutes": elapsed / 60, "train": running, "val": val})
            mark = ""
            if val < best:
                best = val
                save("best.pt", val)
                mark = " (best)"
            save("last.pt", val)
            print(f"[val] step {step} {elapsed / 60:.1f} min: loss {val:.5f} (floor {floor:.5f}, "
                  f"excess {val - floor:.5f}), mean |SNR error| {snr_err:.2f} dB{mark}", flush=True)
            last_eval = time.time()
            if done:
                break
        frac = min(elapsed / budget, 1.0)
        warm = min(1.0, (step + 1) / 200.0)
        lr = args.lr * warm * (0.02 + 0.98 * 0.5 * (1.0 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        x, y = sampler.batch(args.batch)
        loss = delayed_loss(model(x), y)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        frames_seen += x.shape[0] * x.shape[1]
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        if step % 50 == 0:
            print(f"step {step} {elapsed / 60:.1f} min lr {lr:.2e} loss {running:.5f} "
                  f"{frames_seen / max(elapsed, 1e-9):.0f} frames/s", flush=True)

    summary = {"steps": step, "frames_seen": frames_seen, "best_val_loss": best,
               "minutes": (time.time() - start) / 60, "history": history}
    with open(os.path.join(args.checkpoints, "summary.json"), "w") as fh:
        json.dump(summary, fh, indent=1)
    print(json.dumps({k: v for k, v in summary.items() if k != "history"}), flush=True)


if __name__ == "__main__":
    main()
