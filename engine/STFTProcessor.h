#pragma once

#include "engine/RealFFT.h"

#include <juce_core/juce_core.h>

#include <complex>
#include <functional>
#include <memory>
#include <vector>

/** Multichannel short-time Fourier engine: sample frames in, one hop of resynthesised sample frames
    out per analysed frame, delayed by 2.5 N samples. prepare allocates (not real-time); pushSample,
    onFrame and processFrame run on the audio thread without allocating or locking. */
template <typename SampleType>
class STFTProcessor
{
public:
    /** One channel's spectrum of bins 0 to N/2: magnitudes (linear, input scale) and phases as
        unit phasors e^(i phase) ((1, 0) where the magnitude is 0). Resynthesis takes magnitude
        times phasor, so scaling a magnitude scales its bin. */
    struct SpectrumFrame
    {
        std::vector<SampleType> magnitude;
        std::vector<std::complex<SampleType>> phasor;
        int numBins = 0;
    };

    /** Ring of the last historySize analysed frames (rows), each holding one SpectrumFrame per channel. */
    struct SpectrumHistory
    {
        int numChannels = 0;
        std::vector<std::vector<SpectrumFrame>> frames;
        int current = 0;
    };

    /** Ring of resynthesised sample frames (one value per channel); written by onFrame and drained by
        the caller, both on the audio thread. The oldest unread frame is (writeIndex - available) mod size. */
    struct OutputFrameFifo
    {
        int writeIndex = 0;
        int numChannels = 0;
        std::vector<std::vector<SampleType>> frames;
        int available = 0;
    };

    /** Input side: windows the last N samples of each channel and transforms them every hop (audio thread). */
    struct AnalysisStage
    {
        SampleType inputGain = SampleType (1);
        int numChannels = -1;
        std::vector<std::vector<SampleType>> inputBuffers;
        int fftSize = 0;
        float overlap = 0.0f;
        int hopSize = 0;
        int overlapSize = 0;
        int writePosition = 0;
        std::vector<SampleType> window;
        std::vector<SampleType> inputFrame;
        std::vector<std::vector<SampleType>> fftBuffers;
        RealFFT fft;
        std::function<void (std::vector<std::vector<SampleType>>*)> frameCallback;

        /** Stores one sample per channel; runs the frame step first when the input window is full. */
        void pushSample (const SampleType* frame) noexcept;
    };

    /** Output side: inverse transform, window and overlap-add of the delayed frame (audio thread). */
    struct SynthesisStage
    {
        SampleType synthesisScale = SampleType (1);
        std::vector<std::vector<SampleType>> accumulators;
        std::vector<std::vector<SampleType>> fftBuffers;
        int numChannels = -1;
        int fftSize = 0;
        float overlap = 0.0f;
        int hopSize = 0;
        int overlapSize = 0;
        std::vector<SampleType> outputFrame;
        std::vector<SampleType> window;
        RealFFT fft;
    };

    STFTProcessor() = default;
    virtual ~STFTProcessor() = default;

    /** Sizes and primes everything for frame size fftSize (a power of two), the overlap fraction,
        the channel count and the largest block; allocates. */
    virtual void prepare (int fftSize, float overlap, int numChannels, int maxBlockSize);

    /** Pushes one sample frame (numChannels values); may run one whole frame step. */
    void pushSample (const SampleType* frame) noexcept { analysis.pushSample (frame); }

    /** Per-frame hook, called after the newest frame enters the history and before the frame
        resynthesisDelay rows back is resynthesised. */
    virtual void processFrame() {}

    /** The frame step: stores the newest spectra, runs processFrame, resynthesises one hop. */
    void onFrame (std::vector<std::vector<SampleType>>* spectra) noexcept;

    std::unique_ptr<SpectrumHistory> history;
    int historySize = 5;
    int resynthesisDelay = 3;
    int numChannels = -1;
    AnalysisStage analysis;
    SynthesisStage synthesis;
    std::unique_ptr<OutputFrameFifo> output;

private:
    JUCE_DECLARE_NON_COPYABLE (STFTProcessor)
};
