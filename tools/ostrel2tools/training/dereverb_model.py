"""PyTorch twin of the plug-in's dereverberation network, over whole feature sequences.

    from dereverb_model import DereverbModel
    model = DereverbModel()            # no constructor arguments; PyTorch default init,
                                       # output bias 0 (outputs start near 0.5)
    logits = model(features)           # features: float32 [batch, frames, 128] band features
                                       # logits:   float32 [batch, frames, 128] (pre-sigmoid)
    mask = torch.sigmoid(logits)       # what the plug-in's network writes to its output

Every sequence starts from a cleared time state, exactly like the plug-in after a reset: the
temporal convolutions are causal and see zeros before frame 0. Frame t depends on frames
t - 90 .. t only (RECEPTIVE_FIELD frames).

Layout (mirrors network/DereverbNetwork.cpp):
  encoder over the 128 bands of each frame (Conv1d, band axis = length axis):
    conv1 1->16  k3 s1 pad (1, 1)            no activation
    conv2 16->16 k3 s2 pad (0, 1)            ReLU
    conv3 16->32 k3 s1 pad (1, 1)            no activation
    conv4 32->32 k3 s2 pad (0, 1)            ReLU
    conv5 32->64 k3 s2 pad (0, 1)            ReLU
    conv6 64->24 k1                          no activation
  flatten position-major (16 x 24 -> 384), dense 384->192, layer norm, ReLU,
  12 residual blocks (dilations 1, 2, 4, 8 three times), out_dense 192->128.
  Block: x + proj(ReLU(LN256(time_conv(ReLU(LN32 per branch(in_dense(ReLU(LN192(x)))))))))
  with the 8 branches batched: in_dense is Linear(192, 256) (branch b = rows 32b..32b+31),
  time_conv is a grouped Conv1d(256, 256, 3, dilation d, groups 8) padded 2d zeros on the left.
  Layer norms have no scale or shift and use eps = 0.001 inside the square root.
"""

import torch
import torch.nn.functional as F
from torch import nn

NUM_BANDS = 128
HIDDEN = 192
NUM_BRANCHES = 8
BRANCH_WIDTH = 32
DILATIONS = (1, 2, 4, 8) * 3
LAYER_NORM_EPS = 1e-3
RECEPTIVE_FIELD = 2 * sum(DILATIONS)  # 90 past frames


def _layer_norm(x):
    return F.layer_norm(x, (x.shape[-1],), eps=LAYER_NORM_EPS)


class DereverbBlock(nn.Module):
    """One residual block of dilation `dilation` over [batch, frames, 192]."""

    def __init__(self, dilation):
        super().__init__()
        self.dilation = dilation
        width = NUM_BRANCHES * BRANCH_WIDTH
        self.in_dense = nn.Linear(HIDDEN, width)
        self.time_conv = nn.Conv1d(width, width, 3, dilation=dilation, groups=NUM_BRANCHES)
        self.proj = nn.Linear(width, HIDDEN)

    def forward(self, x):
        batch, frames, _ = x.shape
        h = self.in_dense(F.relu(_layer_norm(x)))
        h = F.relu(_layer_norm(h.view(batch, frames, NUM_BRANCHES, BRANCH_WIDTH)))
        h = h.reshape(batch, frames, NUM_BRANCHES * BRANCH_WIDTH).transpose(1, 2)
        h = self.time_conv(F.pad(h, (2 * self.dilation, 0)))
        h = F.relu(_layer_norm(h.transpose(1, 2)))
        return x + self.proj(h)


class DereverbModel(nn.Module):
    """The network: forward([batch, frames, 128] features) -> [batch, frames, 128] logits."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv1d(1, 16, 3)
        self.conv2 = nn.Conv1d(16, 16, 3, stride=2)
        self.conv3 = nn.Conv1d(16, 32, 3)
        self.conv4 = nn.Conv1d(32, 32, 3, stride=2)
        self.conv5 = nn.Conv1d(32, 64, 3, stride=2)
        self.conv6 = nn.Conv1d(64, 24, 1)
        self.dense = nn.Linear(16 * 24, HIDDEN)
        self.blocks = nn.ModuleList(DereverbBlock(d) for d in DILATIONS)
        self.out_dense = nn.Linear(HIDDEN, NUM_BANDS)
        nn.init.zeros_(self.out_dense.bias)

    def encode(self, features):
        """[batch, frames, 128] -> [batch, frames, 384]: the per-frame encoder, flattened."""
        batch, frames, bands = features.shape
        if bands != NUM_BANDS:
            raise ValueError(f"expected {NUM_BANDS} bands, got {bands}")
        x = features.reshape(batch * frames, 1, NUM_BANDS)
        x = self.conv1(F.pad(x, (1, 1)))
        x = F.relu(self.conv2(F.pad(x, (0, 1))))
        x = self.conv3(F.pad(x, (1, 1)))
        x = F.relu(self.conv4(F.pad(x, (0, 1))))
        x = F.relu(self.conv5(F.pad(x, (0, 1))))
        x = self.conv6(x)  # [batch * frames, 24, 16]
        return x.transpose(1, 2).reshape(batch, frames, -1)

    def forward(self, features):
        h = F.relu(_layer_norm(self.dense(self.encode(features))))
        for block in self.blocks:
            h = block(h)
        return self.out_dense(h)


def load_checkpoint(path):
    """A DereverbModel in eval mode from a checkpoint: a state_dict, a whole module, or a dict
    holding the state_dict under "model_state_dict", "state_dict" or "model" (train.py's)."""
    state = torch.load(path, map_location="cpu")
    if isinstance(state, nn.Module):
        state = state.state_dict()
    for key in ("model_state_dict", "state_dict", "model"):
        if isinstance(state, dict) and key in state and isinstance(state[key], dict):
            state = state[key]
            break
    model = DereverbModel()
    model.load_state_dict(state, strict=True)
    model.eval()
    return model
