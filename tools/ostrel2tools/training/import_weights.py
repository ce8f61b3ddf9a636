"""Reads the plug-in's 424 base64 weight texts back into a DereverbModel.

    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.import_weights \
        resources/EmbeddedWeights.cpp --output model.pt

Accepts the generated C++ file (string literals of kWeightStrings) or a text file with one text
per line. The decoding mirrors the plug-in: standard base64 alphabet, stops at the first other
character, little-endian float32. Counts are checked against the fixed layout table.
"""

import argparse
import base64
import re
import sys

import numpy as np
import torch

from .dereverb_model import DereverbModel
from .export_weights import NUM_TEXTS, check_counts, layer_tensors

_ALPHABET = re.compile(rb"[A-Za-z0-9+/]*")


def decode_text(text):
    """Values of one text, decoded the way the plug-in decodes it."""
    data = text.encode("ascii") if isinstance(text, str) else bytes(text)
    body = _ALPHABET.match(data).group(0)
    usable = len(body) - len(body) % 4
    raw = base64.b64decode(body[:usable] + b"=" * 0) if usable else b""
    tail = body[usable:]
    if tail:  # 2 or 3 trailing characters carry 1 or 2 more bytes
        raw += base64.b64decode(tail + b"=" * (4 - len(tail)))
    whole = len(raw) - len(raw) % 4
    return np.frombuffer(raw[:whole], dtype="<f4").astype(np.float32)


def read_texts(path):
    with open(path, "r", encoding="ascii") as f:
        content = f.read()
    if path.endswith((".cpp", ".h", ".cc")):
        start = content.index("kWeightStrings")
        body = content[content.index("{", start) + 1:content.rindex("}")]
        # Literals first, so a "//" inside base64 is never taken for a comment.
        texts, current = [], None
        for match in re.finditer(r'"([^"]*)"|//[^\n]*|,', body):
            if match.group(0) == ",":
                if current is not None:
                    texts.append(current)
                current = None
            elif match.group(1) is not None:
                current = (current or "") + match.group(1)
        if current is not None:
            texts.append(current)
        return texts
    return [line.strip() for line in content.splitlines() if line.strip()]


def arrays_into_model(arrays, model=None):
    """Copies 424 arrays (text order) into a DereverbModel (a new one unless given)."""
    check_counts(arrays)
    model = DereverbModel() if model is None else model
    slots = layer_tensors(model)
    with torch.no_grad():
        for index, (_, weight, bias) in enumerate(slots):
            weight.copy_(torch.from_numpy(np.asarray(arrays[2 * index], dtype=np.float32).reshape(weight.shape)))
            bias.copy_(torch.from_numpy(np.asarray(arrays[2 * index + 1], dtype=np.float32).reshape(bias.shape)))
    return model


def texts_into_model(texts, model=None):
    if len(texts) != NUM_TEXTS:
        raise ValueError(f"expected {NUM_TEXTS} texts, got {len(texts)}")
    return arrays_into_model([decode_text(t) for t in texts], model)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", help="EmbeddedWeights.cpp or a file with one text per line")
    parser.add_argument("--output", required=True, help="where to save the model's state_dict")
    args = parser.parse_args(argv)
    model = texts_into_model(read_texts(args.source))
    torch.save(model.state_dict(), args.output)
    print(f"import_weights: loaded {NUM_TEXTS} texts into {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
