"""Targets, their alignment with the network output, rooms and a few training steps.

    /usr/bin/python3 -m pytest tools/ostrel2tools/training/tests/test_training.py
"""

import math
import os

import numpy as np
import pytest
import soundfile as sf
import torch

from ostrel2tools import SHARED_DATA
from ostrel2tools.training import make_dataset, rooms, train
from ostrel2tools.training import plugin_features as pf
from ostrel2tools.training.dereverb_model import DereverbModel

# one thread: a few small products gain nothing from more, and spinning threads on a machine
# busy with builds turn seconds into minutes
torch.set_num_threads(1)


def test_output_frame_t_is_scored_against_target_frame_t_minus_3():
    torch.manual_seed(0)
    y = torch.rand(2, 12, 128) * 0.98 + 0.01
    logit = torch.log(y / (1 - y))
    aligned = torch.zeros_like(logit)
    aligned[:, 3:] = logit[:, :-3]       # output t carries the target of t - 3
    floor = train.target_entropy(y).item()
    bce = train.TrainingLoss(output_weight=0.0, under_weight=1.0)
    unused = torch.zeros_like(y)

    def loss(logits):
        return bce(logits, y, unused, unused)[0].item()

    assert loss(aligned) == pytest.approx(floor, abs=1e-5)
    assert loss(logit) > floor + 0.01
    shifted = torch.zeros_like(logit)
    shifted[:, 2:] = logit[:, :-2]
    assert loss(shifted) > floor + 0.01


def test_mask_path_follows_the_plugin_gain_rule():
    # double-precision formula: y -> SNR -> log-spectral-amplitude gain -> Sensitivity exponent
    y = np.concatenate([np.linspace(1e-4, 1 - 1e-4, 2001), [0.0, 1.0]])
    expected = pf.snr_to_gain(pf.output_to_snr(np.clip(y, 1e-7, 1 - 1e-7))) \
        ** pf.sensitivity_exponent(50.0)
    yt = torch.tensor(y, dtype=torch.float32, requires_grad=True)
    gains = train.MaskPath()(yt)
    assert np.abs(gains.detach().numpy() - expected).max() < 2e-4
    gains.sum().backward()
    assert torch.isfinite(yt.grad).all() and (yt.grad[1:2000] >= 0).all()


def test_cutting_kept_sound_costs_more_than_leaving_reverberation():
    # a dry frame: the reference equals the mixture, the target says "keep" (high SNR)
    frames = 8
    feats = torch.full((1, frames, 128), 0.6)
    early_ln = 14.0 * feats - 14.0
    q = torch.full((1, frames, 128), 0.9)
    loss = train.TrainingLoss(output_weight=1.0, under_weight=3.0)
    logit_q = math.log(0.9 / 0.1)
    below, above = (torch.full((1, frames, 128), logit_q + d) for d in (-1.0, 1.0))
    l_below, t_below = loss(below, q, early_ln, feats)
    l_above, t_above = loss(above, q, early_ln, feats)
    assert t_below["bce"] > 1.5 * t_above["bce"]
    assert t_below["output"] > t_above["output"] > 0.0
    # keeping everything leaves almost nothing to pay on the output term of a dry frame
    keep = torch.full((1, frames, 128), 12.0)
    assert loss(keep, q, early_ln, feats)[1]["output"] < 1e-4


def test_targets_belong_to_the_frame_of_the_features():
    n, hop = 1024, 512
    early = np.zeros(16 * hop, np.float32)
    early[6 * hop:] = np.random.default_rng(2).standard_normal(10 * hop) * 0.1
    rest = (np.random.default_rng(3).standard_normal(early.size) * 1e-5).astype(np.float32)
    feats, targets, closed = make_dataset.features_and_targets(early, rest, n)
    # frame m covers samples (m - 1) * hop .. (m + 1) * hop - 1: frame 6 is the first to hear the onset
    assert feats[5, 1:].max() < 0.05 and feats[6].mean() > 0.3
    snr = pf.output_to_snr(targets.astype(np.float64))
    assert snr[5].max() < -39.0 and snr[7].min() > 45.0
    assert not closed.any()


def test_late_reverberation_lowers_the_target_after_the_source_stops():
    n, hop = 1024, 512
    rng = np.random.default_rng(3)
    early = np.zeros(30 * hop, np.float32)
    early[: 10 * hop] = rng.standard_normal(10 * hop) * 0.1
    decay = np.exp(-np.arange(early.size) / (0.3 * 32000))
    late = (rng.standard_normal(early.size) * 0.02 * decay).astype(np.float32)
    _, targets, _ = make_dataset.features_and_targets(early, late, n)
    snr = pf.output_to_snr(targets.astype(np.float64))
    assert snr[4:9].mean() > 10.0      # source playing, tail 14 dB down
    assert snr[14:20].mean() < -30.0   # source gone, tail only


@pytest.mark.parametrize("sr", [8000, 32000, 48000, 192000])
def test_simulated_rooms_split_at_50_ms_and_follow_the_t60(sr):
    rng = np.random.default_rng(5)
    early, late, info = rooms.random_room(rng, sr, t60=0.8, dry_chance=0.0)
    h = early + late
    direct = int(np.argmax(np.abs(h)))
    last_early = np.flatnonzero(early)[-1]
    # 50 ms after the direct path, faded over 5 ms around that point
    assert abs(last_early - direct - 0.0525 * sr) < 0.002 * sr
    assert not np.any(late[: direct + int(0.045 * sr)])
    # energy decay of the tail between -5 and -25 dB, extrapolated to 60 dB
    edc = np.cumsum((h ** 2)[::-1])[::-1]
    edc_db = 10 * np.log10(edc / edc[0])
    t5, t25 = np.argmax(edc_db < -5), np.argmax(edc_db < -25)
    t60 = 3.0 * (t25 - t5) / sr
    assert 0.5 < t60 < 1.1
    drr = 10 * np.log10(np.sum(early[: direct + int(0.003 * sr)] ** 2)
                        / np.sum(h[direct + int(0.003 * sr):] ** 2))
    assert drr == pytest.approx(info["drr_db"], abs=3.0)


def test_rendered_example_has_matching_features_and_targets(tmp_path):
    sr = 16000
    t = np.arange(3 * sr) / sr
    tone = (0.3 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 3 * t) > 0)).astype(np.float32)
    os.makedirs(tmp_path / "speech_real")
    sf.write(tmp_path / "speech_real" / "a.flac", tone, sr)
    files = make_dataset.list_dry(str(tmp_path), 0.05, "train")
    feats, targets, early_ln, info = make_dataset.render_example(11, files, seconds=2.0)
    assert feats.shape == targets.shape == early_ln.shape and feats.shape[1] == 128
    # the reference is the direct + early part of the same frames: never far above the mixture
    mix_ln = 14.0 * feats.astype(np.float64) - 14.0
    loud = mix_ln > -10.0
    assert np.median((early_ln.astype(np.float64) - mix_ln)[loud]) < 0.5
    assert info["gate_closed_frames"] == 0
    assert np.isfinite(feats.astype(np.float32)).all()
    assert 0.0 <= targets.min() and targets.max() <= 1.0


def test_a_few_training_steps_reduce_the_loss():
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    frames = 4 * 40
    feats = rng.random((frames, 128)).astype(np.float16)
    # target: the feature of the frame three hops older, squashed - learnable from the input
    targets = np.zeros_like(feats)
    targets[3:] = 1.0 / (1.0 + np.exp(-6.0 * (feats[:-3].astype(np.float32) - 0.5)))
    early_ln = (14.0 * feats.astype(np.float32) - 14.0 - 0.5).astype(np.float16)
    offsets = np.array([0, 40, 80, 120, 160])
    sampler = train.CropSampler(feats, targets, early_ln, offsets, 32, rng)
    model = DereverbModel()
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    loss_fn = train.TrainingLoss()
    x, y, r = sampler.batch(4)
    assert x.shape == y.shape == r.shape == (4, 32, 128)
    first = None
    for _ in range(12):
        loss, terms = loss_fn(model(x), y, r, x)
        opt.zero_grad()
        loss.backward()
        opt.step()
        first = loss.item() if first is None else first
    assert loss.item() < first - 0.02
    val = train.evaluate(model, loss_fn, (feats, targets, early_ln, offsets), length=32)
    assert val["floor"] <= val["bce_plain"] and val["snr_error_db"] >= 0.0
    assert val["loss"] == pytest.approx(val["bce"] + val["output"], rel=1e-5)


def test_joined_example_sets_keep_every_crop_inside_one_example(tmp_path):
    # each example's frames carry its own id, so a crop across a boundary shows two ids
    paths, ids = [], 0
    for k, lengths in enumerate([[40, 50], [60, 35, 45]]):
        feats = np.concatenate([np.full((n, 128), ids + i, np.float16) for i, n in enumerate(lengths)])
        ids += len(lengths)
        path = tmp_path / f"set{k}.npz"
        np.savez(path, features=feats, targets=feats, early_ln=feats,
                 offsets=np.cumsum([0] + lengths))
        paths.append(str(path))
    feats, targets, early_ln, offsets = train.load_splits(paths)
    assert offsets.tolist() == [0, 40, 90, 150, 185, 230]
    assert [int(feats[o, 0]) for o in offsets[:-1]] == [0, 1, 2, 3, 4]
    sampler = train.CropSampler(feats, targets, early_ln, offsets, 32, np.random.default_rng(3))
    x, _, r = sampler.batch(500)
    assert torch.equal(x, r)
    assert (x[:, :, 0] == x[:, :1, 0]).all()
    assert set(x[:, 0, 0].int().tolist()) == {0, 1, 2, 3, 4}


def test_music_share_rescales_the_other_kinds():
    shares = make_dataset.kind_shares(0.45)
    assert shares["music_midi"] + shares["music_sustained"] == pytest.approx(0.45)
    assert sum(shares.values()) == pytest.approx(1.0)
    ratio = make_dataset.KIND_SHARE["speech_real"] / make_dataset.KIND_SHARE["speech_tts"]
    assert shares["speech_real"] / shares["speech_tts"] == pytest.approx(ratio)
    assert make_dataset.kind_shares(None) == make_dataset.KIND_SHARE


def test_ringing_and_drum_music_are_drawn_only_when_given_a_share(tmp_path):
    # earlier sets were drawn without them: their seeds must keep drawing the same excerpts
    sr = 16000
    for kind in ("speech_real", "music_ringing", "music_drums"):
        os.makedirs(tmp_path / kind)
        for k in range(3):
            sf.write(tmp_path / kind / f"{k}.flac", np.full(sr, 0.1, np.float32), sr)
    files = make_dataset.list_dry(str(tmp_path), 0.05, "train")
    rng = np.random.default_rng(5)
    assert {make_dataset.pick_excerpt(rng, files, sr, 0.5)[0] for _ in range(40)} == {"speech_real"}
    shares = make_dataset.parse_kind_shares(["music_ringing=3", "speech_real=1"], make_dataset.KIND_SHARE)
    drawn = [make_dataset.pick_excerpt(rng, files, sr, 0.5, shares)[0] for _ in range(400)]
    assert 0.68 < drawn.count("music_ringing") / len(drawn) < 0.82
    assert "music_drums" not in drawn
    with pytest.raises(ValueError):
        make_dataset.parse_kind_shares(["music_bells=1"], make_dataset.KIND_SHARE)


def test_short_live_rooms_and_measured_rooms():
    rng = np.random.default_rng(9)
    infos = [rooms.random_room(rng, 48000, short_share=1.0, dry_chance=0.0)[2] for _ in range(12)]
    assert all(i["short"] and 0.1 <= i["t60"] <= 0.4 and -12.0 <= i["drr_db"] <= 10.0 for i in infos)
    folder = os.path.join(SHARED_DATA, "rir-train")
    if not os.path.isdir(folder):
        pytest.skip("no measured training rooms here")
    # the same room and excerpt seed with the direct sound scaled up: a higher ratio, same tail
    quiet = rooms.measured_room(np.random.default_rng(4), 16000, folder, direct_gain_db=(-6.0, -6.0))
    loud = rooms.measured_room(np.random.default_rng(4), 16000, folder, direct_gain_db=(6.0, 6.0))
    assert quiet[2]["measured"] == loud[2]["measured"]
    assert loud[2]["drr_db"] > quiet[2]["drr_db"] + 6.0
    for early, late, _ in (quiet, loud):
        assert np.any(late) and np.isfinite(early).all()
        assert np.sum(early ** 2) > 0.5   # direct energy is normalised to one


def test_dryness_check_tells_a_dry_clip_from_one_with_a_tail():
    from ostrel2tools.training import collect_corpus
    sr = 16000
    rng = np.random.default_rng(1)
    burst = np.concatenate([rng.standard_normal(sr // 2), np.zeros(sr)]) * 0.1
    decay = np.exp(-np.arange(burst.size) / (0.45 / 6.9 * sr))   # a 450 ms T60
    tail = np.convolve(burst, rng.standard_normal(sr) * decay[:sr] * 0.05)[: burst.size]
    assert collect_corpus.end_decay_ms(burst, sr) < 30.0
    assert collect_corpus.end_decay_ms(burst + tail, sr) > collect_corpus.DRY_DECAY_MS


def test_crops_last_the_same_time_at_every_rate():
    # one example per rate, each no longer than twice its crop; frames carry their rate
    rates = [8000, 11025, 48000, 176400]
    lengths = [train.crop_frames(r, 192) + 5 for r in rates]
    assert [train.crop_frames(r, 192) for r in rates] == [64, 88, 192, 706]
    feats = np.concatenate([np.full((n, 128), r / 2e5, np.float32) for r, n in zip(rates, lengths)])
    offsets = np.cumsum([0] + lengths)
    sampler = train.CropSampler(feats, feats, feats, offsets, 192, np.random.default_rng(1), rates)
    seen = {}
    for _ in range(200):
        x, _, _ = sampler.batch(32)
        rate = int(round(float(x[0, 0, 0]) * 2e5))
        assert (x == x[0, 0, 0]).all()
        seen[rate] = x.shape[:2]
    assert seen == {8000: (96, 64), 11025: (70, 88), 48000: (32, 192), 176400: (9, 706)}
    weighted = train.CropSampler(feats, feats, feats, offsets, 192, np.random.default_rng(1), rates,
                                 train.parse_rate_weights(["48000=0", "8000=3"]))
    drawn = [int(round(float(weighted.batch(4)[0][0, 0, 0]) * 2e5)) for _ in range(600)]
    assert 48000 not in drawn and drawn.count(8000) > 2 * drawn.count(11025)

    model, loss_fn = DereverbModel(), train.TrainingLoss()
    targets = np.full_like(feats, 0.5)
    val = train.evaluate(model, loss_fn, (feats, targets, feats - 1.0, offsets), length=192, rates=rates)
    assert np.isfinite(val["loss"])
    # without the rates, the 192-frame crop skips the two low rates' examples
    assert len(train.CropSampler(feats, feats, feats, offsets, 192, np.random.default_rng(1)).groups[0][1]) == 2


def test_mixed_batches_span_the_rates_with_their_own_crops():
    rates = [8000, 48000, 176400]
    lengths = [train.crop_frames(r, 192) + 5 for r in rates]
    feats = np.concatenate([np.full((n, 128), r / 2e5, np.float32) for r, n in zip(rates, lengths)])
    sampler = train.CropSampler(feats, feats, feats, np.cumsum([0] + lengths), 192, np.random.default_rng(2), rates)
    parts = sampler.mixed_batch(60)
    assert sum(x.shape[0] for x, _, _ in parts) == 60
    shapes = {int(round(float(x[0, 0, 0]) * 2e5)): x.shape[1] for x, _, _ in parts}
    assert shapes == {8000: 64, 48000: 192, 176400: 706}
    assert all((x == x[0, 0, 0]).all() for x, _, _ in parts)


def test_long_examples_join_clips_and_keep_to_the_chosen_rates(tmp_path):
    sr = 16000
    os.makedirs(tmp_path / "speech_real")
    for k in range(3):
        t = np.arange(sr) / sr
        sf.write(tmp_path / "speech_real" / f"{k}.flac", (0.2 * np.sin(2 * np.pi * (200 + 50 * k) * t)).astype(np.float32), sr)
    files = make_dataset.list_dry(str(tmp_path), 0.05, "train")
    rng = np.random.default_rng(4)
    _, _, single = make_dataset.pick_excerpt(rng, files, 8000, 6.0)
    _, _, joined = make_dataset.pick_excerpt(rng, files, 8000, 6.0, join_files=True)
    assert single.size <= 8000 * 2.5
    assert 8000 * 5.2 <= joined.size <= 8000 * 6
    assert make_dataset.rate_shares([8000, 11025]) == {8000: 0.05, 11025: 0.05}
    with pytest.raises(ValueError):
        make_dataset.rate_shares([12345])
    infos = [make_dataset.render_example(s, files, seconds=3.0, rates=[11025])[3] for s in range(3)]
    assert {i["rate"] for i in infos} == {11025}


@pytest.mark.parametrize("cut_loudness", [0.0, 1.0])
def test_cutting_a_loud_direct_sound_costs_more_than_a_quiet_one(cut_loudness):
    # a dry crop (reference = mixture, target "keep") whose first half is 20 dB louder; the
    # same cut of 1 logit in the loud or in the quiet half
    frames = 8 + 8 + 3
    feats = torch.full((1, frames, 128), 0.5)
    feats[:, :8] += math.log(10.0) / 14.0
    early_ln = 14.0 * feats - 14.0
    q = torch.full((1, frames, 128), 0.9)
    keep = torch.full((1, frames, 128), math.log(0.9 / 0.1) + 1.0)
    loud_cut, quiet_cut = keep.clone(), keep.clone()
    loud_cut[:, 3:11] -= 2.0      # output t scores frame t - 3: frames 0..7 are the loud half
    quiet_cut[:, 11:] -= 2.0
    loss = train.TrainingLoss(output_weight=1.0, under_weight=3.0, cut_loudness=cut_loudness)
    base = train.TrainingLoss(output_weight=1.0, under_weight=3.0, cut_loudness=0.0)
    _, t_loud = loss(loud_cut, q, early_ln, feats)
    _, t_quiet = loss(quiet_cut, q, early_ln, feats)
    _, b_loud = base(loud_cut, q, early_ln, feats)
    _, b_quiet = base(quiet_cut, q, early_ln, feats)
    if cut_loudness == 0.0:
        assert t_loud["bce"].item() == pytest.approx(t_quiet["bce"].item(), rel=1e-5)
    else:
        # the BCE of a cut follows the loudness; the output term already did, and more so now
        assert t_loud["bce"] > 1.3 * t_quiet["bce"]
        assert t_loud["output"] / t_quiet["output"] > 1.2 * b_loud["output"] / b_quiet["output"]
        # the extra cost is redistributed, not inflated: a cut of the whole crop costs as before
        whole = keep - 2.0
        assert loss(whole, q, early_ln, feats)[1]["bce"].item() == pytest.approx(
            base(whole, q, early_ln, feats)[1]["bce"].item(), rel=0.25)
    # within one frame a quiet band's cut costs as much as a loud band's: no spectral tilt
    tilted = early_ln.clone()
    tilted[..., :64] += 3.0
    assert torch.allclose(loss.cut_scale(tilted), loss.cut_scale(tilted)[..., :1].expand(-1, -1, 128))
    # leaving reverberation in (an estimate above the target) is never scaled
    over = torch.full((1, frames, 128), math.log(0.9 / 0.1) + 2.0)
    assert loss(over, q, early_ln, feats)[1]["bce"].item() == pytest.approx(
        base(over, q, early_ln, feats)[1]["bce"].item(), rel=1e-6)


def test_studio_rooms_carry_only_music(tmp_path):
    rng = np.random.default_rng(3)
    infos = [rooms.random_room(rng, 48000, short_share=1.0, dry_chance=0.0, short_t60=rooms.STUDIO_T60,
                               short_drr_db=rooms.STUDIO_DRR_DB)[2] for _ in range(12)]
    assert all(0.15 <= i["t60"] <= 0.4 and 0.0 <= i["drr_db"] <= 10.0 for i in infos)
    sr = 16000
    for kind in ("speech_real", "music_held"):
        os.makedirs(tmp_path / kind)
        t = np.arange(4 * sr) / sr
        sf.write(tmp_path / kind / "0.flac", (0.2 * np.sin(2 * np.pi * 330 * t)).astype(np.float32), sr)
    files = make_dataset.list_dry(str(tmp_path), 0.05, "train")
    shares = make_dataset.parse_kind_shares(["music_held=1", "speech_real=1"], make_dataset.KIND_SHARE)
    infos = [make_dataset.render_example(s, files, seconds=2.0, shares=shares, rates=[16000],
                                         studio_share=1.0)[3] for s in range(12)]
    assert {i["kind"] for i in infos} == {"speech_real", "music_held"}
    for i in infos:
        assert i["studio"] == (i["kind"] == "music_held")
        if i["studio"]:
            assert 0.15 <= i["t60"] <= 0.4 and 0.0 <= i["drr_db"] <= 10.0 and not i["dry"]


def test_held_notes_stay_in_range_and_shape_each_note():
    import random
    from ostrel2tools.training import collect_corpus
    ranges = {p: (lo, hi) for family in collect_corpus.HELD_INSTRUMENTS.values() for p, lo, hi in family}
    bends = ramps = 0
    for seed in range(20):
        events = collect_corpus.held_events(random.Random(seed), 60.0)
        program = [d[1] for _, d in events if d[0] & 0xF0 == 0xC0]
        assert len(program) == 1
        lo, hi = ranges[program[0]]
        notes = [d for _, d in events if d[0] & 0xF0 == 0x90]
        assert notes and all(lo <= d[1] <= hi + 12 and 1 <= d[2] <= 127 for d in notes)
        assert all(0 <= b <= 127 for _, d in events for b in d[1:])
        bends += sum(d[0] & 0xF0 == 0xE0 for _, d in events)
        ramps += sum(d[0] & 0xF0 == 0xB0 and d[1] == 11 for _, d in events)
        # every note-on has its note-off after it
        ons = sorted(t for t, d in events if d[0] & 0xF0 == 0x90)
        offs = sorted(t for t, d in events if d[0] & 0xF0 == 0x80)
        assert len(ons) == len(offs) and all(a < b for a, b in zip(ons, offs))
    assert bends > 1000 and ramps > 1000
    data = collect_corpus.midi_bytes(collect_corpus.held_events(random.Random(1), 10.0))
    assert data[:4] == b"MThd" and data[-3:] == b"\xff\x2f\x00"


def test_snapshot_mean(tmp_path):
    torch.manual_seed(0)
    models = [DereverbModel() for _ in range(3)]
    paths = []
    for k, m in enumerate(models):
        paths.append(str(tmp_path / f"snapshot-{k}.pt"))
        torch.save({"model": m.state_dict(), "step": k}, paths[-1])
    out = str(tmp_path / "avg.pt")
    train.average_checkpoints(paths, out)
    from ostrel2tools.training.dereverb_model import load_checkpoint
    avg = load_checkpoint(out)
    for name, value in avg.state_dict().items():
        expected = sum(m.state_dict()[name].double() for m in models) / 3
        assert torch.allclose(value.double(), expected, atol=1e-6)
