"""Training: the PyTorch twin of the network, its data, its training and its weight texts."""
