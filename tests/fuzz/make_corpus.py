#!/usr/bin/python3
"""Writes the fuzz targets' seed corpus (tests/fuzz/corpus/{state,weights}).

State seeds are saved-state blobs in the plug-in's binary XML layout (magic "VC2!", 32-bit
little-endian text length, single-line XML, zero byte): valid ones, near misses and broken ones, so
that fuzzing starts from every branch of the restore. Weight seeds are base64 texts of float32
values. Run from anywhere: /usr/bin/python3 tests/fuzz/make_corpus.py
"""

import base64
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
DECL = '<?xml version="1.0" encoding="UTF-8"?>'


def blob(text, length=None, magic=b"VC2!", tail=b"\0"):
    data = text.encode("utf-8")
    return magic + struct.pack("<i", len(data) if length is None else length) + data + tail


def state(sensitivity="50.0", reduction="40.0", bypass="0.0", tag="Ostrel2", version="2.0.1", extra=""):
    version_attribute = f' current_version="{version}"' if version is not None else ""
    return (f'{DECL} <{tag}{version_attribute}>'
            f'<PARAM id="sensitivity" value="{sensitivity}"/>'
            f'<PARAM id="max_reduction" value="{reduction}"/>'
            f'<PARAM id="bypass" value="{bypass}"/>{extra}</{tag}>')


def state_seeds():
    default = state()
    return {
        "default": blob(default),
        "values": blob(state("17.0", "12.5", "1.0")),
        "other-version": blob(state(version="1.9.0")),
        "no-version": blob(state(version=None)),
        "lower-case-tag": blob(state(tag="ostrel2")),
        "other-plugin": blob(state(tag="SomethingElse", version="7.7")),
        "out-of-range": blob(state("1000", "-5", "3")),
        "non-finite": blob(state("nan", "inf", "-inf")),
        "huge": blob(state("1e39", "-1e39", "1e30")),
        "text-values": blob(state("loud", "", "yes")),
        "missing-params": blob(f'{DECL} <Ostrel2 current_version="2.0.1"/>'),
        "unknown-param": blob(state(extra='<PARAM id="gain" value="3"/><PARAM value="1"/>')),
        "duplicate-param": blob(state(extra='<PARAM id="sensitivity" value="99"/>')),
        "nested": blob(state(extra="<A><B><C x='&amp;&lt;&#65;&#x42;'/></B></A><!-- c --><![CDATA[x]]>")),
        "long-length": blob(default, length=len(default) + 1000),
        "short-length": blob(default, length=40),
        "zero-length": blob(default, length=0),
        "negative-length": blob(default, length=-1),
        "bad-magic": blob(default, magic=b"VC1!"),
        "eight-bytes": b"VC2!\x01\0\0\0",
        "empty": b"",
        "not-xml": blob("this is not xml at all"),
        "unterminated": blob(default[:-12]),
        "with-wrapper-data": blob(default) + b"JUCEPrivateData" + bytes(range(64)),
        "utf8-version": blob(state(version="2.0.1-\u00e9\u4e2d\U0001F3B5")),
    }


def floats(*values):
    return struct.pack(f"<{len(values)}f", *values)


def weight_seeds():
    return {
        "one": base64.b64encode(floats(1.0)),
        "several": base64.b64encode(floats(0.5, -2.0, 3.25e-3, 1e30, -0.0)),
        "padded": base64.b64encode(floats(1.0, 2.0) + b"\x01"),
        "unpadded": base64.b64encode(floats(1.0) + b"\x01\x02").rstrip(b"="),
        "special": base64.b64encode(floats(float("inf"), float("-inf"), float("nan"), 1e-45)),
        "stops-at-space": base64.b64encode(floats(4.0)) + b" " + base64.b64encode(floats(5.0)),
        "url-alphabet": base64.urlsafe_b64encode(floats(-1.5, 7.0e-8, 1234.5)),
        "empty": b"",
        "garbage": bytes(range(256)),
    }


# Inputs that once broke the restore are kept by hand next to the generated seeds (not rewritten here):
#   state/invalid-utf8-header: text that is not UTF-8, on which JUCE's XML parser read past its end;
#   state/processing-instruction-hang: "<?...?>" followed by text inside an element, on which it
#   looped forever;
#   state/hex-reference-at-end: text whose length field ends it inside "&#x", on which it read past
#   its end again;
#   state/long-exponent: a value with a ten-digit exponent, on which its number parser overflowed an
#   int (UndefinedBehaviorSanitizer);
#   state/entity-name-markup: "&<A>&#x;", whose entity "name" the parser re-read as markup and then
#   read past the end of;
#   state/overlong-utf8-name: an element name with an overlong UTF-8 'm', which JUCE's string pool
#   took for an earlier "Pm", so saving the restored state was not stable.


def write(folder, seeds):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write(HERE / "corpus" / "state", state_seeds())
    write(HERE / "corpus" / "weights", weight_seeds())
