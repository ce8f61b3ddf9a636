import numpy as np
import pytest

from ostrel2tools.evaluate import calibrate, intervals, scoring


def test_bootstrap_interval_matches_a_naive_loop_with_the_same_draws():
    d = np.random.default_rng(1).standard_normal(57) + 0.2
    resamples, seed = 500, 11
    rng = np.random.default_rng(seed)
    means = []
    for _ in range(resamples):
        draw = [d[rng.integers(0, len(d))] for _ in range(len(d))]
        means.append(sum(draw) / len(draw))
    means.sort()
    mean, low, high = intervals.bootstrap_interval(d, resamples=resamples, seed=seed)
    assert mean == pytest.approx(d.mean())
    assert low == pytest.approx(np.quantile(means, 0.025), abs=1e-12)
    assert high == pytest.approx(np.quantile(means, 0.975), abs=1e-12)


@pytest.mark.parametrize("n, mu, sigma", [(400, 0.3, 1.0), (100, -2.0, 0.5), (1000, 0.0, 3.0)])
def test_bootstrap_interval_of_a_normal_sample_is_the_textbook_one(n, mu, sigma):
    d = np.random.default_rng(n).normal(mu, sigma, n)
    mean, low, high = intervals.bootstrap_interval(d)
    half = 1.96 * d.std(ddof=1) / np.sqrt(n)
    assert low == pytest.approx(mean - half, abs=0.1 * half)
    assert high == pytest.approx(mean + half, abs=0.1 * half)


def rows_of(systems, n_items=40, seed=0):
    """Score rows of every system on the same speech and music items in two buildings;
    systems: {name: {measure: offset added to a common per-item score (+ small noise)}}."""
    rng = np.random.default_rng(seed)
    rows = []
    for set_name in ("speech", "music"):
        for k in range(n_items):
            room = "house" if k % 2 else "warehouse"
            base = dict(CD=3.0, LLR=0.5, FWSegSNR=8.0, SRMR=3.0, STOI=0.7)
            base = {key: value + rng.normal(0.0, 1.0) for key, value in base.items()}  # items differ a lot
            for system, offsets in systems.items():
                row = dict(set=set_name, item="%s-%d" % (set_name, k), rir="r%d" % k, room=room, system=system)
                for key, value in base.items():
                    row[key] = value + offsets.get(key, 0.0) + rng.normal(0.0, 0.01)
                rows.append(row)
    return rows


def test_rounding_sized_differences_are_no_change():
    rows = rows_of({"a": {}, "b": {}})
    for r in rows:
        if r["system"] == "a":
            r["STOI"] = [x for x in rows if x["system"] == "b" and x["item"] == r["item"]][0]["STOI"] + 1e-6
    c = intervals.compare(rows, "a", "b", "STOI", "speech")
    assert c["low"] > 0.0 and not c["better"] and not c["worse"]


def test_paired_differences_pair_by_item_and_skip_the_unpaired():
    rows = rows_of({"a": {"FWSegSNR": 1.0}, "b": {}})
    rows = [r for r in rows if not (r["system"] == "b" and r["item"] == "speech-3")]
    d = intervals.paired_differences(rows, "a", "b", "FWSegSNR", "speech")
    assert len(d) == 39 and np.all(np.abs(d - 1.0) < 0.1)  # the item spread cancels in the pairs
    assert len(intervals.paired_differences(rows, "a", "b", "FWSegSNR", "music", "house")) == 20


@pytest.mark.parametrize("offsets, met", [
    # candidate better than unprocessed and the subtraction everywhere: every criterion met
    ({"CD": -0.5, "LLR": -0.05, "FWSegSNR": 2.0, "SRMR": 1.0, "STOI": 0.05}, [True] * 5),
    # worse on LLR (a real loss): music fails in both buildings, speech loses to the subtraction and
    # to unprocessed in the house rooms; SRMR +0.4 is short of 0.5
    ({"CD": -0.5, "LLR": 0.05, "FWSegSNR": 2.0, "SRMR": 0.4, "STOI": 0.05}, [False] * 5),
    # exactly unprocessed: music no worse holds, and so does beating this (poor) subtraction;
    # no SRMR gain, no gain in the house rooms
    ({}, [True, True, True, False, False]),
])
def test_criteria_read_the_intervals(offsets, met):
    rows = rows_of({"cand": offsets, scoring.UNPROCESSED: {}, scoring.SS_BLIND: {"FWSegSNR": -0.5, "CD": 0.1,
                                                                                  "LLR": 0.01, "STOI": -0.01}})
    checks = intervals.criteria(rows, "cand", scoring.UNPROCESSED, scoring.SS_BLIND)
    assert [ok for _, ok, _ in checks] == met


def test_pairings_cover_every_pair_once_and_the_quick_subset_spreads_the_clips():
    for rooms, clips in ((32, 14), (32, 9), (5, 5)):
        every = scoring.pairings(rooms, clips)
        assert sorted((r, c) for r, c, _ in every) == [(r, c) for r in range(rooms) for c in range(clips)]
        assert all(c == r % clips for r, c, slot in every if slot == 0)
        quick = scoring.pairings(rooms, clips, scoring.QUICK_CLIPS_PER_RIR)
        assert len(quick) == 2 * rooms and set(quick) <= set(every)
        uses = np.bincount([c for _, c, _ in quick], minlength=clips)
        assert uses.max() - uses.min() <= 2  # every clip about equally often
    assert scoring.pairings(3, 4, 1) == [(0, 0, 0), (1, 1, 0), (2, 2, 0)]


def test_room_halves_alternate_within_each_building():
    responses = [dict(name=n, room=b) for n, b in (("h1", "house"), ("h2", "house"), ("h3", "house"),
                                                     ("w2", "warehouse"), ("w1", "warehouse"))]
    assert calibrate.room_halves(responses) == {"h1": "A", "h2": "B", "h3": "A", "w1": "A", "w2": "B"}


def test_shift_curve_is_linear_between_the_knots_and_zero_at_band_0():
    shifts = calibrate.curve([0.2, -0.4, 0.0, 0.6, 0.6], knots=(1, 35, 70, 100, 127))
    assert shifts.shape == (128,) and shifts[0] == 0.0
    assert shifts[1] == pytest.approx(0.2) and shifts[35] == pytest.approx(-0.4)
    assert shifts[18] == pytest.approx(0.2 + (-0.6) * 17 / 34)
    assert shifts[85] == pytest.approx(0.3) and shifts[127] == pytest.approx(0.6)


def test_coordinate_search_finds_the_best_knots_of_a_known_objective():
    target = np.array([0.3, -0.45, 0.15, 0.0, -0.3])  # reachable with steps of 0.3 and 0.15
    calls = []

    def objective(values):
        calls.append(values.copy())
        return -float(np.sum((values - target) ** 2))

    values, best, trials = calibrate.coordinate_search(objective, num_values=5, steps=(0.3, 0.15))
    np.testing.assert_allclose(values, target, atol=1e-12)
    assert best == pytest.approx(0.0) and len(calls) == len(trials) <= 1 + 2 * 6 * 2
    # one shift for every band is a move of its own: found even where no single knot helps
    shared = np.full(5, -0.3)
    values, _, _ = calibrate.coordinate_search(lambda v: -float(np.ptp(v) * 10 + np.sum((v - shared) ** 2)),
                                               num_values=5, steps=(0.3,))
    np.testing.assert_allclose(values, shared, atol=1e-12)


def test_search_objective_is_the_worst_group_with_losses_weighed_double():
    base = {scoring.UNPROCESSED: {}, "plain": {}}
    gain = rows_of(dict(base, cand={"FWSegSNR": 0.5}), seed=3)
    loss = rows_of(dict(base, cand={"FWSegSNR": -0.5}), seed=3)
    speech = (("speech", None),)
    up = calibrate.standardised_gain(gain, "cand", "plain", groups=speech)
    down = calibrate.standardised_gain(loss, "cand", "plain", groups=speech)
    assert up > 0 and down == pytest.approx(-calibrate.LOSS_WEIGHT * up, rel=0.05)
    assert calibrate.standardised_gain(gain, "cand", "plain") > 0
    # a large gain in the speech does not pay for a small loss in the music of the house rooms
    for r in gain:
        if r["system"] == "cand":
            r["FWSegSNR"] += 2.0 if r["set"] == "speech" else -0.6 if r["room"] == "house" else 0.0
    assert calibrate.standardised_gain(gain, "cand", "plain") < 0


@pytest.mark.parametrize("music_house, kept", [
    ({"LLR": -0.05}, True),                     # the open criterion gains, nothing lost
    ({"LLR": -0.05, "FWSegSNR": -0.5}, False),  # gains on one measure of it, loses on another
    ({}, False),                                # the speech gain alone does not open anything
])
def test_held_out_verdict_needs_a_gain_and_no_loss_on_the_open_criterion(music_house, kept):
    rows = rows_of({scoring.UNPROCESSED: {}, scoring.SS_BLIND: {"FWSegSNR": -3.0, "CD": 1.0, "LLR": 0.2,
                                                                "STOI": -0.1},
                    "plain": {"CD": -0.5, "LLR": -0.1, "FWSegSNR": 2.0, "SRMR": 1.0, "STOI": 0.05}})
    # the plain checkpoint: music in the house rooms worse than unprocessed on LLR (open criterion)
    for r in rows:
        if r["system"] == "plain" and r["set"] == "music" and r["room"] == "house":
            r["LLR"] += 0.2
    calibrated = []
    for r in rows:
        if r["system"] == "plain":
            c = dict(r, system="calibrated")
            c["FWSegSNR"] += 0.5 if r["set"] == "speech" else 0.0
            if r["set"] == "music" and r["room"] == "house":
                for key, offset in music_house.items():
                    c[key] += offset
            calibrated.append(c)
    verdict = calibrate.held_out_verdict(rows + calibrated, "calibrated", "plain")
    assert [ok for _, ok, _ in verdict[1]] == [False, True, True, True, True]
    assert verdict[0] is kept


def test_calibrated_checkpoint_adds_the_shifts_to_the_logits(tmp_path):
    torch = pytest.importorskip("torch")
    from ostrel2tools.training.dereverb_model import DereverbModel
    torch.manual_seed(0)
    source = tmp_path / "plain.pt"
    torch.save(DereverbModel().state_dict(), str(source))
    shifts = np.linspace(-0.5, 0.5, 128)
    calibrate.write_checkpoint(str(source), shifts, str(tmp_path / "calibrated.pt"))
    features = np.random.default_rng(0).uniform(0.0, 1.0, (20, 128)).astype(np.float32)
    plain = scoring.checkpoint_logits(str(source), features)
    shifted = scoring.checkpoint_logits(str(tmp_path / "calibrated.pt"), features)
    np.testing.assert_allclose(shifted - plain, np.broadcast_to(shifts, plain.shape), atol=1e-5)
