import argparse

import numpy as np
import pytest
import scipy.signal as sps
import soundfile as sf

import report
import scoring
from conftest import speech_like

RATE = scoring.RENDER_FS


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    """A miniature copy of the shared data layout: one clip per set, two rooms."""
    root = tmp_path_factory.mktemp("data")
    for name in ("speech", "music", "rir-measured"):
        (root / name).mkdir()
    clip = speech_like(seconds=1.5, fs=16000)
    sf.write(str(root / "speech" / "a.flac"), clip, 16000)
    sf.write(str(root / "music" / "b.flac"), speech_like(seconds=1.5, fs=RATE, seed=2), RATE)
    rng = np.random.default_rng(0)
    for name, direct, t60 in (("house-x", 300, 0.4), ("tim-warehouse__y", 1200, 2.0)):
        n = int(2.5 * t60 * RATE)
        h = np.zeros((n, 2))
        t = np.arange(n - direct) / RATE
        tail = 0.05 * rng.standard_normal(n - direct) * np.exp(-6.9 * t / t60)
        tail[:int(0.06 * RATE)] = 0.0  # nothing in the early window: the reference is the bare direct path
        h[direct:, 0] = tail
        h[direct, 0] = 0.8
        h[:, 1] = rng.standard_normal(n) * 0.01  # channel 1 must be ignored
        sf.write(str(root / "rir-measured" / (name + ".flac")), h, RATE, subtype="PCM_24")
    return str(root)


@pytest.fixture(scope="module")
def material(data_dir, tmp_path_factory):
    work = str(tmp_path_factory.mktemp("work"))
    items, responses = scoring.build_material(data_dir, work, clips_per_rir=1)
    return items, responses, work


def test_material_covers_every_room_in_each_set(material):
    items, responses, _ = material
    assert len(items) == 4
    assert {(i.set, i.room) for i in items} == {(s, r) for s in ("speech", "music") for r in ("house", "warehouse")}
    assert [r["t20"] for r in responses] == pytest.approx([0.4, 2.0], rel=0.1)


def test_reference_and_reverberant_line_up_with_the_dry_clip(material, data_dir):
    items, _, _ = material
    for item in items:
        dry = scoring.load_mono(item.clip)
        ref = sf.read(item.reference)[0]
        rev = sf.read(item.reverb)[0]
        assert len(ref) == len(rev) == len(dry)
        # the early part here is the bare direct impulse plus silence: a scaled copy
        scale = np.dot(ref, dry) / np.dot(dry, dry)
        assert np.max(np.abs(ref - scale * dry)) < 1e-4 * np.max(np.abs(ref))
        corr = sps.correlate(rev, dry, mode="full")
        assert int(np.argmax(corr)) - (len(dry) - 1) == 0
        # the same scale for reference and reverberant signal, at the target level
        assert 20 * np.log10(np.sqrt(np.mean(rev ** 2))) == pytest.approx(scoring.TARGET_RMS_DB, abs=0.01)
        # before the first reflection arrives the two are the same samples
        head = int(0.055 * RATE)
        assert np.max(np.abs(rev[:head] - ref[:head])) < 1e-6 * np.max(np.abs(ref))


def test_report_states_the_bar_and_every_system(material, tmp_path):
    items, responses, work = material
    rows = []
    systems = ["unprocessed", "direct+early reference", "spectral subtraction (blind T60)",
               "spectral subtraction (true T60)"] + [scoring.plugin_system(*s) for s in scoring.PLUGIN_SETTINGS]
    for k, system in enumerate(systems):
        for item in items:
            row = dict(set=item.set, item=item.name, room=item.room, t20=item.t20, system=system,
                       CD=3.0 - 0.1 * k, LLR=0.5, FWSegSNR=8.0 + k, **{"FWSegSNR-CB25": 7.0},
                       SRMR=3.0 + k, STOI=0.8)
            if "blind" in system:
                row["t60_used"] = 1.0
            rows.append(row)
    dry = [dict(set="speech", clip="a.wav", stoi=0.99, level_db=-0.3, length_in=10, length_out=10),
           dict(set="music", clip="b.wav", stoi=0.95, level_db=0.2, length_in=10, length_out=10)]
    args = argparse.Namespace(work=work, plugin=None, checkpoint=[])
    out = tmp_path / "quality.md"
    report.write_report(str(out), args, "cmd", rows, dry, dict(item="x", lag=0, residual_db=-140.0,
                          length_in=10, length_out=10), items, responses, 60.0, "/bin/true")
    text = out.read_text()
    for system in systems:
        assert system in text or system == "direct+early reference"
    assert "SRMR of the direct-plus-early reference itself: 4.00" in text
    # LLR is equal everywhere, so "improves every metric" fails; the dry STOI bar fails on music
    assert text.count("| **no** |") == 3
    assert "lowest 0.950" in text
