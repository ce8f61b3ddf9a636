"""The quality report's charts (PNG, matplotlib): scores per measured room, and the sample-rate sweep.

Sized for a page about 900 pixels wide, so that their text reads at the size a Markdown viewer shows.
"""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

DPI = 130
PNG_METADATA = {"Software": None}  # no library version in the file: reruns on other machines differ less
ROOM_MEASURES = [("FWSegSNR", "FWSegSNR (dB) ↑"), ("STOI", "STOI ↑")]
STYLES = {
    "unprocessed": dict(color="0.45", marker="o"),
    "spectral subtraction (blind T60)": dict(color="tab:orange", marker="v"),
    "spectral subtraction (true T60)": dict(color="tab:brown", marker="^"),
}
OTHER_COLOURS = ["tab:blue", "tab:green", "tab:purple", "tab:red", "tab:cyan"]


def room_label(rir):
    """Short name of a measured room: 'house-impulses__kitchen' -> 'kitchen'."""
    parts = rir.split("__")
    return parts[1] if len(parts) > 1 else rir


def _styles(systems):
    out, others = {}, iter(OTHER_COLOURS)
    for system in systems:
        out[system] = STYLES.get(system) or dict(color=next(others, "black"), marker="D")
    return out


def room_chart(path, rows, systems, set_name, title):
    """FWSegSNR and STOI of each system in each measured room of one set (mean over the room's
    items); rooms grouped by building and sorted by T20."""
    rows = [r for r in rows if r["set"] == set_name and r["system"] in systems]
    rooms = sorted({(r["room"], r["t20"], r["rir"]) for r in rows})
    present = [s for s in systems if any(r["system"] == s for r in rows)]
    styles = _styles(present)
    fig, axes = plt.subplots(len(ROOM_MEASURES), 1, figsize=(9.0, 6.4), sharex=True)
    x = np.arange(len(rooms))
    spread = 0.6 / max(1, len(present))
    for ax, (key, label) in zip(axes, ROOM_MEASURES):
        for k, system in enumerate(present):
            values = [np.mean([r[key] for r in rows if r["system"] == system and r["rir"] == rir] or [np.nan])
                      for _, _, rir in rooms]
            emphasis = system not in STYLES
            ax.plot(x + (k - (len(present) - 1) / 2) * spread, values, linestyle="none",
                    markersize=6 if emphasis else 4.5, label=system, zorder=3 if emphasis else 2,
                    **styles[system])
        ax.set_ylabel(label)
        ax.grid(axis="y", color="0.88")
        ax.set_axisbelow(True)
        for boundary in [i + 0.5 for i in range(len(rooms) - 1) if rooms[i][0] != rooms[i + 1][0]]:
            ax.axvline(boundary, color="0.3", linewidth=0.8)
    groups = sorted({building for building, _, _ in rooms})
    for building in groups:
        where = [i for i, room in enumerate(rooms) if room[0] == building]
        axes[0].text(np.mean(where), 1.02, "%s (T20 %.2f–%.2f s)" % (
            building, min(rooms[i][1] for i in where), max(rooms[i][1] for i in where)),
            transform=axes[0].get_xaxis_transform(), ha="center", va="bottom", fontsize=9)
    axes[-1].set_xticks(x)
    axes[-1].set_xticklabels([room_label(rir) for _, _, rir in rooms], rotation=60, ha="right",
                             rotation_mode="anchor", fontsize=7.5)
    axes[-1].set_xlim(-0.6, len(rooms) - 0.4)
    fig.suptitle(title, fontsize=11, y=0.985)
    rows_of_legend = (len(present) + 1) // 2
    fig.legend(*axes[0].get_legend_handles_labels(), loc="upper center", bbox_to_anchor=(0.5, 0.955), ncol=2,
               fontsize=8.5, frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.975 - 0.035 * rows_of_legend))
    fig.savefig(path, dpi=DPI, metadata=PNG_METADATA)
    plt.close(fig)


def rate_chart(path, gains_by_system, reference_rate, tolerance_db=1.0):
    """FWSegSNR gain over the unprocessed input against the sample rate, one line per system,
    with the band of ±tolerance around the gain at the reference rate."""
    rates = sorted({rate for gains in gains_by_system.values() for rate in gains})
    x = np.arange(len(rates))
    fig, ax = plt.subplots(figsize=(9.0, 4.0))
    colours = iter(OTHER_COLOURS)
    for k, (system, gains) in enumerate(gains_by_system.items()):
        colour = next(colours, "black")
        values = [gains[rate]["FWSegSNR"]["gain"] if rate in gains else np.nan for rate in rates]
        # the first system (the plug-in) thick, the others thin and dashed over it: equal results stay visible
        ax.plot(x, values, marker="o", color=colour, label=system, linestyle="-" if k == 0 else "--",
                linewidth=2.2 if k == 0 else 1.3, markersize=7.5 if k == 0 else 4, zorder=2 + k)
        if k == 0 and reference_rate in gains:
            centre = gains[reference_rate]["FWSegSNR"]["gain"]
            ax.axhspan(centre - tolerance_db, centre + tolerance_db, color=colour, alpha=0.12, linewidth=0)
    ax.axhline(0.0, color="0.3", linewidth=0.8)
    frame_sizes = {rate: gains[rate]["frame_size"] for gains in gains_by_system.values() for rate in gains}
    ax.set_xticks(x)
    ax.set_xticklabels(["%g\nN %d" % (rate / 1000.0, frame_sizes[rate]) for rate in rates], fontsize=8.5)
    ax.set_xlabel("sample rate (kHz) and frame size")
    ax.set_ylabel("FWSegSNR gain (dB)")
    ax.grid(axis="y", color="0.88")
    ax.set_axisbelow(True)
    ax.set_title("Speech: FWSegSNR gain over unprocessed by sample rate (shaded: within %g dB of the "
                 "first system's gain at %g kHz)" % (tolerance_db, reference_rate / 1000.0),
                 fontsize=10)
    ax.legend(fontsize=8.5, frameon=False, loc="best")
    fig.tight_layout()
    fig.savefig(path, dpi=DPI, metadata=PNG_METADATA)
    plt.close(fig)
