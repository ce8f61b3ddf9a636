"""Builds the dry training corpus from Debian packages on a fresh machine.

Installs the packages it needs (as root, through apt-get), then writes mono
FLAC files into <out>/<kind>/ and a manifest.json with the hours per kind:

  speech_real   recorded telephony prompt sets (asterisk-core-sounds-*-g722,
                CC-BY-SA-3.0, wideband 16 kHz recordings of five speakers)
  speech_tts    text-to-speech voices (espeak-ng variants, flite, festival)
  music_midi    MIDI files shipped in Debian packages rendered by fluidsynth
                with the General MIDI soundfont, its reverb and chorus off
  speech_dry    further dry recorded speech, each clip checked for dryness (its level
                must fall 20 dB within DRY_DECAY_MS after it ends): festvox-ru (one
                Russian speaker, 16 kHz, BSD-like licence) and klettres-data (letters
                and syllables in many languages, 44.1 kHz, GPL-2+)
  music_sustained  held notes, chords and legato lines of winds, strings, organ and
                voices, written as MIDI here and rendered dry by fluidsynth with the
                MuseScore General soundfont (MIT): sustained tones are not reverberation
  music_ringing  struck and plucked notes left to ring out (tuned percussion, bells,
                piano, harp, guitars, timpani, hand drums and toms), written as MIDI here and
                rendered dry by fluidsynth with the MuseScore General soundfont (MIT): an
                instrument's own decay is not reverberation either
  music_held    solo held notes of winds, brass, bowed strings, organ and voice in each
                instrument's own register: long notes with vibrato (pitch-bend and
                modulation-wheel curves), crescendo and diminuendo (expression ramps),
                swells and legato phrases that cross registers, written as MIDI here and
                rendered dry by fluidsynth with the MuseScore General soundfont or FluidR3
                (both MIT). Debian holds no dry recordings of such instruments (its sample
                packages are soundfonts, drum kits and loops), so soundfonts stand in.
  music_drums   fast figures on drums of definite pitch (timpani, taiko, melodic tom,
                steel drums, toms, congas, bongos), each stroke ringing under the next,
                written and rendered the same way: a drum's pitched ring between strokes
                is the drum's own sound
  shared        the small dry clips of the project's shared data folder

Nothing is written into the repository. Usage:
  PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.collect_corpus --out /work/data-cache/dry
"""

import argparse
import glob
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np
import soundfile as sf

from .. import SHARED_DATA

PACKAGES = [
    "asterisk-core-sounds-en-g722", "asterisk-core-sounds-fr-g722",
    "asterisk-core-sounds-es-g722", "asterisk-core-sounds-it-g722",
    "asterisk-core-sounds-ru-g722",
    "espeak-ng", "flite", "festival", "festvox-us-slt-hts", "festvox-kallpc16k",
    "fluidsynth", "fluid-soundfont-gm", "openttd-openmsx", "planetblupi-music-midi",
    "ffmpeg", "sox", "festvox-ru", "klettres-data", "musescore-general-soundfont-lossless",
]

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SUSTAIN_SOUNDFONT = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2"
DRY_SPEECH_GLOBS = {"ru": "/usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav/*.wav",
                    "klettres": "/usr/share/klettres/*/*/*.ogg"}
DRY_DECAY_MS = 150.0
MIDI_GLOBS = ["/usr/share/games/openttd/baseset/openmsx/*.mid",
              "/usr/share/planetblupi/music/*.mid"]
TEXT_SOURCES = ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                "/usr/share/common-licenses/MPL-2.0", "/usr/share/common-licenses/GFDL-1.3",
                "/usr/share/common-licenses/Artistic"]
ESPEAK_VOICES = ["en", "en-us", "en-gb-scotland", "en-gb-x-rp", "de", "fr", "es", "it", "nl", "pl"]
ESPEAK_VARIANTS = ["m1", "m3", "m5", "f1", "f2", "f4", "klatt", "Annie", "Andy", "Michael"]
FLITE_VOICES = ["slt", "rms", "awb", "kal16"]
FESTIVAL_VOICES = ["voice_cmu_us_slt_arctic_hts", "voice_kal_diphone"]


def ensure_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if not missing:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], check=False, env=env)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                   check=True, env=env)


def read_any(path, rate=None):
    """Decodes any file ffmpeg knows into mono float32 at its own (or the given) rate."""
    args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"]
    if path.endswith(".g722"):
        args += ["-f", "g722"]
    args += ["-i", path, "-ac", "1"]
    if rate:
        args += ["-ar", str(rate)]
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        subprocess.run(args + ["-y", tmp.name], check=True)
        data, sr = sf.read(tmp.name, dtype="float32")
    return data, sr


def trim(x, thresh=1e-4):
    idx = np.flatnonzero(np.abs(x) > thresh)
    if idx.size == 0:
        return x[:0]
    return x[max(idx[0] - 160, 0): idx[-1] + 160]


def end_decay_ms(x, sr, frame_ms=5.0):
    """Time in ms for a clip's level to fall 20 dB after its last loud frame (within 20 dB of
    its peak): about 60 ms for a dry recording, several hundred where a room or an effect
    carries a tail."""
    hop = max(1, int(sr * frame_ms / 1000.0))
    m = x.size // hop
    if m < 4:
        return float("inf")
    level = 10.0 * np.log10(np.mean(x[:m * hop].reshape(m, hop).astype(np.float64) ** 2, axis=1) + 1e-20)
    loud = np.flatnonzero(level > level.max() - 20.0)
    last = int(loud[-1])
    below = np.flatnonzero(level[last:] < level[last] - 20.0)
    if below.size == 0:
        return float("inf")
    return float(below[0] * frame_ms)


def speech_real_job(args):
    """Concatenates short recordings (trimmed, with pauses) into files of about 20 s.
    check_dry: drop recordings whose own tail is longer than DRY_DECAY_MS."""
    lang, files, out, seed, rate, check_dry = args
    rng = random.Random(seed)
    rng.shuffle(files)
    chunk, secs, n, dropped = [], 0.0, 0, 0
    for f in files:
        try:
            x, sr = read_any(f, rate)
        except subprocess.CalledProcessError:
            continue
        if check_dry and end_decay_ms(x, sr) > DRY_DECAY_MS:
            dropped += 1
            continue
        x = trim(x)
        if x.size < rate // 10:
            continue
        chunk.append(x)
        # pauses between prompts, long enough for a reverberant tail to show
        chunk.append(np.zeros(int(rate * rng.uniform(0.05, 0.6)), np.float32))
        if sum(c.size for c in chunk) > rate * 20:
            y = np.concatenate(chunk)
            path = os.path.join(out, f"{lang}_{n:03d}.flac")
            sf.write(path, y, rate)
            secs += y.size / rate
            chunk, n = [], n + 1
    if chunk:
        y = np.concatenate(chunk)
        sf.write(os.path.join(out, f"{lang}_{n:03d}.flac"), y, rate)
        secs += y.size / rate
    if dropped:
        print(f"{lang}: {dropped} of {len(files)} clips dropped by the dryness check", flush=True)
    return secs


def collect_speech_real(out, jobs):
    os.makedirs(out, exist_ok=True)
    tasks = []
    for i, lang in enumerate(["en", "fr", "es", "it", "ru"]):
        files = subprocess.run(["dpkg", "-L", f"asterisk-core-sounds-{lang}-g722"],
                               capture_output=True, text=True).stdout.split()
        files = sorted(f for f in files if f.endswith(".g722"))
        tasks.append((lang, files, out, i, 16000, False))
    with Pool(jobs) as pool:
        return sum(pool.map(speech_real_job, tasks))


def collect_speech_dry(out, jobs):
    """festvox-ru at 16 kHz and klettres at 44.1 kHz, split into a few tasks per source."""
    os.makedirs(out, exist_ok=True)
    tasks = []
    for source, rate in (("ru", 16000), ("klettres", 44100)):
        files = sorted(glob.glob(DRY_SPEECH_GLOBS[source]))
        parts = 4
        for k in range(parts):
            tasks.append((f"{source}{k}", files[k::parts], out, 100 + k, rate, True))
    with Pool(jobs) as pool:
        return sum(pool.map(speech_real_job, tasks))


# General MIDI programs that hold a tone: organs, accordion, strings, ensembles, voices,
# brass, reeds, pipes, sustained synth leads and pads.
SUSTAIN_PROGRAMS = ([16, 17, 19, 20, 21, 22] + list(range(40, 45)) + [48, 49, 50, 52, 53, 54]
                    + list(range(56, 62)) + list(range(64, 76)) + [80, 81, 88, 89, 91, 94])


def _vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def midi_bytes(events, ticks_per_second=960):
    """Format-0 MIDI file from (seconds, status bytes) events at 120 bpm, 480 ticks a beat."""
    track, now = b"", 0
    for t, data in sorted(events, key=lambda e: e[0]):
        tick = int(round(t * ticks_per_second))
        track += _vlq(max(0, tick - now)) + bytes(data)
        now = max(now, tick)
    track += b"\x00\xff\x2f\x00"
    header = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") \
        + (480).to_bytes(2, "big")
    return header + b"MTrk" + len(track).to_bytes(4, "big") + track


def sustained_events(rng, seconds):
    """Held notes, chords, legato lines and repeated notes of one instrument, with pauses."""
    program = rng.choice(SUSTAIN_PROGRAMS)
    centre = rng.randint(45, 76)
    events = [(0.0, (0xC0, program)), (0.0, (0xB0, 7, 110)), (0.0, (0xB0, 1, rng.choice([0, 0, 30, 60])))]
    t = rng.uniform(0.0, 0.5)
    while t < seconds:
        kind = rng.random()
        vel = rng.randint(35, 120)
        if kind < 0.4:      # one long note
            length = rng.uniform(0.8, 5.0)
            notes = [(t, length, centre + rng.randint(-12, 12))]
        elif kind < 0.6:    # a chord
            length = rng.uniform(1.0, 4.0)
            root = centre + rng.randint(-7, 7)
            notes = [(t, length, root + i) for i in rng.choice([(0, 4, 7), (0, 3, 7), (0, 7), (0, 5, 9, 12)])]
        elif kind < 0.9:    # a legato line
            notes, u, pitch = [], t, centre + rng.randint(-5, 5)
            for _ in range(rng.randint(3, 10)):
                d = rng.uniform(0.2, 1.2)
                notes.append((u, d + 0.03, pitch))
                u += d
                pitch = min(100, max(30, pitch + rng.choice([-4, -2, -1, 1, 2, 3, 5])))
            length = u - t
        else:               # repeated notes
            notes, u, pitch = [], t, centre + rng.randint(-5, 5)
            for _ in range(rng.randint(3, 8)):
                d = rng.uniform(0.15, 0.6)
                notes.append((u, d * 0.8, pitch))
                u += d
            length = u - t
        for start, dur, pitch in notes:
            pitch = min(110, max(24, pitch))
            events.append((start, (0x90, pitch, vel)))
            events.append((start + dur, (0x80, pitch, 0)))
        t += length + rng.uniform(0.15, 1.8)
    return events


def written_job(args):
    """Renders one MIDI file written by `events(rng, seconds)` dry with the given soundfont."""
    events, seed, path, seconds, soundfont = args
    with tempfile.TemporaryDirectory() as tmp:
        mid = os.path.join(tmp, "w.mid")
        with open(mid, "wb") as fh:
            fh.write(midi_bytes(events(random.Random(seed), seconds)))
        return render_midi(mid, path, soundfont)


def collect_written(out, jobs, minutes, events, first_seed, prefix):
    """Files of 90 s written by `events`, seeds from first_seed on; seconds written."""
    os.makedirs(out, exist_ok=True)
    count = int(minutes / 1.5)
    tasks = [(events, first_seed + i, os.path.join(out, f"{prefix}_{i:04d}.flac"), 90.0, SUSTAIN_SOUNDFONT)
             for i in range(count)]
    with Pool(jobs) as pool:
        return sum(pool.map(written_job, tasks))


def collect_sustained(out, jobs, minutes):
    return collect_written(out, jobs, minutes, sustained_events, 1000, "sustained")


# Solo instruments that hold a tone, each with the MIDI range it plays in: winds, brass,
# bowed strings, organs and voices.
HELD_INSTRUMENTS = {
    "winds": [(73, 60, 96), (72, 74, 108), (68, 58, 91), (69, 52, 81), (71, 50, 91), (70, 34, 72),
              (74, 60, 96), (75, 60, 96), (64, 49, 81), (65, 49, 81), (66, 44, 76), (67, 36, 69)],
    "brass": [(56, 54, 84), (59, 54, 82), (57, 40, 72), (60, 41, 77), (58, 28, 58), (61, 45, 79)],
    "strings": [(40, 55, 100), (41, 48, 84), (42, 36, 76), (43, 28, 60), (110, 55, 96),
                (48, 36, 96), (49, 36, 96)],
    "organ": [(19, 24, 96), (16, 36, 96), (17, 36, 96), (20, 36, 96), (21, 48, 84)],
    "voice": [(52, 43, 81), (53, 43, 81), (54, 43, 81)],
}
HELD_FAMILY_SHARE = {"winds": 0.26, "brass": 0.2, "strings": 0.26, "organ": 0.12, "voice": 0.16}
CONTROL_STEP_S = 0.02


def _ramp(events, channel, controller, t0, t1, v0, v1):
    """Controller values from v0 at t0 to v1 at t1, a step every CONTROL_STEP_S."""
    steps = max(1, int((t1 - t0) / CONTROL_STEP_S))
    for k in range(steps + 1):
        value = int(round(v0 + (v1 - v0) * k / steps))
        events.append((t0 + (t1 - t0) * k / steps, (0xB0 | channel, controller, min(127, max(0, value)))))


def _vibrato(events, channel, rng, t0, t1):
    """Pitch-bend vibrato from t0 to t1 (bend range 2 semitones): 4.5-7 Hz, 5-40 cents deep,
    fading in over the first part of the note, with a little drift in rate and depth."""
    rate = rng.uniform(4.5, 7.0)
    depth = rng.uniform(5.0, 40.0) * 8192.0 / 200.0
    delay = rng.uniform(0.0, min(0.8, 0.4 * (t1 - t0)))
    phase, t = 0.0, t0
    while t < t1:
        fade = min(1.0, max(0.0, (t - t0) / max(delay, 1e-3)))
        phase += 2.0 * math.pi * rate * CONTROL_STEP_S * rng.uniform(0.97, 1.03)
        bend = 8192 + int(fade * depth * math.sin(phase))
        events.append((t, (0xE0 | channel, bend & 0x7F, (bend >> 7) & 0x7F)))
        t += CONTROL_STEP_S
    events.append((t1, (0xE0 | channel, 0, 64)))


def held_events(rng, seconds):
    """One solo instrument holding notes in its own register: long notes (1.5-9 s) with
    vibrato, crescendo, diminuendo or a swell, legato phrases (overlapping notes) that move
    across the whole range, and a few slow chords on organ and strings; pauses between."""
    family = rng.choices(list(HELD_FAMILY_SHARE), weights=list(HELD_FAMILY_SHARE.values()))[0]
    program, low, high = rng.choice(HELD_INSTRUMENTS[family])
    ch = 0
    events = [(0.0, (0xC0 | ch, program)), (0.0, (0xB0 | ch, 7, 110)), (0.0, (0xB0 | ch, 11, 100)),
              (0.0, (0xB0 | ch, 101, 0)), (0.0, (0xB0 | ch, 100, 0)), (0.0, (0xB0 | ch, 6, 2)),
              (0.0, (0xB0 | ch, 1, 0)), (0.0, (0xE0 | ch, 0, 64))]
    t = rng.uniform(0.0, 0.4)
    while t < seconds:
        kind = rng.random()
        vel = rng.randint(45, 120)
        base = rng.randint(40, 110)
        if kind < 0.5 or (kind >= 0.85 and family not in ("organ", "strings")):
            # one long note: a dynamic shape and (mostly) vibrato
            length = rng.uniform(1.5, 9.0)
            notes = [(t, length, rng.randint(low, high))]
            shape = rng.choice(["cresc", "dim", "swell", "flat", "dim"])
            top, bottom = rng.randint(90, 127), rng.randint(15, 60)
            a, b = {"cresc": (bottom, top), "dim": (top, bottom), "swell": (bottom, top),
                    "flat": (base, base)}[shape]
            if shape == "swell":
                mid = t + length * rng.uniform(0.3, 0.7)
                _ramp(events, ch, 11, t, mid, a, b)
                _ramp(events, ch, 11, mid, t + length, b, bottom)
            else:
                _ramp(events, ch, 11, t, t + length, a, b)
            if rng.random() < 0.75:
                _vibrato(events, ch, rng, t, t + length)
            elif rng.random() < 0.5:
                _ramp(events, ch, 1, t, t + length, 0, rng.randint(40, 110))
                events.append((t + length, (0xB0 | ch, 1, 0)))
        elif kind < 0.85:
            # a legato phrase: overlapping notes, steps and leaps across the register
            notes, u = [], t
            pitch = rng.randint(low, high)
            for _ in range(rng.randint(3, 12)):
                d = rng.uniform(0.25, 1.6)
                notes.append((u, d + rng.uniform(0.02, 0.08), pitch))
                u += d
                step = rng.choice([-2, -1, 1, 2, 3, -3, 4, -5, 5, 7, -7, 12, -12])
                pitch = pitch + step if low <= pitch + step <= high else pitch - step
            length = u - t
            _ramp(events, ch, 11, t, t + length, rng.randint(40, 120), rng.randint(40, 120))
            if rng.random() < 0.6:
                _vibrato(events, ch, rng, t, t + length)
        else:
            # a slow chord held on organ or strings, fading or growing
            length = rng.uniform(2.0, 7.0)
            root = rng.randint(low, max(low, high - 12))
            notes = [(t, length, root + i) for i in rng.choice([(0, 4, 7), (0, 3, 7), (0, 7, 12), (0, 5, 9)])]
            _ramp(events, ch, 11, t, t + length, rng.randint(30, 127), rng.randint(30, 127))
        for start, dur, pitch in notes:
            events.append((start, (0x90 | ch, pitch, vel)))
            events.append((start + dur, (0x80 | ch, pitch, 0)))
        t += length + rng.uniform(0.2, 2.0)
        events.append((t - 0.05, (0xB0 | ch, 11, 100)))
    return events


def collect_held(out, jobs, minutes):
    """Files of 120 s of held notes, two in three with the MuseScore soundfont, the rest FluidR3."""
    os.makedirs(out, exist_ok=True)
    tasks = [(held_events, 20000 + i, os.path.join(out, f"held_{i:04d}.flac"), 120.0,
              SOUNDFONT if i % 3 == 2 else SUSTAIN_SOUNDFONT) for i in range(int(minutes / 2))]
    with Pool(jobs) as pool:
        return sum(pool.map(written_job, tasks))


# General MIDI programs whose notes ring out after the strike or pluck: pianos, tuned
# percussion, guitars, pizzicato, harp, timpani, plucked folk instruments, bells and drums.
RINGING_PROGRAMS = ([0, 1, 2, 4, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 45, 46, 47]
                    + [104, 105, 106, 107, 108, 112, 113, 114, 116, 117])
# Drum-channel notes with a body that rings: toms, congas, bongos, timbales, cymbals, cowbell.
RINGING_DRUMS = [41, 43, 45, 47, 48, 50, 60, 61, 62, 63, 64, 65, 66, 49, 51, 52, 53, 55, 56, 57, 59]


def ringing_events(rng, seconds):
    """Single strikes, chords and short figures of one instrument (or of hand drums and
    toms), each held until it has rung out (the last note of a figure), then a short pause."""
    drums = rng.random() < 0.25
    channel = 9 if drums else 0
    program = rng.choice(RINGING_PROGRAMS)
    centre = rng.randint(40, 84)
    events = [(0.0, (0xB0 | channel, 7, 110))]
    if not drums:
        events.append((0.0, (0xC0, program)))
    t = rng.uniform(0.0, 0.5)

    def pitch():
        return rng.choice(RINGING_DRUMS) if drums else min(108, max(21, centre + rng.randint(-12, 12)))

    while t < seconds:
        kind = rng.random()
        vel = rng.randint(40, 127)
        if kind < 0.45:     # one strike, held until it has rung out
            notes = [(t, rng.uniform(0.6, 3.0), pitch())]
        elif kind < 0.65:   # a chord or several drums at once
            base = pitch()
            notes = [(t, rng.uniform(0.6, 3.0), base if drums else base + i)
                     for i in ([0] if drums else rng.choice([(0, 4, 7), (0, 3, 7), (0, 7), (0, 12)]))]
        else:               # a short figure, the last note left to ring
            notes, u = [], t
            for _ in range(rng.randint(2, 7)):
                d = rng.uniform(0.1, 0.5)
                notes.append((u, d, pitch()))
                u += d
            notes[-1] = (notes[-1][0], rng.uniform(0.6, 3.0), notes[-1][2])
        for start, dur, note in notes:
            events.append((start, (0x90 | channel, note, vel)))
            events.append((start + dur, (0x80 | channel, note, 0)))
        t = max(start + dur for start, dur, _ in notes) + rng.uniform(0.1, 0.8)
    return events


def collect_ringing(out, jobs, minutes):
    return collect_written(out, jobs, minutes, ringing_events, 5000, "ringing")


# Drums with a definite pitch whose strokes ring on under the next ones: timpani, steel drums,
# taiko, melodic tom, synth drum; on the drum channel toms, congas, bongos and timbales.
TUNED_DRUM_PROGRAMS = [47, 114, 116, 117, 118]
TUNED_DRUM_NOTES = [41, 43, 45, 47, 48, 50, 60, 61, 62, 63, 64, 65, 66]


def drum_figure_events(rng, seconds):
    """Fast figures on a tuned drum, as a hand drummer plays them: strokes on a grid of 60 to
    300 ms over two to four pitches, accents and ghost strokes, some strokes damped, the others
    left ringing under the next ones; each phrase ends on a stroke left to ring out."""
    drums = rng.random() < 0.35
    channel = 9 if drums else 0
    events = [(0.0, (0xB0 | channel, 7, 110))]
    if drums:
        pitches = rng.sample(TUNED_DRUM_NOTES, rng.randint(2, 4))
    else:
        events.append((0.0, (0xC0, rng.choice(TUNED_DRUM_PROGRAMS))))
        tonic = rng.randint(36, 72)
        pitches = sorted({tonic + i for i in [0] + rng.sample([-12, -5, 2, 5, 7, 12], rng.randint(1, 3))})
    t = rng.uniform(0.0, 0.5)
    while t < seconds:
        grid = rng.uniform(0.06, 0.3)
        strokes = rng.randint(4, 24)
        loud = rng.randint(80, 127)
        u = t
        for k in range(strokes):
            if k and rng.random() < 0.2:
                u += grid   # a rest in the figure
            note = rng.choice(pitches)
            accent = k % rng.choice([2, 3, 4]) == 0
            vel = loud if accent else max(20, loud - rng.randint(15, 60))
            last = k == strokes - 1
            dur = rng.uniform(0.8, 3.0) if last else (
                rng.uniform(0.03, 0.08) if rng.random() < 0.25 else rng.uniform(0.4, 1.5))
            events.append((u, (0x90 | channel, note, vel)))
            events.append((u + dur, (0x80 | channel, note, 0)))
            u += grid
        t = u + rng.uniform(0.6, 2.5)
    return events


def collect_drums(out, jobs, minutes):
    return collect_written(out, jobs, minutes, drum_figure_events, 9000, "drums")


def sentences():
    text = ""
    for path in TEXT_SOURCES:
        if os.path.exists(path):
            text += open(path, errors="ignore").read() + " "
    text = re.sub(r"\s+", " ", re.sub(r"[^A-Za-z0-9,.;:'!? -]", " ", text))
    parts = [p.strip() for p in re.split(r"(?<=[.;:!?])\s", text) if len(p.strip()) > 20]
    return parts


def tts_job(args):
    engine, voice, text, path = args
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "t.wav")
        txt = os.path.join(tmp, "t.txt")
        open(txt, "w").write(text)
        try:
            if engine == "espeak":
                speed = str(random.Random(path).randint(130, 190))
                subprocess.run(["espeak-ng", "-v", voice, "-s", speed, "-f", txt, "-w", wav],
                               check=True, capture_output=True, timeout=300)
            elif engine == "flite":
                subprocess.run(["flite", "-voice", voice, "-f", txt, "-o", wav],
                               check=True, capture_output=True, timeout=300)
            else:
                subprocess.run(["text2wave", "-eval", f"({voice})", txt, "-o", wav],
                               check=True, capture_output=True, timeout=300)
            x, sr = sf.read(wav, dtype="float32")
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, RuntimeError):
            return 0.0
    if x.ndim > 1:
        x = x.mean(axis=1)
    if x.size < sr:
        return 0.0
    sf.write(path, x, sr)
    return x.size / sr


def collect_speech_tts(out, jobs, minutes):
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    sents = sentences()
    voices = ([("espeak", f"{v}+{w}") for v in ESPEAK_VOICES for w in ESPEAK_VARIANTS[:4]]
              + [("espeak", f"en+{w}") for w in ESPEAK_VARIANTS[4:]]
              + [("flite", v) for v in FLITE_VOICES]
              + [("festival", v) for v in FESTIVAL_VOICES])
    # about 12 s of text per file; enough files for the requested minutes
    count = int(minutes * 60 / 12)
    tasks = []
    for i in range(count):
        engine, voice = voices[i % len(voices)]
        start = rng.randrange(len(sents) - 3)
        tasks.append((engine, voice, " ".join(sents[start:start + 2]),
                      os.path.join(out, f"tts_{i:04d}_{engine}.flac")))
    with Pool(jobs) as pool:
        return sum(pool.map(tts_job, tasks))


def render_midi(midi, path, soundfont):
    """Renders a MIDI file dry (reverb and chorus off) to a mono FLAC; seconds written (0 on failure)."""
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "m.wav")
        try:
            subprocess.run(["fluidsynth", "-ni", "-R", "0", "-C", "0", "-g", "0.6", "-r", "48000",
                            "-F", wav, soundfont, midi], check=True, capture_output=True,
                           timeout=900)
            x, sr = sf.read(wav, dtype="float32")
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, RuntimeError):
            return 0.0
    if x.ndim > 1:
        x = x.mean(axis=1)
    x = trim(x, 1e-5)
    if x.size < sr:
        return 0.0
    sf.write(path, x, sr)
    return x.size / sr


def midi_job(args):
    midi, path = args
    return render_midi(midi, path, SOUNDFONT)


def collect_music(out, jobs):
    os.makedirs(out, exist_ok=True)
    midis = sorted(m for g in MIDI_GLOBS for m in glob.glob(g))
    tasks = [(m, os.path.join(out, f"midi_{i:03d}_{os.path.basename(m)[:-4]}.flac"))
             for i, m in enumerate(midis)]
    with Pool(jobs) as pool:
        return sum(pool.map(midi_job, tasks))


def collect_shared(src, out):
    os.makedirs(out, exist_ok=True)
    secs = 0.0
    for f in sorted(glob.glob(os.path.join(src, "speech", "*.flac"))
                    + glob.glob(os.path.join(src, "music", "*.flac"))):
        x, sr = sf.read(f, dtype="float32")
        if x.ndim > 1:
            x = x.mean(axis=1)
        sf.write(os.path.join(out, os.path.basename(f)), x, sr)
        secs += x.size / sr
    return secs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--out", default="/work/data-cache/dry")
    ap.add_argument("--shared", default=SHARED_DATA)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--tts-minutes", type=float, default=50.0)
    ap.add_argument("--sustained-minutes", type=float, default=240.0)
    ap.add_argument("--ringing-minutes", type=float, default=120.0)
    ap.add_argument("--drum-minutes", type=float, default=60.0)
    ap.add_argument("--held-minutes", type=float, default=240.0)
    ap.add_argument("--skip-install", action="store_true")
    ap.add_argument("--only", nargs="*", help="kinds to collect (default: all)")
    args = ap.parse_args()

    if not args.skip_install:
        ensure_packages()
    for tool in ["ffmpeg", "espeak-ng", "flite", "text2wave", "fluidsynth"]:
        if shutil.which(tool) is None:
            sys.exit(f"missing tool: {tool}")

    steps = {
        "speech_real": lambda out: collect_speech_real(out, args.jobs),
        "music_midi": lambda out: collect_music(out, args.jobs),
        "speech_tts": lambda out: collect_speech_tts(out, args.jobs, args.tts_minutes),
        "shared": lambda out: collect_shared(os.path.abspath(args.shared), out),
        "speech_dry": lambda out: collect_speech_dry(out, args.jobs),
        "music_sustained": lambda out: collect_sustained(out, args.jobs, args.sustained_minutes),
        "music_ringing": lambda out: collect_ringing(out, args.jobs, args.ringing_minutes),
        "music_drums": lambda out: collect_drums(out, args.jobs, args.drum_minutes),
        "music_held": lambda out: collect_held(out, args.jobs, args.held_minutes),
    }
    manifest_path = os.path.join(args.out, "manifest.json")
    hours = {}
    for kind, step in steps.items():
        if args.only and kind not in args.only:
            continue
        out = os.path.join(args.out, kind)
        if os.path.isdir(out):
            shutil.rmtree(out)
        hours[kind] = step(out) / 3600
        print(f"{kind} hours {hours[kind]:.3f}", flush=True)
        merged = json.load(open(manifest_path))["hours"] if os.path.exists(manifest_path) else {}
        merged[kind] = hours[kind]
        with open(manifest_path, "w") as fh:
            json.dump({"hours": merged}, fh, indent=1)


if __name__ == "__main__":
    main()
