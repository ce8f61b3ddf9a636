#pragma once

#include "editor/ColourMap.h"

/** The four colour maps a spectrogram view can draw with (inferno, magma: 256 entries each;
    blueToRed: 9; blackToCyan: 3); built once on the message thread, read-only afterwards. */
class ColourMapBank
{
public:
    ColourMapBank();

    ColourMap inferno;
    ColourMap magma;
    ColourMap blueToRed;
    ColourMap blackToCyan;
};
