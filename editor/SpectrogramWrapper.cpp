/*
 * Owns four display views and shows one of them, chosen by mode, while a 20 ms timer drains the
 * matching UIContext FIFOs into it. Spectrum frames are popped whole, and each one scrolls its
 * spectrogram by one column. Raw samples are popped in equal counts from the input and output
 * FIFOs and fed to the waveform rings as scaled absolute levels. resetViews runs at construction
 * and on each user-settings change. It returns to the waveform view and clears the traces, the
 * spectrograms and the spectrum FIFOs.
 */
#include "editor/SpectrogramWrapper.h"

#include "engine/UIContext.h"

#include <cmath>

SpectrogramWrapper::SpectrogramWrapper (UIContext& uiContext)
    : context (&uiContext)
{
    // Each spectrogram gets its FIFO and a frame buffer that pop fills in place.
    const auto bind = [] (SpectrogramComponent& view, SpectrumDisplayFifo& fifo) {
        view.fifo = &fifo;
        // The FIFO's fixed frame length, so binding works before the processor has prepared the FIFO.
        view.frame.resize ((size_t) SpectrumDisplayFifo::frameLength);
    };

    bind (inputView, context->inputSpectrum);
    bind (outputView, context->outputSpectrum);
    bind (removedView, context->removedSpectrum);
    waveformView.inputFifo = &context->inputSamples;
    waveformView.outputFifo = &context->outputSamples;

    addAndMakeVisible (inputView);
    addAndMakeVisible (outputView);
    addAndMakeVisible (removedView);
    addAndMakeVisible (waveformView);

    // Kept so the destructor unregisters from the very object it registered with.
    userSettings = context->appProperties.getUserSettings();

    if (userSettings != nullptr)
        userSettings->addChangeListener (this);

    resetViews();
    // Reads the current sample rate and latency, so the waveform's point length matches the stream
    // before the first tick.
    waveformView.prepare (context->sampleRate.load(), context->latencySamples.load());
    startTimer (20);
}

SpectrogramWrapper::~SpectrogramWrapper()
{
    if (userSettings != nullptr)
        userSettings->removeChangeListener (this);

    stopTimer();
}

void SpectrogramWrapper::paint (juce::Graphics&)
{
}

void SpectrogramWrapper::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    switch (mode)
    {
        case 1:
        {
            // Example: for h = 165, t = 82, the input view covers rows 0..81 and the output view
            // starts at row 81 with height 84, so the two share their border row.
            const auto t = h / 2;
            inputView.setBounds (0, 0, w, t);
            outputView.setBounds (0, t - 1, w, h - t + 1);
            break;
        }
        case 2: outputView.setBounds (0, 0, w, h); break;
        case 3: removedView.setBounds (0, 0, w, h); break;
        case 4: waveformView.setBounds (0, 0, w, h); break;
        // Any other mode leaves every view's bounds unchanged.
        default: break;
    }
}

void SpectrogramWrapper::changeListenerCallback (juce::ChangeBroadcaster*)
{
    resetViews();
}

void SpectrogramWrapper::resetViews()
{
    mode = 4;

    inputView.setVisible (false);
    outputView.setVisible (false);
    removedView.setVisible (false);
    waveformView.setVisible (true);

    // Clears the traces but keeps each ring's write position.
    waveformView.rings[0]->clear();
    waveformView.rings[1]->clear();

    startTimer (20);

    for (auto* view : { &inputView, &outputView, &removedView })
        if (view->historyImage != nullptr)
            view->historyImage->clear (view->historyImage->getBounds(), juce::Colours::black);

    // Empties the spectrum FIFOs, so a spectrogram view does not draw frames left over from before
    // the reset.
    context->inputSpectrum.reset();
    context->outputSpectrum.reset();
    context->removedSpectrum.reset();

    // Lays out the view that mode 4 shows.
    resized();
}

bool SpectrogramWrapper::drainSpectrum (SpectrumDisplayFifo& fifo, SpectrogramComponent& view)
{
    auto pushed = false;

    // Each frame popped scrolls the view by one column, so a backlog of frames appears as several
    // columns at once.
    while (fifo.pop (view.frame.data()))
    {
        view.pushFrame();
        pushed = true;
    }

    return pushed;
}

void SpectrogramWrapper::drainSamples()
{
    auto& input = *waveformView.inputFifo;
    auto& output = *waveformView.outputFifo;

    const auto sampleRate = context->sampleRate.load();

    // The int is compared against the float rate; any change re-derives the point length and
    // latency from the new rate.
    if ((float) waveformView.lastSampleRate != sampleRate)
        waveformView.prepare (sampleRate, context->latencySamples.load());

    // Both rings take the same count, so their points cover the same stretches of the two streams.
    const auto n = juce::jmin (input.getNumAvailable(), output.getNumAvailable());

    if (n > 0)
    {
        auto* inputRing = waveformView.rings[0];
        auto* outputRing = waveformView.rings[1];

        // The whole input batch goes in before the output batch. Any surplus in the fuller FIFO
        // waits for the next tick.
        for (int i = 0; i < n; ++i)
            inputRing->push (std::abs ((float) ((double) input.pop() * 1.2)));

        for (int i = 0; i < n; ++i)
            outputRing->push (std::abs ((float) ((double) output.pop() * 1.2)));

        waveformView.repaint();
    }

    // The wrapper itself is repainted as well, even though its paint draws nothing.
    repaint();
}

void SpectrogramWrapper::timerCallback()
{
    switch (mode)
    {
        case 1:
        {
            auto pushed = drainSpectrum (context->inputSpectrum, inputView);
            // The drain comes before `|| pushed`, so the output FIFO is always drained even when
            // the input already pushed a frame.
            pushed = drainSpectrum (context->outputSpectrum, outputView) || pushed;

            if (pushed)
                repaint();
            break;
        }
        case 2:
            if (drainSpectrum (context->outputSpectrum, outputView))
                repaint();
            break;
        case 3:
            if (drainSpectrum (context->removedSpectrum, removedView))
                repaint();
            break;
        case 4:
            drainSamples();
            break;
        default:
            break;
    }
}
