"""The before-and-after spectrogram picture."""
