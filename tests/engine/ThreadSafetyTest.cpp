// The processor driven from several threads at once, the way VST3 hosts drive it: the audio thread
// processes small blocks and applies parameter changes inside them, while the message thread moves
// parameters, saves and restores the state, opens and closes the editor and runs its timers, and a
// background thread restores states. Meant to run under ThreadSanitizer too (tools/run-sanitizer-tests.sh).
#include "ProcessorTestSupport.h"
#include "editor/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
constexpr int blockSize = 32;
const char* const parameterIds[] = { ParameterIds::sensitivity, ParameterIds::maxReduction, ParameterIds::bypass };

/** The host's audio thread: 32-sample blocks of a speech-like test signal, each cut in two by a
    parameter change delivered as JUCE's VST3 wrapper delivers one (setValue, then the listeners, on
    the audio thread); every 17th block goes through the host's bypass. Records what it saw. */
class AudioThread
{
public:
    explicit AudioThread (QuenvarAudioProcessor& p) : processor (p) {}

    ~AudioThread() { stop(); }

    void start()
    {
        running = true;
        thread = std::thread ([this] { run(); });
    }

    void stop()
    {
        running = false;

        if (thread.joinable())
            thread.join();
    }

    /** Spins (with the message loop running) until at least count more blocks were processed. */
    void waitForBlocks (int count)
    {
        const auto target = blocks.load() + count;

        while (blocks.load() < target)
            editortest::pumpMessages (2);
    }

    std::atomic<int> blocks { 0 };
    std::atomic<int> nonFiniteSamples { 0 };
    std::atomic<float> largestMagnitude { 0.0f };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (11);
        std::int64_t sampleIndex = 0;
        float peak = 0.0f;

        while (running)
        {
            const auto n = blocks.load();

            for (int i = 0; i < blockSize; ++i, ++sampleIndex)
            {
                const auto t = (double) sampleIndex / 48000.0;
                const auto envelope = (float) (0.5 + 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 3.0 * t));
                const auto tone = 0.2f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t);

                for (int c = 0; c < 2; ++c)
                    buffer.setSample (c, i, envelope * (tone + 0.05f * (random.nextFloat() - 0.5f)));
            }

            const auto split = 1 + n % (blockSize - 1);
            juce::AudioBuffer<float> first (buffer.getArrayOfWritePointers(), 2, 0, split);
            juce::AudioBuffer<float> second (buffer.getArrayOfWritePointers(), 2, split, blockSize - split);
            const auto bypassed = n % 17 == 0;

            process (first, midi, bypassed);
            changeParameterInsideBlock (n, random);
            process (second, midi, bypassed);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                {
                    const auto x = buffer.getSample (c, i);

                    if (! std::isfinite (x))
                        ++nonFiniteSamples;
                    else
                        peak = std::max (peak, std::abs (x));
                }

            largestMagnitude = peak;
            ++blocks;
        }
    }

    void process (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi, bool bypassed)
    {
        if (bypassed)
            processor.processBlockBypassed (block, midi);
        else
            processor.processBlock (block, midi);
    }

    void changeParameterInsideBlock (int n, juce::Random& random)
    {
        // The bypass switch flips rarely, the knobs on most blocks.
        const auto index = n % 50 == 0 ? 2 : n % 2;
        auto* parameter = processor.parameters.getParameter (parameterIds[index]);
        const auto value = index == 2 ? (parameter->getValue() < 0.5f ? 1.0f : 0.0f) : random.nextFloat();

        parameter->setValue (value);
        parameter->sendValueChangedMessageToListeners (value);
    }

    QuenvarAudioProcessor& processor;
    std::atomic<bool> running { false };
    std::thread thread;
};

using processor_test::setParameter;
const auto parameterValue = processor_test::valueOf;

juce::MemoryBlock stateWith (float sensitivity, float reduction, bool bypass)
{
    QuenvarAudioProcessor source;
    setParameter (source, ParameterIds::sensitivity, sensitivity);
    setParameter (source, ParameterIds::maxReduction, reduction);
    setParameter (source, ParameterIds::bypass, bypass ? 1.0f : 0.0f);

    juce::MemoryBlock state;
    source.getStateInformation (state);
    return state;
}

void expectCleanAudio (const AudioThread& audio)
{
    EXPECT_EQ (audio.nonFiniteSamples.load(), 0);

    // The test signal peaks at 0.225 and the mask only reduces; overlap-add of masked frames can
    // raise a peak somewhat, never by this much.
    EXPECT_LT (audio.largestMagnitude.load(), 1.0f);
}

class ThreadSafety : public ::testing::Test
{
protected:
    void SetUp() override
    {
        editortest::ignoreXErrors();
        processor = std::make_unique<QuenvarAudioProcessor>();
        processor->prepareToPlay (48000.0, blockSize);
    }

    void TearDown() override
    {
        closeEditor();
        processor.reset();
        editortest::pumpMessages (10);
    }

    void openEditor()
    {
        if (editor == nullptr)
            editor = processor->createEditorIfNeeded();
    }

    void closeEditor()
    {
        // As the wrapper does when the host closes the window.
        if (editor != nullptr)
        {
            processor->editorBeingDeleted (editor);
            delete editor;
            editor = nullptr;
        }
    }

    std::unique_ptr<QuenvarAudioProcessor> processor;
    juce::AudioProcessorEditor* editor = nullptr;
};

TEST_F (ThreadSafety, MessageThreadMovesParametersSavesRestoresAndOpensTheEditorWhileAudioRuns)
{
    const juce::MemoryBlock states[] = { stateWith (20.0f, 10.0f, false), stateWith (90.0f, 35.5f, false),
                                         stateWith (50.0f, unlimitedReductionDb, true) };
    AudioThread audio (*processor);
    audio.start();

    juce::Random random (5);
    juce::MemoryBlock saved;

    for (int step = 0; step < 400; ++step)
    {
        const auto* id = parameterIds[step % 3];
        auto* parameter = processor->parameters.getParameter (id);
        parameter->setValueNotifyingHost (random.nextFloat());

        if (step % 5 == 0)
            processor->getStateInformation (saved);

        if (step % 7 == 3)
            processor->setStateInformation (states[step % 3].getData(), (int) states[step % 3].getSize());

        if (step % 11 == 5)
            processor->setStateInformation (saved.getData(), (int) saved.getSize());

        if (step % 40 == 0)
            openEditor();
        else if (step % 40 == 25)
            closeEditor();

        editortest::pumpMessages (1);

        // Keep the message thread from running far ahead: every step overlaps some audio.
        if (step % 20 == 0)
            audio.waitForBlocks (10);
    }

    audio.stop();
    expectCleanAudio (audio);
    EXPECT_GE (audio.blocks.load(), 200);

    // Whatever the two threads did last, the state a host saves now restores to the same values.
    processor->getStateInformation (saved);
    QuenvarAudioProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    for (auto* id : parameterIds)
        EXPECT_EQ (parameterValue (restored, id), parameterValue (*processor, id)) << id;
}

TEST_F (ThreadSafety, StateRestoredFromABackgroundThreadWhileTheEditorIsOpenReachesTheKnobs)
{
    const juce::MemoryBlock states[] = { stateWith (20.0f, 10.0f, false), stateWith (80.0f, 30.0f, false) };
    openEditor();
    auto* ourEditor = dynamic_cast<QuenvarAudioProcessorEditor*> (editor);
    ASSERT_NE (ourEditor, nullptr);

    AudioThread audio (*processor);
    audio.start();

    std::atomic<int> restores { 0 };
    std::thread background ([&] {
        for (int i = 0; i < 200; ++i)
        {
            const auto& state = states[i % 2];
            processor->setStateInformation (state.getData(), (int) state.getSize());
            ++restores;
            std::this_thread::yield();
        }
    });

    // Meanwhile the message thread runs the editor's timers and attachments, and a host that saves
    // its project at that moment asks for the state.
    juce::MemoryBlock saved;

    while (restores.load() < 200)
    {
        editortest::pumpMessages (2);
        processor->getStateInformation (saved);
    }

    background.join();
    audio.stop();
    expectCleanAudio (audio);
    EXPECT_GT (saved.getSize(), 0u);

    // With the audio thread's own changes over, one more restore from a background thread must
    // reach the parameters and, once its asynchronous update arrives, the knobs.
    const auto finalState = stateWith (65.0f, 25.5f, false);
    std::thread last ([&] { processor->setStateInformation (finalState.getData(), (int) finalState.getSize()); });
    last.join();

    EXPECT_EQ (parameterValue (*processor, ParameterIds::sensitivity), 65.0f);
    EXPECT_EQ (parameterValue (*processor, ParameterIds::maxReduction), 25.5f);

    // The knobs follow through the message queue, which the restores before may have filled.
    editortest::pumpMessagesUntil ([&] {
        return ourEditor->controls.sensitivityKnob.getValue() == 65.0
               && std::abs (ourEditor->controls.reductionKnob.getValue() - 25.5) < 1.0e-4;
    });
    EXPECT_EQ (ourEditor->controls.sensitivityKnob.getValue(), 65.0);
    EXPECT_NEAR (ourEditor->controls.reductionKnob.getValue(), 25.5, 1.0e-4);
}

TEST_F (ThreadSafety, EditorSurvivesRepreparationBetweenAudioRuns)
{
    // A host that changes the sample rate with the window open stops audio, prepares, restarts.
    openEditor();

    for (const auto rate : { 44100.0, 96000.0, 22050.0, 48000.0 })
    {
        processor->prepareToPlay (rate, blockSize);
        editortest::pumpMessages (5);

        AudioThread audio (*processor);
        audio.start();
        audio.waitForBlocks (300);
        audio.stop();

        expectCleanAudio (audio);
        EXPECT_EQ (processor->uiContext.sampleRate.load(), (float) rate);
    }
}
} // namespace
