import argparse
import re

import numpy as np
import pytest
import scipy.signal as sps
import soundfile as sf

from ostrel2tools.evaluate import report, scoring

from .conftest import speech_like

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


def run_report(material, out, rate_rows=()):
    """The report of a made-up score set: system k scores k steps better than unprocessed on
    CD, FWSegSNR and SRMR, and the same on LLR and STOI."""
    items, responses, work = material
    rows = []
    systems = ["unprocessed", "direct+early reference", "spectral subtraction (blind T60)",
               "spectral subtraction (true T60)"] + [scoring.plugin_system(*s) for s in scoring.PLUGIN_SETTINGS]
    for k, system in enumerate(systems):
        for item in items:
            row = dict(set=item.set, item=item.name, rir=item.rir, room=item.room, t20=item.t20, system=system,
                       CD=3.0 - 0.1 * k, LLR=0.5, FWSegSNR=8.0 + k, **{"FWSegSNR-CB25": 7.0},
                       SRMR=3.0 + k, STOI=0.8)
            if "blind" in system:
                row["t60_used"] = 1.0
            rows.append(row)
    dry = [dict(set="speech", clip="a.wav", stoi=0.99, level_db=-0.3, length_in=10, length_out=10),
           dict(set="music", clip="b.wav", stoi=0.95, level_db=0.2, length_in=10, length_out=10)]
    args = argparse.Namespace(work=work, plugin=None, checkpoint=[])
    report.write_report(str(out), args, "cmd", rows, dry, dict(item="x", lag=0, residual_db=-140.0,
                        length_in=10, length_out=10), items, responses, 60.0, "/bin/true", list(rate_rows))
    return systems, out.read_text()


def test_report_states_the_bar_and_every_system(material, tmp_path):
    systems, text = run_report(material, tmp_path / "quality.md")
    for system in systems:
        assert system in text or system == "direct+early reference"
    assert "SRMR of the direct-plus-early reference itself: 4.00" in text
    # LLR and STOI are equal everywhere: the bars that ask for a real gain on them fail (beating the
    # blind subtraction, speech in the house rooms), the ones that ask for no loss (music in either
    # building) hold; SRMR rises by 4, which is enough; the dry STOI bar fails on music only
    assert text.count("| **no** |") == 3
    assert text.count("| music, ") == 2 and "not wholly" not in text.split("| music, house")[1].split("\n")[0]
    assert "| speech: SRMR at least 0.5 above unprocessed (low end of the interval) | yes | SRMR +4.00 [+4.00, +4.00] |" in text
    assert max(len(line) for line in text.splitlines()) <= 1000
    header = [line for line in text.splitlines() if line.startswith("- Network weights")][0]
    assert "(training.md)" in header and re.search(r"SHA-256 .*`[0-9a-f]{64}`", header)
    assert "lowest STOI 0.950" in text and "lowest STOI 0.990" in text
    assert "Sample rates" not in text


def test_report_shows_the_rate_sweep_and_links_readable_charts(material, tmp_path):
    items = material[0]
    speech = [i for i in items if i.set == "speech"]
    plugin = scoring.plugin_system(*scoring.DEFAULT_SETTINGS)
    fw_gain = {8000: 0.5, 16000: 1.5, 48000: 2.0, 176400: -2.0}
    rate_rows = []
    for rate, gain in fw_gain.items():
        for item in speech:
            for system, fw, stoi in (("unprocessed", 6.0, 0.70), (plugin, 6.0 + gain, 0.75),
                                     (scoring.TARGET_BOUND, 10.0, 0.9)):
                rate_rows.append(dict(set="speech", item=item.name, rir=item.rir, room=item.room, t20=item.t20,
                                      system=system, rate=rate, frame_size=2048, CD=3.0, LLR=0.5,
                                      FWSegSNR=fw, **{"FWSegSNR-CB25": 5.0}, SRMR=3.0, STOI=stoi))
    out = tmp_path / "docs" / "quality.md"
    _, text = run_report(material, out, rate_rows)

    table = text[text.index("## Sample rates"):]
    # the 176.4 kHz row: unprocessed, processed, gain (below the +1 dB it needs) and distance to the 48 kHz
    # gain (not held against it at this rate)
    assert "| 176.4 | 2048 | %d | 6.00 | 4.00 | **-2.00** | -4.00 | +0.00 | +0.000 | +0.00 | +0.050 |" % len(
        speech) in table
    assert "| 8 | 2048 | %d | 6.00 | 6.50 | **+0.50** | -1.50 |" % len(speech) in table
    assert "| 16 | 2048 | %d | 6.00 | 7.50 | +1.50 | -0.50 |" % len(speech) in table
    # the bound is a row of its own per rate, not a system in the tables or the chart
    assert "| 16 | 2048 | +4.00 | 38 % |" in table and "| 176.4 | 2048 | +4.00 | -50 % |" in table
    assert "**%s**" % scoring.TARGET_BOUND not in table
    rate_criterion = [line for line in text.splitlines() if line.startswith("| speech at every sample rate")]
    assert len(rate_criterion) == 1
    assert "| **no** |" in rate_criterion[0] and "lowest gain at 8, 176.4 kHz: -2.00 dB (176.4 kHz)" in rate_criterion[0]

    import matplotlib.image
    links = re.findall(r"!\[[^]]*\]\(([^)]+)\)", text)
    assert sorted(links) == ["images/quality-music.png", "images/quality-rates.png", "images/quality-speech.png"]
    for link in links:
        image = matplotlib.image.imread(str(out.parent / link))
        # wide enough for a page, not so wide that a viewer shrinks its text below reading size
        assert 1000 <= image.shape[1] <= 1400 and image.shape[0] >= 400
        assert image[..., :3].std() > 0.05  # something is drawn

    # a later report without the sweep drops its chart
    run_report(material, out)
    assert not (out.parent / "images" / "quality-rates.png").exists()
    assert (out.parent / "images" / "quality-speech.png").exists()


@pytest.mark.parametrize("gains, met", [
    ({8000: 1.0, 11025: 1.2, 16000: 1.6, 48000: 2.5, 96000: 3.4, 176400: 1.1}, True),
    ({8000: 0.9, 16000: 2.0, 48000: 2.5, 176400: 1.5}, False),    # 8 kHz short of +1 dB
    ({8000: 1.5, 16000: 1.4, 48000: 2.5, 176400: 1.5}, False),    # 16 kHz more than 1 dB below 48 kHz
    ({8000: 1.5, 48000: 2.5, 96000: 3.6, 176400: 1.5}, False),    # 96 kHz more than 1 dB above it
    ({8000: 1.5, 48000: 2.5, 176400: 0.5}, False),                # the 2048-point frame needs +1 dB too
    ({16000: 2.0, 176400: 1.5}, False),                           # nothing at 48 kHz to compare with
])
def test_rate_bar(gains, met):
    table = {rate: {"FWSegSNR": {"gain": gain}} for rate, gain in gains.items()}
    assert report.rate_check(table)[0] is met


def test_rate_sweep_resamples_renders_at_the_rate_and_scores_at_16_khz(material, tmp_path):
    items, _, work = material
    item = next(i for i in items if i.set == "speech" and i.room == "house")
    # stands in for ostrel2-render: passes the file through, so processed must score as unprocessed
    renderer = tmp_path / "copy-render"
    renderer.write_text("#!/usr/bin/python3\nimport shutil, sys\nshutil.copyfile(sys.argv[1], sys.argv[2])\n")
    renderer.chmod(0o755)
    direct = scoring.score_item(item, "direct", item.reverb)  # 44.1 kHz straight to 16 kHz
    plugin = scoring.plugin_system(*scoring.DEFAULT_SETTINGS)
    length = len(sf.read(item.reverb)[0])
    for rate in (8000, 16000, 176400):  # below, at and far above the 16 kHz the scores are taken at
        rows = scoring.run_rate_job((item, rate, str(renderer), None, [], work))
        assert [r["system"] for r in rows] == ["unprocessed", plugin, scoring.TARGET_BOUND]
        audio, file_rate = sf.read(scoring.rate_input(item, rate, work))
        assert file_rate == rate and abs(len(audio) - length * rate / RATE) <= 1
        unprocessed, processed, bound = rows
        assert bound["FWSegSNR"] > unprocessed["FWSegSNR"] + 1.0  # the target takes the tail away
        for key in ("CD", "LLR", "FWSegSNR", "SRMR", "STOI"):
            assert processed[key] == pytest.approx(unprocessed[key], abs=1e-6)
        if rate >= 16000:
            # the round trip through the rate keeps everything the 16 kHz scores look at
            assert unprocessed["FWSegSNR"] == pytest.approx(direct["FWSegSNR"], abs=0.05)
            assert unprocessed["STOI"] == pytest.approx(direct["STOI"], abs=0.002)
            assert unprocessed["CD"] == pytest.approx(direct["CD"], abs=0.05)
        else:
            # 8 kHz loses the band from 4 to 8 kHz that the reference still has (little of this
            # voice's energy, about 0.9 dB of FWSegSNR)
            assert unprocessed["FWSegSNR"] < direct["FWSegSNR"] - 0.5


def test_scores_are_cached_under_their_key_and_reused(material):
    items, _, work = material
    item = items[0]
    job = ("ss-blind", item, scoring.SS_BLIND, None, work, "ss-blind-test", "")
    first = scoring.run_job(job)
    cache = "%s/scores/ss-blind-test/%s__%s.json" % (work, item.set, item.name)
    import json
    with open(cache) as f:
        stored = json.load(f)
    assert stored["FWSegSNR"] == pytest.approx(first["FWSegSNR"])
    stored["FWSegSNR"] = 123.0  # a second run reads the cache instead of scoring again
    with open(cache, "w") as f:
        json.dump(stored, f)
    again = scoring.run_job(job[:2] + ("renamed",) + job[3:])
    assert again["FWSegSNR"] == 123.0 and again["system"] == "renamed"
    assert set(scoring.SCORED_METRICS) <= set(first)


@pytest.mark.parametrize("stated, agreement", [
    ("// SHA-256 of the weights: {digest}", "the same as the file's header states"),
    ("// SHA-256 of the weights: " + "0" * 64, "**not** the checksum the file's header states"),
    ("// Training history: docs/training.md", "the file's header states no checksum"),
])
def test_weights_note_gives_the_checksum_of_the_decoded_weights(tmp_path, stated, agreement):
    import base64
    import hashlib
    values = [np.arange(5, dtype="<f4"), np.array([-1.5, 2.25], dtype="<f4")]
    digest = hashlib.sha256(b"".join(v.tobytes() for v in values)).hexdigest()
    texts = ",\n".join('    "%s"' % base64.b64encode(v.tobytes()).decode() for v in values)
    path = tmp_path / "EmbeddedWeights.cpp"
    path.write_text("// Generated; do not edit by hand.\n// Checkpoint: run-x.pt; output bias raised by 0.31.\n"
                    "// " + "history " * 100 + "\n" + stated.format(digest=digest) + "\n\n"
                    "const char* const kWeightStrings[2] = {\n" + texts + "\n};\n")
    note = report.weights_note(str(path))
    assert "Checkpoint: run-x.pt; output bias raised by 0.31." in note and "history" not in note
    assert "`%s`" % digest in note and agreement in note
