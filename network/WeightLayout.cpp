#include "network/WeightLayout.h"

std::string WeightLayout::layerName (int index)
{
    if (index < numHeadLayers)
        return headNames[index];

    const int block = (index - numHeadLayers) / layersPerBlock;
    const int inBlock = (index - numHeadLayers) % layersPerBlock;
    const auto prefix = "blocks." + std::to_string (block) + ".";

    if (inBlock == layersPerBlock - 1)
        return prefix + "proj";

    return prefix + "branch" + std::to_string (inBlock / 2) + (inBlock % 2 == 0 ? ".in_dense" : ".time_conv");
}

std::string WeightLayout::describe()
{
    std::string text = "# Generated from network/WeightLayout.h by ostrel2-weightlayout; do not edit by hand.\n"
                       "# One layer a line in weight text order (its taps text, then its bias text):\n"
                       "# name kernel inputs outputs\n";

    for (int i = 0; i < numLayers; ++i)
    {
        const auto shape = layer (i);
        text += layerName (i) + " " + std::to_string (shape.kernel) + " " + std::to_string (shape.numInputs) + " "
                + std::to_string (shape.numOutputs) + "\n";
    }

    return text;
}
