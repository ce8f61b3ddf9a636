#pragma once

// Helpers shared by the processor tests: parameters by id, state blobs and the "restores nothing" check.
#include "engine/PluginParameters.h"
#include "engine/QuenvarAudioProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace processor_test
{
inline void setParameter (QuenvarAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

inline float valueOf (QuenvarAudioProcessor& processor, const char* id)
{
    return processor.parameters.getRawParameterValue (id)->load();
}

/** A blob in the binary XML layout: magic, length field, text, zero byte. */
inline juce::MemoryBlock stateBlob (const juce::String& text, int lengthField)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt (lengthField);
    out << text;
    out.writeByte (0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock stateBlob (const juce::String& text)
{
    return stateBlob (text, (int) text.getNumBytesAsUTF8());
}

/** A file of the committed fuzzing corpus. */
inline juce::MemoryBlock corpusBlob (const char* name)
{
    juce::MemoryBlock blob;
    EXPECT_TRUE (juce::File (OSTREL2_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/state").getChildFile (name).loadFileAsData (blob)) << name;
    return blob;
}

/** Restores the blob into a processor holding sensitivity 17 and the plug-in's own version and expects both kept. */
inline void expectRestoresNothing (const juce::MemoryBlock& blob, const juce::String& what = {})
{
    QuenvarAudioProcessor processor;
    setParameter (processor, ParameterIds::sensitivity, 17.0f);
    processor.currentVersion = JucePlugin_VersionString;
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 17.0f) << what;
    EXPECT_EQ (processor.currentVersion, JucePlugin_VersionString) << what;
}

/** The committed demo recording (48 kHz mono speech), or an empty buffer if it cannot be read. */
inline juce::AudioBuffer<float> loadDemoSpeech()
{
    const auto file = juce::File (OSTREL2_SOURCE_DIR).getChildFile ("resources/demo/reverberant-speech.wav");
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> audio (1, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, false);
    return audio;
}
} // namespace processor_test
