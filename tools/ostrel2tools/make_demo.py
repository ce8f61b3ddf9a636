"""Makes resources/demo/reverberant-speech.wav: dry studio speech convolved with a measured room.

Dry speech (44.1 kHz studio clip) and the room response (a house room with clearly audible reverb,
first microphone channel) are resampled to 48 kHz, the response's silent lead-in is cut so that the
direct sound lands at time zero, and the result is kept for the length of the speech plus the room's
decay, faded out over 50 ms, peak-normalised and written as mono 16-bit PCM at 48 kHz.

Run with Debian's Python from the repository root:
    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.make_demo [--data ../shared/data] [--output ...]
"""

import argparse
import pathlib
import sys

import numpy as np
import soundfile as sf
from scipy import signal

from . import REPO, SHARED_DATA

SAMPLE_RATE = 48000
SPEECH = "speech/smstools_speech-female.flac"
ROOM = "rir-measured/house-impulses__living-bathroom.flac"
TAIL_SECONDS = 0.7
FADE_SECONDS = 0.05
PEAK_DBFS = -3.0


def load_mono_48k(path: pathlib.Path) -> np.ndarray:
    audio, rate = sf.read(str(path), dtype="float64", always_2d=True)
    audio = audio[:, 0]
    if rate != SAMPLE_RATE:
        divisor = np.gcd(rate, SAMPLE_RATE)
        audio = signal.resample_poly(audio, SAMPLE_RATE // divisor, rate // divisor)
    return audio


def make_demo(data: pathlib.Path) -> np.ndarray:
    speech = load_mono_48k(data / SPEECH)
    room = load_mono_48k(data / ROOM)

    # Keep 1 ms before the direct sound so its onset is not cut, and drop the propagation delay so
    # the reverberant file starts with the speech instead of silence.
    direct = int(np.argmax(np.abs(room)))
    room = room[max(0, direct - SAMPLE_RATE // 1000):]

    wet = signal.fftconvolve(speech, room)
    wet = wet[: len(speech) + int(TAIL_SECONDS * SAMPLE_RATE)]

    fade = int(FADE_SECONDS * SAMPLE_RATE)
    wet[-fade:] *= 0.5 * (1.0 + np.cos(np.linspace(0.0, np.pi, fade)))

    wet *= 10.0 ** (PEAK_DBFS / 20.0) / np.max(np.abs(wet))
    return wet


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=pathlib.Path, default=pathlib.Path(SHARED_DATA),
                        help="folder holding speech/ and rir-measured/")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path(REPO) / "resources" / "demo" / "reverberant-speech.wav")
    arguments = parser.parse_args()

    for relative in (SPEECH, ROOM):
        if not (arguments.data / relative).is_file():
            print(f"make_demo: missing {arguments.data / relative}", file=sys.stderr)
            return 1

    wet = make_demo(arguments.data)
    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    sf.write(str(arguments.output), wet, SAMPLE_RATE, subtype="PCM_16")

    peak = 20.0 * np.log10(np.max(np.abs(wet)))
    print(f"wrote {arguments.output}: {len(wet) / SAMPLE_RATE:.2f} s, {SAMPLE_RATE} Hz mono 16-bit, peak {peak:.2f} dBFS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
