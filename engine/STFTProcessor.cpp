#include "engine/STFTProcessor.h"

#include <juce_dsp/juce_dsp.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace
{
// Square root of the periodic Hann window (the first N of N + 1 symmetric points), so that the
// analysis and synthesis windows multiply to a Hann window, which sums to one at a hop of N/2.
template <typename SampleType>
void fillSqrtHannWindow (std::vector<SampleType>& window, int fftSize)
{
    window.assign ((size_t) fftSize, SampleType (1));

    juce::dsp::WindowingFunction<SampleType> hann ((size_t) fftSize + 1,
                                                   juce::dsp::WindowingFunction<SampleType>::hann,
                                                   false);
    hann.multiplyWithWindowingTable (window.data(), (size_t) fftSize);

    for (auto& value : window)
        value = std::sqrt (value);
}

template <typename SampleType>
SampleType sumInOrder (const std::vector<SampleType>& values)
{
    SampleType sum = 0;

    for (auto value : values)
        sum += value;

    return sum;
}

// Resizing keeps old contents; the channel vectors are rebuilt only when the count changes.
template <typename SampleType>
void resizeChannelBuffers (std::vector<std::vector<SampleType>>& buffers, int numChannels, int length)
{
    if ((int) buffers.size() != numChannels)
    {
        buffers.clear();
        buffers.resize ((size_t) numChannels);
    }

    for (auto& buffer : buffers)
        buffer.resize ((size_t) length);
}

// Whole frames in N * fraction, rounded up: the count of i = 0, 1, ... below that product.
int countBelow (int fftSize, float fraction)
{
    const float limit = (float) fftSize * fraction;
    int count = 0;

    while ((float) count < limit)
        ++count;

    return count;
}
} // namespace

template <typename SampleType>
void STFTProcessor<SampleType>::prepare (int fftSize, float overlap, int newNumChannels, int maxBlockSize)
{
    numChannels = newNumChannels;

    const int numBins = fftSize / 2 + 1;

    auto newHistory = std::make_unique<SpectrumHistory>();
    newHistory->numChannels = numChannels;
    newHistory->frames.resize ((size_t) historySize);

    for (auto& row : newHistory->frames)
    {
        row.resize ((size_t) numChannels);

        for (auto& frame : row)
        {
            frame.magnitude.assign ((size_t) numBins, SampleType (0));
            frame.phasor.assign ((size_t) numBins, std::complex<SampleType> (1));
            frame.numBins = numBins;
        }
    }

    newHistory->current = 0;
    history = std::move (newHistory);

    const int capacity = (int) ((float) std::max (fftSize, maxBlockSize) + (float) fftSize * overlap);
    auto newOutput = std::make_unique<OutputFrameFifo>();
    newOutput->numChannels = numChannels;
    newOutput->frames.assign ((size_t) capacity, std::vector<SampleType> ((size_t) numChannels, SampleType (0)));
    newOutput->writeIndex = 0;
    newOutput->available = 0;
    output = std::move (newOutput);

    const int hopSize = (int) ((float) fftSize * (1.0f - overlap));
    const int overlapSize = (int) ((float) fftSize * overlap);
    const int order = (int) std::log2 ((double) fftSize);

    // Synthesis side.
    if (synthesis.numChannels != numChannels)
    {
        synthesis.numChannels = numChannels;
        synthesis.accumulators.clear();
        synthesis.accumulators.resize ((size_t) numChannels);
        synthesis.fftBuffers.clear();
        synthesis.fftBuffers.resize ((size_t) numChannels);
        synthesis.outputFrame.resize ((size_t) numChannels);
    }

    resizeChannelBuffers (synthesis.accumulators, numChannels, fftSize);
    resizeChannelBuffers (synthesis.fftBuffers, numChannels, fftSize + 2);

    // A tail left from before this preparation would otherwise come out as the first hop after it.
    for (auto& accumulator : synthesis.accumulators)
        std::fill (accumulator.begin(), accumulator.end(), SampleType (0));

    synthesis.window.resize ((size_t) fftSize);
    synthesis.fftSize = fftSize;
    synthesis.overlap = overlap;
    synthesis.hopSize = hopSize;
    synthesis.overlapSize = overlapSize;
    synthesis.fft.prepare (order);

    fillSqrtHannWindow (synthesis.window, fftSize);
    const SampleType windowSum = sumInOrder (synthesis.window);
    synthesis.synthesisScale = (SampleType (2) / windowSum) / (SampleType (2) * (SampleType (1) - (SampleType) overlap));

    for (int i = 0, n = countBelow (fftSize, 1.0f - overlap); i < n; ++i)
    {
        auto& slot = output->frames[(size_t) output->writeIndex];
        std::fill (slot.begin(), slot.end(), SampleType (0));

        if (++output->writeIndex == capacity)
            output->writeIndex = 0;

        ++output->available;
    }

    analysis.frameCallback = [this] (std::vector<std::vector<SampleType>>* spectra) { onFrame (spectra); };

    // Analysis side.
    if (analysis.numChannels != numChannels)
    {
        analysis.numChannels = numChannels;
        analysis.inputBuffers.clear();
        analysis.inputBuffers.resize ((size_t) numChannels);
        analysis.fftBuffers.clear();
        analysis.fftBuffers.resize ((size_t) numChannels);
        analysis.inputFrame.resize ((size_t) numChannels);
    }

    resizeChannelBuffers (analysis.inputBuffers, numChannels, fftSize);
    resizeChannelBuffers (analysis.fftBuffers, numChannels, fftSize + 2);
    analysis.window.resize ((size_t) fftSize);
    analysis.fftSize = fftSize;
    analysis.overlap = overlap;
    analysis.hopSize = hopSize;
    analysis.overlapSize = overlapSize;
    analysis.fft.prepare (order);

    fillSqrtHannWindow (analysis.window, fftSize);
    analysis.inputGain = SampleType (2) / sumInOrder (analysis.window);
    analysis.writePosition = 0;

    std::fill (analysis.inputFrame.begin(), analysis.inputFrame.end(), SampleType (0));

    for (int i = 0, n = countBelow (fftSize, overlap); i < n; ++i)
        pushSample (analysis.inputFrame.data());
}

template <typename SampleType>
void STFTProcessor<SampleType>::AnalysisStage::pushSample (const SampleType* frame) noexcept
{
    if (writePosition == fftSize)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            // The transform reads the first N values only, so nothing past them needs clearing.
            auto* buffer = fftBuffers[(size_t) c].data();
            const auto* input = inputBuffers[(size_t) c].data();

            for (int i = 0; i < fftSize; ++i)
                buffer[i] = input[i] * window[(size_t) i];
        }

        // Channels go through the transform two at a time where they can: quicker, same bits.
        int c = 0;

        for (; c + 1 < numChannels; c += 2)
            fft.performRealOnlyForwardTransformPair (fftBuffers[(size_t) c].data(), fftBuffers[(size_t) c + 1].data());

        for (; c < numChannels; ++c)
            fft.performRealOnlyForwardTransform (fftBuffers[(size_t) c].data());

        if (frameCallback)
            frameCallback (&fftBuffers);

        if (overlapSize > 0)
            for (auto& input : inputBuffers)
                std::copy (input.begin() + hopSize, input.begin() + hopSize + overlapSize, input.begin());

        writePosition = (int) ((float) fftSize * overlap);
    }

    for (int c = 0; c < numChannels; ++c)
        inputBuffers[(size_t) c][(size_t) writePosition] = inputGain * frame[c];

    ++writePosition;
}

template <typename SampleType>
void STFTProcessor<SampleType>::onFrame (std::vector<std::vector<SampleType>>* spectra) noexcept
{
    auto& rows = history->frames;
    const int numRows = (int) rows.size();

    if (++history->current == numRows)
        history->current = 0;

    auto& newest = rows[(size_t) history->current];

    for (int c = 0; c < history->numChannels; ++c)
    {
        auto& frame = newest[(size_t) c];
        const auto* spectrum = (*spectra)[(size_t) c].data();
        auto* magnitudes = frame.magnitude.data();
        auto* phasors = reinterpret_cast<SampleType*> (frame.phasor.data());

        // The bin divided by its magnitude is the phase as a unit phasor: no arctangent here and
        // no sine or cosine at resynthesis, the same values within rounding. The square roots go
        // through Eigen, whose vector square root (unlike std::sqrt, which may set errno) keeps the
        // loop vectorised; a zero magnitude divides by one and is steered to (1, 0) by arithmetic
        // rather than a branch, for the same reason.
        for (int k = 0; k < frame.numBins; ++k)
            magnitudes[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];

        Eigen::Map<Eigen::Array<SampleType, Eigen::Dynamic, 1>> (magnitudes, frame.numBins) =
            Eigen::Map<const Eigen::Array<SampleType, Eigen::Dynamic, 1>> (magnitudes, frame.numBins).sqrt();

        for (int k = 0; k < frame.numBins; ++k)
        {
            const SampleType noPhase = magnitudes[k] > SampleType (0) ? SampleType (0) : SampleType (1);
            const SampleType hasPhase = SampleType (1) - noPhase;
            const SampleType divisor = magnitudes[k] + noPhase;
            phasors[2 * k] = spectrum[2 * k] / divisor * hasPhase + noPhase;
            phasors[2 * k + 1] = spectrum[2 * k + 1] / divisor * hasPhase;
        }
    }

    processFrame();

    int row = history->current - resynthesisDelay;

    if (row < 0)
        row += numRows;

    auto& s = synthesis;
    const int numBins = s.fftSize / 2 + 1;
    const SampleType outputGain = SampleType (1) / s.synthesisScale;

    for (int c = 0; c < s.numChannels; ++c)
    {
        const auto& frame = rows[(size_t) row][(size_t) c];
        const auto* magnitudes = frame.magnitude.data();
        const auto* phasors = reinterpret_cast<const SampleType*> (frame.phasor.data());
        auto* buffer = s.fftBuffers[(size_t) c].data();

        for (int k = 0; k < numBins; ++k)
        {
            buffer[2 * k] = magnitudes[k] * phasors[2 * k];
            buffer[2 * k + 1] = magnitudes[k] * phasors[2 * k + 1];
        }
    }

    int paired = 0;

    for (; paired + 1 < s.numChannels; paired += 2)
        s.fft.performRealOnlyInverseTransformPair (s.fftBuffers[(size_t) paired].data(), s.fftBuffers[(size_t) paired + 1].data());

    for (; paired < s.numChannels; ++paired)
        s.fft.performRealOnlyInverseTransform (s.fftBuffers[(size_t) paired].data());

    for (int c = 0; c < s.numChannels; ++c)
    {
        const auto* buffer = s.fftBuffers[(size_t) c].data();

        // The overlap-add goes straight into the ring for the hop that is complete and into the
        // shifted accumulator for the rest, so that no pass adds into samples about to move.
        auto* accumulator = s.accumulators[(size_t) c].data();
        const auto* window = s.window.data();
        auto& ring = *output;
        const int capacity = (int) ring.frames.size();

        for (int j = 0, slot = ring.writeIndex; j < s.hopSize; ++j)
        {
            ring.frames[(size_t) slot][(size_t) c] = accumulator[j] + buffer[j] * window[j] * outputGain;

            if (++slot == capacity)
                slot = 0;
        }

        for (int i = 0; i < s.overlapSize; ++i)
            accumulator[i] = accumulator[i + s.hopSize] + buffer[i + s.hopSize] * window[i + s.hopSize] * outputGain;

        std::fill (accumulator + s.overlapSize, accumulator + s.fftSize, SampleType (0));
    }

    if (s.hopSize > 0)
    {
        auto& ring = *output;
        const int capacity = (int) ring.frames.size();
        ring.writeIndex = (ring.writeIndex + s.hopSize) % capacity;

        // Past the capacity the oldest frames have been overwritten; the count must not claim them.
        ring.available = std::min (ring.available + s.hopSize, capacity);
    }
}

template class STFTProcessor<float>;
