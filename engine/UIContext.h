#pragma once

#include "engine/SampleDisplayFifo.h"
#include "engine/SpectrumDisplayFifo.h"
#include "engine/UserSettingsStore.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

/** What the editor reads of the processor: display FIFOs (audio thread -> message thread), the
    parameter state, the user settings and the current preparation's numbers (atomics, so the
    editor may read them while a host prepares on another thread). */
struct UIContext
{
    SpectrumDisplayFifo inputSpectrum;
    SpectrumDisplayFifo outputSpectrum;
    SpectrumDisplayFifo removedSpectrum;
    SpectrumDisplayFifo gainMask;

    SampleDisplayFifo inputSamples;
    SampleDisplayFifo outputSamples;

    std::atomic<float> frameLevel { 0.0f };

    juce::AudioProcessorValueTreeState* parameters = nullptr;

    UserSettingsStore appProperties;

    std::atomic<float> sampleRate { 48000.0f }; // Hz
    std::atomic<float> fftSize { 2048.0f };     // frame size N
    std::atomic<int> latencySamples { 0 };      // 2.5 N after preparation
};
