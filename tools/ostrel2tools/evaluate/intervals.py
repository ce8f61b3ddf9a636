"""Paired comparisons of two systems over the same items: the mean of (candidate minus
reference) per measure with a 95 % bootstrap interval over items, and the round's criteria
judged on those intervals (a difference counts only where its interval excludes zero)."""

import numpy as np

LOWER_IS_BETTER = {"CD", "LLR"}
RESAMPLES = 10000
LEVEL = 0.95
SEED = 20261215  # fixed: the same scores always give the same interval


def bootstrap_interval(differences, resamples=RESAMPLES, level=LEVEL, seed=SEED):
    """(mean, low, high): the mean of `differences` and the percentile bootstrap interval of
    that mean, resampling the items with replacement `resamples` times."""
    d = np.asarray(differences, dtype=np.float64)
    if d.size == 0:
        return float("nan"), float("nan"), float("nan")
    rng = np.random.default_rng(seed)
    means = np.empty(resamples)
    chunk = max(1, 2000000 // d.size)
    for start in range(0, resamples, chunk):
        count = min(chunk, resamples - start)
        means[start:start + count] = d[rng.integers(0, d.size, (count, d.size))].mean(axis=1)
    tail = (1.0 - level) / 2.0
    low, high = np.quantile(means, [tail, 1.0 - tail])
    return float(d.mean()), float(low), float(high)


def paired_differences(rows, candidate, reference, key, set_name, room=None):
    """candidate minus reference on `key`, one value per item scored by both (in item order)."""
    by_item = {}
    for r in rows:
        if r["set"] == set_name and (room is None or r["room"] == room) and r["system"] in (candidate, reference):
            by_item.setdefault(r["item"], {})[r["system"]] = r[key]
    return np.array([pair[candidate] - pair[reference] for _, pair in sorted(by_item.items())
                     if len(pair) == 2 and candidate != reference], dtype=np.float64)


def good_side(key, value):
    """`value` (a difference) oriented so that positive is an improvement on `key`."""
    return -value if key in LOWER_IS_BETTER else value


# Differences below half the last digit the report shows are rounding, not change (the plug-in
# and its numpy model differ by about 1e-6 on every item, which the interval would call real).
NEGLIGIBLE = {"CD": 5e-4, "LLR": 5e-4, "FWSegSNR": 5e-3, "SRMR": 5e-3, "STOI": 5e-5}


def compare(rows, candidate, reference, key, set_name, room=None):
    """dict(n, mean, low, high, better, worse): the paired interval, and whether it lies wholly on
    the good (better) or the bad (worse) side of zero, by more than a negligible amount."""
    d = paired_differences(rows, candidate, reference, key, set_name, room)
    mean, low, high = bootstrap_interval(d)
    good_low, good_high = sorted((good_side(key, low), good_side(key, high)))
    margin = NEGLIGIBLE.get(key, 0.0)
    return dict(n=int(d.size), mean=mean, low=low, high=high,
                better=bool(d.size and good_low > margin), worse=bool(d.size and good_high < -margin))


def interval_text(c, fmt="{:+.2f}"):
    if not c["n"]:
        return "no paired items"
    return "%s [%s, %s]" % (fmt.format(c["mean"]), fmt.format(c["low"]), fmt.format(c["high"]))


FORMATS = {"CD": "{:+.3f}", "LLR": "{:+.3f}", "FWSegSNR": "{:+.2f}", "SRMR": "{:+.2f}", "STOI": "{:+.4f}"}
INTRUSIVE = ("CD", "LLR", "FWSegSNR", "STOI")
ALL_FIVE = ("CD", "LLR", "FWSegSNR", "SRMR", "STOI")
SRMR_MARGIN = 0.5        # speech SRMR at least this far above unprocessed
TODAY_MARGIN_DB = 0.5    # speech FWSegSNR gain at least this far above today's weights


def criteria(rows, candidate, unprocessed, subtraction, today=None):
    """The round's criteria on the measured rooms, each as (text, met, detail):
    music in each building no worse than unprocessed (the interval not wholly on the bad side);
    speech better than the blind subtraction (interval wholly on the good side); speech SRMR at
    least SRMR_MARGIN above unprocessed (the interval's low end); speech in the house rooms better
    than unprocessed on all five measures; and, given today's weights, the speech FWSegSNR gain at
    least TODAY_MARGIN_DB above theirs (the low end of candidate minus today's)."""
    out = []

    def details(comparisons):
        return "; ".join("%s %s" % (key, interval_text(c, FORMATS[key])) for key, c in comparisons)

    for room in ("house", "warehouse"):
        cs = [(key, compare(rows, candidate, unprocessed, key, "music", room)) for key in INTRUSIVE]
        worse = [key for key, c in cs if c["worse"]]
        out.append(("music, %s rooms: no worse than unprocessed on CD, LLR, FWSegSNR, STOI" % room,
                    bool(cs[0][1]["n"]) and not worse,
                    ("worse: %s. " % ", ".join(worse) if worse else "") + details(cs)))
    cs = [(key, compare(rows, candidate, subtraction, key, "speech")) for key in INTRUSIVE]
    lost = [key for key, c in cs if not c["better"]]
    out.append(("speech: better than the blind spectral subtraction on CD, LLR, FWSegSNR, STOI",
                bool(cs[0][1]["n"]) and not lost, ("not shown: %s. " % ", ".join(lost) if lost else "") + details(cs)))
    c = compare(rows, candidate, unprocessed, "SRMR", "speech")
    out.append(("speech: SRMR at least %g above unprocessed (low end of the interval)" % SRMR_MARGIN,
                bool(c["n"]) and c["low"] >= SRMR_MARGIN, "SRMR " + interval_text(c)))
    cs = [(key, compare(rows, candidate, unprocessed, key, "speech", "house")) for key in ALL_FIVE]
    lost = [key for key, c in cs if not c["better"]]
    out.append(("speech, house rooms: better than unprocessed on all five measures",
                bool(cs[0][1]["n"]) and not lost, ("not shown: %s. " % ", ".join(lost) if lost else "") + details(cs)))
    if today:
        c = compare(rows, candidate, today, "FWSegSNR", "speech")
        out.append(("speech: FWSegSNR gain over unprocessed at least %g dB above today's weights "
                    "(low end of candidate minus today's)" % TODAY_MARGIN_DB,
                    bool(c["n"]) and c["low"] >= TODAY_MARGIN_DB, "FWSegSNR " + interval_text(c)))
    return out


def difference_table(rows, candidate, references, keys=ALL_FIVE):
    """Markdown: candidate minus each reference system, per set and building, every measure as
    mean [95 % interval]; bold where the interval excludes zero (a real change)."""
    lines = ["| set | rooms | minus | n | " + " | ".join(
        "%s %s" % (key, "↓" if key in LOWER_IS_BETTER else "↑") for key in keys) + " |",
        "|---|---|---|---:|" + "---:|" * len(keys)]
    for set_name in ("speech", "music"):
        for room in (None, "house", "warehouse"):
            for reference in references:
                cs = [compare(rows, candidate, reference, key, set_name, room) for key in keys]
                if not cs[0]["n"]:
                    continue
                cells = []
                for key, c in zip(keys, cs):
                    text = interval_text(c, FORMATS[key])
                    cells.append("**%s**" % text if c["better"] or c["worse"] else text)
                lines.append("| %s | %s | %s | %d | %s |" % (set_name, room or "all", reference, cs[0]["n"],
                                                          " | ".join(cells)))
    return "\n".join(lines)
