"""Trains DereverbModel on the precomputed examples of make_dataset.py.

The network output at frame t is paired with frame t - 3 (the plug-in applies the mask of
frame t to the frame three hops older); the first three frames of every crop have none.
The loss (TrainingLoss) has two terms:
  - binary cross-entropy between sigmoid(logits) and the soft SNR target y, which keeps the
    output a calibrated SNR estimate (so every Sensitivity setting means what it says);
  - a loss on what is heard: the output through the plug-in's own mask path at default
    settings (y -> SNR -> the log-spectral-amplitude gain table with linear interpolation ->
    the Sensitivity exponent) scales the band magnitudes of the reverberant frame, and the
    result is compared with the direct + early band magnitudes, both compressed (power 0.3)
    and normalised by the crop's level.
Both are asymmetric: an estimate that cuts sound the target keeps weighs more than one that
leaves reverberation in (--under-weight), because a lost note is heard far more than a
little reverberation left in. The extra cost of a cut grows with the loudness of the direct
sound where it happens (--cut-loudness), so that cutting a loud held note costs more than
cutting a quiet one.
Crops last the same time at every sample rate (--crop frames at 48 kHz; fewer frames at the long
hops of low rates, more at 176.4 kHz), so that every rate's examples are trained on.
The learning rate follows a cosine over the time budget (--minutes), so a run ends on time
on any machine; the best checkpoint by validation loss is kept, and with --snapshot-every
snapshots whose mean (--average) smooths the end of a run.

Run through tools/run-training.sh (threads, tcmalloc, OpenMP policy), or directly:
  PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.train --data /work/data-cache/dataset-v2 \
      --checkpoints /work/data-cache/checkpoints --minutes 60 --threads 5
"""

import argparse
import json
import math
import os
import platform
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import plugin_features as pf
from .dereverb_model import DereverbModel, load_checkpoint
from .plugin_features import MASK_DELAY

COMPRESSION = 0.3
DEFAULT_SENSITIVITY = 50.0


SPLIT_KEYS = ("features", "targets", "early_ln", "offsets")


def load_split(path):
    """(features, targets, early_ln, offsets) of an example set's .npz. The arrays are unpacked
    once into .npy files beside it and mapped from there, so runs side by side share one copy
    in memory."""
    folder = path[:-len(".npz")] + "-arrays"
    if not all(os.path.exists(os.path.join(folder, k + ".npy")) for k in SPLIT_KEYS):
        os.makedirs(folder, exist_ok=True)
        with np.load(path) as d:
            for k in SPLIT_KEYS:
                tmp = os.path.join(folder, f"{k}.{os.getpid()}.npy")
                np.save(tmp, d[k])
                os.replace(tmp, os.path.join(folder, k + ".npy"))
    return tuple(np.load(os.path.join(folder, k + ".npy"), mmap_mode="r") for k in SPLIT_KEYS)


class JoinedFrames:
    """Frame arrays of several example sets read as one, without copying them: a joined copy
    of two mapped sets would hold them all in memory once per run. Indexing takes a frame
    index, (frame, column), or an array of frame indices whose rows each lie within one set,
    as every crop lies within one example."""

    def __init__(self, parts):
        self.parts = parts
        self.starts = np.cumsum([0] + [p.shape[0] for p in parts])
        self.shape = (int(self.starts[-1]),) + tuple(parts[0].shape[1:])
        self.dtype = parts[0].dtype

    def _part(self, frame):
        return int(np.searchsorted(self.starts, frame, side="right")) - 1

    def __getitem__(self, index):
        if isinstance(index, tuple):
            return self[index[0]][index[1:]]
        if np.isscalar(index):
            k = self._part(int(index))
            return self.parts[k][int(index) - self.starts[k]]
        rows = np.asarray(index)
        part = np.searchsorted(self.starts, rows[..., 0], side="right") - 1
        out = np.empty(rows.shape + self.shape[1:], self.dtype)
        for k in np.unique(part):
            sel = part == k
            out[sel] = self.parts[k][rows[sel] - self.starts[k]]
        return out


def load_splits(paths):
    """Several splits read as one (JoinedFrames), offsets shifted to index the joined frames."""
    parts = [load_split(p) for p in paths]
    if len(parts) == 1:
        return parts[0]
    offsets, base = [np.zeros(1, np.int64)], 0
    for part in parts:
        offsets.append(part[3][1:] + base)
        base += int(part[3][-1])
    return tuple(JoinedFrames([p[i] for p in parts]) for i in range(3)) + (np.concatenate(offsets),)


# Crops cover the same stretch of time at every rate: `--crop` frames at this hop (48 kHz),
# more at shorter hops and fewer at longer ones. With one frame count for all rates, every
# 8 and 11.025 kHz example (64 and 46 ms hops) was shorter than a crop and never trained on.
def hop_seconds(rate):
    return pf.frame_size_for_rate(float(rate)) / 2 / float(rate)


REFERENCE_HOP_S = hop_seconds(48000)


def crop_frames(rate, length):
    """Frames of a crop at `rate` as long in time as `length` frames at 48 kHz."""
    return max(MASK_DELAY + 16, int(round(length * REFERENCE_HOP_S / hop_seconds(rate))))


def example_rates(paths):
    """The sample rate of every example of the sets (their .json beside the .npz), joined
    in the order load_splits joins them."""
    rates = []
    for path in paths:
        with open(path[:-len(".npz")] + ".json") as fh:
            rates += [int(e["rate"]) for e in json.load(fh)["examples"]]
    return np.array(rates, dtype=np.int64)


def parse_rate_weights(items):
    """{rate: weight} from "RATE=WEIGHT" strings."""
    out = {}
    for item in items or []:
        rate, _, weight = item.partition("=")
        out[int(rate)] = float(weight)
    return out


class CropSampler:
    """Random crops from whole examples, a batch's crops all of one length. Without rates
    every crop has `length` frames; with them, each example's crop lasts as long as
    `length` frames at 48 kHz (crop_frames), the batch holds about as many frames as
    `size` crops of `length`, and a batch's examples share one crop length. Examples
    shorter than their crop are skipped. A rate's examples are drawn `rate_weights[rate]`
    times as often (default 1)."""

    def __init__(self, features, targets, early_ln, offsets, length, rng, rates=None, rate_weights=None):
        self.arrays = (features, targets, early_ln)
        starts, ends = np.asarray(offsets[:-1]), np.asarray(offsets[1:])
        if rates is None:
            crops = np.full(starts.size, length)
            weights = np.ones(starts.size)
        else:
            crops = np.array([crop_frames(r, length) for r in rates])
            weights = np.array([(rate_weights or {}).get(int(r), 1.0) for r in rates])
        keep = ((ends - starts) >= crops) & (weights > 0)
        self.groups, mass = [], []
        for crop in np.unique(crops[keep]):
            sel = keep & (crops == crop)
            mass.append(weights[sel].sum())
            self.groups.append((int(crop), starts[sel], ends[sel], weights[sel] / mass[-1]))
        self.group_p = np.array(mass) / sum(mass)
        self.length, self.rng = length, rng

    def _crops(self, group, count):
        """`count` random crops of one group as (features, targets, early_ln) tensors."""
        crop, starts, ends, p = self.groups[group]
        idx = self.rng.choice(starts.size, count, p=p)
        off = starts[idx] + (self.rng.random(count) * (ends[idx] - starts[idx] - crop + 1)).astype(np.int64)
        rows = off[:, None] + np.arange(crop)[None, :]
        return tuple(torch.from_numpy(a[rows].astype(np.float32)) for a in self.arrays)

    def mixed_batch(self, size):
        """`size` crops drawn from every rate at once, as a list of (features, targets,
        early_ln) triples, one per crop length among them."""
        drawn = self.rng.choice(len(self.groups), size=size, p=self.group_p)
        return [self._crops(g, int((drawn == g).sum())) for g in np.unique(drawn)]

    def batch(self, size):
        """(features, targets, early_ln) float32 tensors [crops, frames, 128]."""
        group = self.rng.choice(len(self.groups), p=self.group_p)
        return self._crops(group, max(1, int(round(size * self.length / self.groups[group][0]))))


class MaskPath(torch.nn.Module):
    """The plug-in's band gains from network outputs, differentiable: y -> SNR (dB) via the
    inverse normal CDF -> the gain table (4096 points over -60..40 dB, linear interpolation,
    clamped; 0 at or below -60 dB) -> the Sensitivity exponent."""

    def __init__(self, sensitivity=DEFAULT_SENSITIVITY):
        super().__init__()
        lo, hi, size = -60.0, 40.0, 4096
        grid = lo + np.arange(size) * (hi - lo) / (size - 1)
        table = pf.snr_to_gain(np.maximum(grid, lo + 1e-9))
        self.register_buffer("table", torch.tensor(np.append(table, table[-1]), dtype=torch.float32))
        self.lo, self.scale, self.size = lo, (size - 1) / (hi - lo), size
        self.exponent = float(pf.sensitivity_exponent(sensitivity))

    def forward(self, y):
        y = y.clamp(1e-7, 1.0 - 1e-7)
        snr = pf.SNR_OFFSET_DB + pf.SNR_SCALE_DB * math.sqrt(2.0) * torch.erfinv(2.0 * y - 1.0)
        pos = ((snr - self.lo) * self.scale).clamp(0.0, self.size - 1.0)
        i0 = pos.detach().floor().long().clamp(max=self.size - 2)
        frac = pos - i0
        gain = self.table[i0] * (1.0 - frac) + self.table[i0 + 1] * frac
        gain = torch.where(snr <= self.lo, torch.zeros_like(gain), gain)
        return gain.clamp_min(1e-8) ** self.exponent


class TrainingLoss(torch.nn.Module):
    """(total, {"bce": .., "output": ..}) for logits [batch, frames, 128] and the crop's
    targets and direct + early references (ln of band magnitudes) of the same frames.
    With cut_loudness > 0 the extra cost of a cut (under_weight - 1) is scaled, per frame,
    by the loudness of the direct + early sound in that frame (its band-mean compressed
    magnitude over the mean of that over the crop, capped at LOUDNESS_CAP, to the power
    cut_loudness): the mean cost of a cut over a crop stays about the same, but cutting a
    loud held note costs more than cutting a quiet one. Every band of a frame shares the
    factor: a factor per band made cuts of a frame's quiet bands cheap and tilted the
    spectrum of what is kept."""

    LOUDNESS_CAP = 4.0

    def __init__(self, output_weight=1.0, under_weight=2.0, cut_loudness=0.0):
        super().__init__()
        self.mask_path = MaskPath()
        self.output_weight, self.under_weight = output_weight, under_weight
        self.cut_loudness = cut_loudness

    def cut_scale(self, early_ln):
        """[batch, frames, 128] factor on the extra cost of a cut (1 without cut_loudness)."""
        if self.cut_loudness <= 0.0:
            return torch.ones_like(early_ln)
        frame = torch.exp(COMPRESSION * early_ln[..., 1:]).mean(dim=2, keepdim=True)
        level = frame.mean(dim=1, keepdim=True).clamp_min(1e-6)
        scale = (frame / level).clamp(max=self.LOUDNESS_CAP) ** self.cut_loudness
        return scale.expand_as(early_ln)

    def forward(self, logits, targets, early_ln, features):
        logits = logits[:, MASK_DELAY:]
        q = targets[:, :-MASK_DELAY]
        y = torch.sigmoid(logits)
        under = (y < q).float().detach()
        scale = self.cut_scale(early_ln[:, :-MASK_DELAY])
        weight = 1.0 + (self.under_weight - 1.0) * under * q * scale
        bce = (F.binary_cross_entropy_with_logits(logits, q, reduction="none") * weight).mean()
        terms = {"bce": bce}
        total = bce
        if self.output_weight > 0.0:
            # band 0 holds only the DC bin, which the plug-in always removes
            mix_c = torch.exp(COMPRESSION * (14.0 * features[:, :-MASK_DELAY, 1:] - 14.0))
            ref_c = torch.exp(COMPRESSION * early_ln[:, :-MASK_DELAY, 1:])
            out_c = self.mask_path(y[..., 1:]) ** COMPRESSION * mix_c
            level = mix_c.mean(dim=(1, 2), keepdim=True).clamp_min(1e-6)
            err = (out_c - ref_c) / level
            w = torch.where(err < 0.0, 1.0 + (self.under_weight - 1.0) * scale[..., 1:],
                            torch.ones_like(err))
            out = (w * err * err).mean()
            terms["output"] = out
            total = total + self.output_weight * out
        return total, terms


def average_checkpoints(paths, out_path):
    """Writes the mean of several checkpoints' parameters (train.py's snapshots) to out_path."""
    states = [torch.load(p, map_location="cpu")["model"] for p in paths]
    mean = {k: sum(s[k].double() for s in states).div(len(states)).to(states[0][k].dtype)
            for k in states[0]}
    torch.save({"model": mean, "averaged": [os.path.basename(p) for p in paths],
                "step": max(int(torch.load(p, map_location="cpu").get("step", 0)) for p in paths)},
               out_path)
    return mean


def target_entropy(targets):
    y = targets[:, :-MASK_DELAY].clamp(1e-7, 1 - 1e-7)
    return -(y * torch.log(y) + (1 - y) * torch.log(1 - y)).mean()


def evaluate(model, loss_fn, data, length=256, max_crops=400, rates=None):
    """Validation on fixed crops (one per example, from its start, as long in time as
    `length` frames at 48 kHz when the rates are given): the plain BCE (the calibration of
    the SNR estimate), the target entropy (the floor the BCE can reach), the mean |SNR
    error| in dB, the training loss's two terms and its total; every crop counts once."""
    features, targets, early_ln, offsets = data
    model.eval()
    sums, n = {}, 0
    by_crop = {}
    for k in range(min(len(offsets) - 1, max_crops)):
        crop = length if rates is None else crop_frames(rates[k], length)
        if offsets[k + 1] - offsets[k] >= crop:
            by_crop.setdefault(crop, []).append(int(offsets[k]))
    with torch.no_grad():
        for crop, starts in sorted(by_crop.items()):
            chunk = max(1, 16 * length // crop)
            for i in range(0, len(starts), chunk):
                x, y, r = (torch.from_numpy(np.stack([a[s:s + crop] for s in starts[i:i + chunk]])
                                            .astype(np.float32)) for a in (features, targets, early_ln))
                logits = model(x)
                total, terms = loss_fn(logits, y, r, x)
                p = torch.sigmoid(logits[:, MASK_DELAY:]).clamp(1e-6, 1 - 1e-6).double()
                q = y[:, :-MASK_DELAY].clamp(1e-6, 1 - 1e-6).double()
                nd = torch.distributions.Normal(0.0, 1.0)
                values = {"bce_plain": F.binary_cross_entropy_with_logits(logits[:, MASK_DELAY:],
                                                                          y[:, :-MASK_DELAY]).item(),
                          "floor": target_entropy(y).item(),
                          "snr_error_db": (22.0 * (nd.icdf(p) - nd.icdf(q))).abs().mean().item(),
                          "loss": total.item(), **{k: v.item() for k, v in terms.items()}}
                for k, v in values.items():
                    sums[k] = sums.get(k, 0.0) + v * x.shape[0]
                n += x.shape[0]
    model.train()
    return {k: v / max(n, 1) for k, v in sums.items()}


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
    ap.add_argument("--output-weight", type=float, default=1.0,
                    help="weight of the loss on the masked output beside the BCE (0: BCE only)")
    ap.add_argument("--rate-weight", nargs="*", metavar="RATE=WEIGHT",
                    help="draw this rate's examples WEIGHT times as often (default 1 for every rate)")
    ap.add_argument("--mixed-rates", action="store_true",
                    help="draw each step's crops from every rate (one pass per crop length) instead "
                         "of one crop length per step")
    ap.add_argument("--under-weight", type=float, default=2.0,
                    help="how much more an estimate that cuts kept sound costs than one that "
                         "leaves reverberation in (1: symmetric)")
    ap.add_argument("--cut-loudness", type=float, default=1.0,
                    help="scale the extra cost of a cut by the direct sound's loudness to this power "
                         "(0: every cut costs the same)")
    ap.add_argument("--snapshot-every", type=float, default=0.0,
                    help="minutes between snapshots snapshot-NNNNNN.pt (0: none), for a mean of the late ones")
    ap.add_argument("--average", nargs="+", metavar="CHECKPOINT",
                    help="instead of training, write the mean of these checkpoints to --average-out")
    ap.add_argument("--average-out", help="where --average writes the mean")
    args = ap.parse_args()
    if args.average:
        if not args.average_out:
            ap.error("--average needs --average-out")
        average_checkpoints(args.average, args.average_out)
        print(f"mean of {len(args.average)} checkpoints written to {args.average_out}", flush=True)
        return

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.checkpoints, exist_ok=True)

    train_paths = [os.path.join(d, "train.npz") for d in args.data]
    tf, tt, tr, to = load_splits(train_paths)
    val_path = os.path.join(args.data[0], "val.npz")
    val_data = load_split(val_path)
    val_rates = example_rates([val_path])
    print(f"train frames {tf.shape[0]}, examples {len(to) - 1}; val frames {val_data[0].shape[0]}, "
          f"examples {len(val_data[3]) - 1}", flush=True)
    sampler = CropSampler(tf, tt, tr, to, args.crop, rng, example_rates(train_paths),
                          parse_rate_weights(args.rate_weight))
    loss_fn = TrainingLoss(args.output_weight, args.under_weight, args.cut_loudness)

    model = load_checkpoint(args.init).train() if args.init else DereverbModel()
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    budget = args.minutes * 60.0
    start = time.time()
    last_eval = last_snapshot = start
    best, best_val = float("inf"), None
    step, frames_seen, running = 0, 0, None
    history = []

    def save(name, val):
        torch.save({"model": model.state_dict(), "step": step, "val_loss": val,
                    "frames_seen": frames_seen, "args": vars(args),
                    "seconds": time.time() - start}, os.path.join(args.checkpoints, name))

    while True:
        elapsed = time.time() - start
        done = elapsed >= budget or (args.max_steps and step >= args.max_steps)
        if done or step == 0 or time.time() - last_eval >= args.eval_every * 60.0:
            v = evaluate(model, loss_fn, val_data, rates=val_rates)
            history.append({"step": step, "minutes": elapsed / 60, "frames": frames_seen,
                            "train": running, "val": v})
            mark = ""
            if v["loss"] < best:
                best = v["loss"]
                best_val = v
                save("best.pt", v)
                mark = " (best)"
            save("last.pt", v)
            print(f"[val] step {step} {elapsed / 60:.1f} min: loss {v['loss']:.5f} "
                  f"(weighted BCE {v['bce']:.5f}, output {v.get('output', 0.0):.5f}); plain BCE "
                  f"{v['bce_plain']:.5f} (excess {v['bce_plain'] - v['floor']:.5f}), "
                  f"mean |SNR error| {v['snr_error_db']:.2f} dB{mark}", flush=True)
            last_eval = time.time()
            if done:
                break
        if args.snapshot_every > 0 and time.time() - last_snapshot >= args.snapshot_every * 60.0:
            save(f"snapshot-{step:06d}.pt", None)
            last_snapshot = time.time()
        frac = min(elapsed / budget, 1.0)
        warm = min(1.0, (step + 1) / 200.0)
        lr = args.lr * warm * (0.02 + 0.98 * 0.5 * (1.0 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        # Mixed: every step's gradient spans the rates, each crop length its own pass, each
        # crop weighing the same; otherwise a step takes one crop length.
        parts = sampler.mixed_batch(args.batch) if args.mixed_rates else [sampler.batch(args.batch)]
        crops = sum(x.shape[0] for x, _, _ in parts)
        opt.zero_grad(set_to_none=True)
        step_loss = 0.0
        for x, y, r in parts:
            loss, _ = loss_fn(model(x), y, r, x)
            (loss * (x.shape[0] / crops)).backward()
            step_loss += loss.item() * x.shape[0] / crops
            frames_seen += x.shape[0] * x.shape[1]
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        running = step_loss if running is None else 0.98 * running + 0.02 * step_loss
        if step % 50 == 0:
            print(f"step {step} {elapsed / 60:.1f} min lr {lr:.2e} loss {running:.5f} "
                  f"{frames_seen / max(elapsed, 1e-9):.0f} frames/s", flush=True)

    summary = {"steps": step, "frames_seen": frames_seen, "best_val_loss": best,
               "best_val": best_val, "minutes": (time.time() - start) / 60,
               "machine": f"{os.cpu_count()} cores ({args.threads} training threads), "
                          f"{platform.processor() or platform.machine()}",
               "args": vars(args), "history": history}
    with open(os.path.join(args.checkpoints, "summary.json"), "w") as fh:
        json.dump(summary, fh, indent=1)
    print(json.dumps({k: v for k, v in summary.items() if k != "history"}), flush=True)


if __name__ == "__main__":
    main()
