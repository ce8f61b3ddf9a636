"""Tests of the PyTorch twin, its weight exporter and importer.

    /usr/bin/python3 -m pytest tools/ostrel2tools/training/tests/test_twin.py
"""

import base64
import hashlib
import os

import numpy as np
import pytest
import torch

from ostrel2tools.training import export_weights, import_weights
from ostrel2tools.training.dereverb_model import DereverbModel, RECEPTIVE_FIELD


@pytest.fixture(scope="module")
def model():
    torch.manual_seed(3)
    return DereverbModel().eval()


@pytest.fixture(scope="module")
def texts(model):
    return export_weights.model_texts(model)


def test_layout_table_totals():
    counts = export_weights.expected_counts()
    assert len(counts) == 424
    assert sum(counts) == 1_594_920
    assert sum(counts[:16]) == 111_912
    assert sum(counts[16:50]) == 123_584
    assert counts[12] == 73_728 and counts[14] == 24_576 and counts[15] == 128


def test_text_sizes_match_the_weight_set(texts):
    sizes = {}
    for text in texts:
        key = (len(text), len(text) - len(text.rstrip("=")))
        sizes[key] = sizes.get(key, 0) + 1
    assert sizes == {(88, 2): 2, (128, 0): 1, (172, 1): 194, (256, 0): 1, (344, 2): 1, (684, 1): 1,
                     (1024, 0): 13, (4096, 0): 1, (8192, 0): 2, (16384, 0): 97, (32768, 0): 97,
                     (131072, 0): 1, (262144, 0): 12, (393216, 0): 1}
    assert sum(len(t) for t in texts) == 8_506_508
    assert len(set(texts)) == 424


def test_export_import_round_trip_is_exact(model, texts):
    restored = import_weights.texts_into_model(texts)
    for (name, a), (_, b) in zip(model.state_dict().items(), restored.state_dict().items()):
        assert torch.equal(a, b), name
    assert export_weights.model_texts(restored) == texts


def _header(path):
    return open(path).read().split("#include")[0].splitlines()


def _digest_line(header):
    return next(line for line in header if line.startswith("// SHA-256 of the weights: ")).split(": ")[1]


def test_generated_cpp_round_trip(model, texts, tmp_path):
    path = str(tmp_path / "EmbeddedWeights.cpp")
    export_weights.write_cpp(texts, path, "Checkpoint: ckpt.pt; no output bias shift.")
    assert "// Checkpoint: ckpt.pt; no output bias shift." in _header(path)
    assert import_weights.read_texts(path) == texts


def test_cli_header_names_checkpoint_shift_checksum_and_log(model, tmp_path):
    checkpoint = str(tmp_path / "run-avg.pt")
    torch.save(model.state_dict(), checkpoint)
    path = str(tmp_path / "out.cpp")
    assert export_weights.main(["--checkpoint", checkpoint, "--logit-shift", "0.25", "--output", path]) == 0
    header = _header(path)
    assert "// Checkpoint: run-avg.pt; output bias raised by 0.25 after training." in header
    assert "// Training history, data and licences: docs/training.md" in header
    assert len(header) <= 8 and all(len(line) <= 200 for line in header)
    # The checksum is of the shifted values the file holds, hashed here straight from the model.
    shifted = export_weights.model_arrays(model)
    out_bias = 2 * [name for name, _, _, _ in export_weights.expected_layout()].index("out_dense") + 1
    shifted[out_bias] = shifted[out_bias] + np.float32(0.25)
    expected = hashlib.sha256(b"".join(a.astype("<f4").tobytes() for a in shifted)).hexdigest()
    assert _digest_line(header) == expected
    assert export_weights.main(["--seed", "5", "--output", path]) == 0
    assert "torch.manual_seed(5)" in _header(path)[3] and "no output bias shift" in _header(path)[3]


def test_shipped_weights_match_their_checksum_and_keep_comments_short():
    path = os.path.join(export_weights.REPO, "resources", "EmbeddedWeights.cpp")
    texts = import_weights.read_texts(path)
    raw = b"".join(import_weights.decode_text(t).astype("<f4").tobytes() for t in texts)
    assert len(raw) == 4 * export_weights.NUM_VALUES
    assert _digest_line(_header(path)) == hashlib.sha256(raw).hexdigest()
    with open(path) as f:
        assert all(len(line.rstrip("\n")) <= 200 for line in f if line.lstrip().startswith("//"))


def test_checkpoint_export_matches_model(model, texts, tmp_path):
    checkpoint = str(tmp_path / "ckpt.pt")
    torch.save({"model_state_dict": model.state_dict(), "step": 3}, checkpoint)
    path = str(tmp_path / "out.cpp")
    assert export_weights.main(["--checkpoint", checkpoint, "--output", path]) == 0
    assert import_weights.read_texts(path) == texts


def test_count_mismatch_is_refused_and_nothing_written(model, tmp_path):
    arrays = export_weights.model_arrays(model)
    for broken in (arrays[:-1], arrays[:12] + [arrays[12][:-1]] + arrays[13:],
                   arrays[:14] + [arrays[16], arrays[17]] + arrays[16:]):
        with pytest.raises(ValueError):
            export_weights.encode_arrays(broken)
    # A model whose shape differs from the fixed layout is refused by the CLI without writing.
    path = str(tmp_path / "out.cpp")
    original = export_weights.DereverbModel

    class WrongModel(DereverbModel):
        def __init__(self):
            super().__init__()
            self.out_dense = torch.nn.Linear(192, 127)

    export_weights.DereverbModel = WrongModel
    try:
        assert export_weights.main(["--seed", "1", "--output", path]) != 0
    finally:
        export_weights.DereverbModel = original
    wrong = WrongModel()
    with pytest.raises(ValueError):
        export_weights.model_texts(wrong)
    assert not os.path.exists(path)


def test_decoder_matches_plugin_rules():
    one = base64.b64encode(np.float32(1.0).tobytes()).decode()
    assert one == "AACAPw=="
    assert import_weights.decode_text("AACAPw==AACAPw==").tolist() == [1.0]
    assert import_weights.decode_text("AACAPwAA").tolist() == [1.0]
    assert import_weights.decode_text("A" * 64 + "\n" + "AACAPw==").size == 12
    assert import_weights.decode_text("").size == 0


def test_kernel3_text_layout_is_torch_weight_order(model, texts):
    values = import_weights.decode_text(texts[2])  # conv2 taps, [out 16, in 16, tap 3]
    w = model.conv2.weight.detach().numpy()
    assert values[(5 * 16 + 7) * 3 + 2] == w[5, 7, 2]
    branch3 = import_weights.decode_text(texts[16 + 4 * 3 + 2])  # block 0, branch 3 time conv taps
    wt = model.blocks[0].time_conv.weight.detach().numpy()[96:128]
    assert np.array_equal(branch3, wt.ravel())


def test_encoder_padding_matches_streaming_layout(model):
    # Band j of conv1 reads bands j-1, j, j+1 with zeros outside; conv2 position j reads
    # 2j, 2j+1, 2j+2 with one zero past the last band: probe with a single non-zero band.
    with torch.no_grad():
        for band in (0, 1, 126, 127):
            x = torch.zeros(1, 1, 128)
            x[0, 0, band] = 1.0
            base = model.conv1(torch.nn.functional.pad(torch.zeros(1, 1, 128), (1, 1)))
            y = model.conv1(torch.nn.functional.pad(x, (1, 1)))
            changed = set(torch.nonzero((y - base).abs().sum(1)[0]).flatten().tolist())
            assert changed == {j for j in (band - 1, band, band + 1) if 0 <= j < 128}
            x16 = x.expand(1, 16, 128)
            base2 = model.conv2(torch.nn.functional.pad(torch.zeros(1, 16, 128), (0, 1)))
            y2 = model.conv2(torch.nn.functional.pad(x16, (0, 1)))
            changed2 = set(torch.nonzero((y2 - base2).abs().sum(1)[0]).flatten().tolist())
            assert changed2 == {j for j in range(64) if band in (2 * j, 2 * j + 1, 2 * j + 2)}


def test_causal_reach_and_shapes(model):
    torch.manual_seed(4)
    x = torch.rand(2, 130, 128) * 1.2
    with torch.no_grad():
        y = model(x)
        assert y.shape == (2, 130, 128)
        x2 = x.clone()
        x2[:, 129 - RECEPTIVE_FIELD - 1] += 0.5
        assert torch.equal(model(x2)[:, 129], y[:, 129])
        x3 = x.clone()
        x3[:, 129 - RECEPTIVE_FIELD] += 0.5
        assert not torch.equal(model(x3)[:, 129], y[:, 129])
        x4 = x.clone()
        x4[:, 100] += 0.5
        assert torch.equal(model(x4)[:, :100], y[:, :100])


def test_untrained_outputs_are_not_saturated(model):
    torch.manual_seed(5)
    with torch.no_grad():
        p = torch.sigmoid(model(torch.rand(1, 200, 128) * 1.2))
    assert 0.01 < p.min() and p.max() < 0.99
    assert torch.all(model.out_dense.bias == 0)
