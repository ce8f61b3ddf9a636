// Writes the band features that FilterProcessor hands to its network, for comparing the training
// pipeline's features with the engine's own. Input: interleaved float32 samples; output: one row
// per analysed frame of 128 features followed by 1 when the silence gate skipped the network on
// that frame (its features are then left over from an earlier frame) and 0 otherwise.
// With --mask each row goes on with the network's 128 outputs, the 128 band gains mapped from them
// and the 334-bin mask of that frame (default sensitivity, no reduction limit), for checking the
// whole mask path of the training tools; on a gate-closed frame outputs and gains are zero.
//
//   ostrel2-featuredump [--mask] <sampleRate> <fftSize> <numChannels> <input.f32> <output.f32>

#include "engine/FilterProcessor.h"
#include "engine/PluginParameters.h"
#include "network/DereverbNetwork.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int main (int argc, char** argv)
{
    const bool withMask = argc == 7 && std::strcmp (argv[1], "--mask") == 0;

    if (withMask)
    {
        --argc;
        ++argv;
    }

    if (argc != 6)
    {
        std::cerr << "usage: ostrel2-featuredump [--mask] <sampleRate> <fftSize> <numChannels> <input.f32> <output.f32>\n";
        return 2;
    }

    const double sampleRate = std::atof (argv[1]);
    const int fftSize = std::atoi (argv[2]);
    const int numChannels = std::atoi (argv[3]);

    if (sampleRate <= 0.0 || fftSize < 16 || (fftSize & (fftSize - 1)) != 0 || numChannels < 1 || numChannels > 2)
    {
        std::cerr << "invalid sample rate, frame size or channel count\n";
        return 2;
    }

    std::ifstream in (argv[4], std::ios::binary);

    if (! in)
    {
        std::cerr << "cannot read " << argv[4] << "\n";
        return 1;
    }

    std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const size_t numFrames = bytes.size() / (sizeof (float) * (size_t) numChannels);
    std::vector<float> samples (numFrames * (size_t) numChannels);
    std::memcpy (samples.data(), bytes.data(), samples.size() * sizeof (float));

    std::atomic<float> sensitivity { 50.0f }, maxReduction { unlimitedReductionDb }, bypass { 0.0f };
    FilterProcessor filter;
    filter.sensitivityValue = &sensitivity;
    filter.maxReductionValue = &maxReduction;
    filter.bypassValue = &bypass;
    filter.prepareFilter (sampleRate, fftSize, numChannels, 512);

    // The filter maps its network's outputs to gains in place, so the outputs themselves come from
    // a second network with the same weights fed the same frames and reset with the filter's.
    std::unique_ptr<DereverbNetwork> outputs;

    if (withMask)
        outputs = std::make_unique<DereverbNetwork>();

    // the engine's output ring is drained like the block processing does, so it never overfills
    std::vector<float> rows;

    for (size_t i = 0; i < numFrames; ++i)
    {
        const bool frameDue = filter.analysis.writePosition == filter.analysis.fftSize;
        filter.pushSample (samples.data() + i * (size_t) numChannels);

        if (frameDue)
        {
            rows.insert (rows.end(), filter.features.begin(), filter.features.end());
            const bool gateClosed = filter.silentFrames >= filter.silenceLimit;
            rows.push_back (gateClosed ? 1.0f : 0.0f);

            if (withMask)
            {
                if (gateClosed)
                {
                    outputs->reset();
                    rows.insert (rows.end(), 2 * DereverbNetwork::numBands, 0.0f);
                }
                else
                {
                    outputs->process (filter.features.data());
                    rows.insert (rows.end(), outputs->output, outputs->output + DereverbNetwork::numBands);
                    rows.insert (rows.end(), filter.network->output, filter.network->output + DereverbNetwork::numBands);
                }

                rows.insert (rows.end(), filter.mask.begin(), filter.mask.end());
            }
        }

        filter.output->available = 0;
    }

    std::ofstream out (argv[5], std::ios::binary);
    out.write (reinterpret_cast<const char*> (rows.data()), (std::streamsize) (rows.size() * sizeof (float)));
    return out ? 0 : 1;
}
