// The built module driven through its VST3 entry point alone, as a host's audio thread calls it:
// not one heap call anywhere inside IAudioProcessor::process, JUCE's wrapper included.
#include "AllocationCounter.h"
#include "HostTestSupport.h"
#include "Vst3ModuleInfo.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace
{
using namespace Steinberg;

// The module loaded with dlopen and entered as a Linux VST3 host does; unloaded in reverse order.
class RawModule
{
public:
    // Opens the library with RTLD_NOW, so unresolved symbols fail here rather than during a later
    // call, and with RTLD_LOCAL, so its symbols stay out of the global namespace. If any step
    // fails, the members keep their defaults and the test sees a null factory.
    explicit RawModule (const juce::File& binary)
        : handle (dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
    {
        if (handle == nullptr)
            return;

        // Both entry points are looked up before either is called. ModuleEntry receives the
        // library handle, and the factory is fetched only after entry has reported success.
        auto entry = reinterpret_cast<bool (*) (void*)> (dlsym (handle, "ModuleEntry"));
        auto getFactory = reinterpret_cast<IPluginFactory* (*) ()> (dlsym (handle, "GetPluginFactory"));
        // Records whether ModuleEntry succeeded, so the destructor calls ModuleExit only to pair
        // with a successful entry.
        entered = entry != nullptr && entry (handle);

        if (entered && getFactory != nullptr)
            factory = getFactory();
    }

    // Undoes construction in reverse: the factory is released, then ModuleExit runs, then the
    // library is closed, so no module code runs after dlclose.
    ~RawModule()
    {
        if (factory != nullptr)
            factory->release();

        if (entered)
            if (auto exitModule = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit")))
                exitModule();

        if (handle != nullptr)
            dlclose (handle);
    }

    // Copies would release the factory, call ModuleExit and close the same handle twice.
    RawModule (const RawModule&) = delete;
    RawModule& operator= (const RawModule&) = delete;

    // Each of these stays null or false when its step of construction failed.
    void* handle = nullptr;
    bool entered = false;
    IPluginFactory* factory = nullptr;
};

// The rate and block length go both to setupProcessing and into numSamples of every process call.
struct Case
{
    double sampleRate;
    int blockSize;
};

// Lets gtest print the parameter readably in failure messages.
void PrintTo (const Case& c, std::ostream* os)
{
    *os << c.sampleRate << " Hz, blocks of " << c.blockSize;
}

class ProcessCallAllocation : public ::testing::TestWithParam<Case>
{
};

TEST_P (ProcessCallAllocation, NoHeapCallInsideProcess)
{
    // The test is skipped when the counter cannot observe the heap, because a count of zero would
    // then prove nothing.
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "a sanitizer runtime owns malloc";

    const auto [sampleRate, blockSize] = GetParam();
    RawModule module (Vst3ModuleInfo::findModuleBinary (HostTestSupport::getBundle()));
    // The factory is null if the open, the entry or the lookup failed; dlerror() then shows the
    // loader's message.
    ASSERT_NE (module.factory, nullptr) << dlerror();

    Vst::IComponent* component = nullptr;

    // Instantiates the first class whose category is the audio effect class. The loop ends as soon
    // as component is set, so the controller class is never created.
    for (int32 i = 0; i < module.factory->countClasses() && component == nullptr; ++i)
    {
        PClassInfo info {};

        if (module.factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            module.factory->createInstance (info.cid, Vst::IComponent_iid, reinterpret_cast<void**> (&component));
    }

    ASSERT_NE (component, nullptr);
    // No host context is passed to initialize.
    ASSERT_EQ (component->initialize (nullptr), kResultOk);

    Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ (component->queryInterface (Vst::IAudioProcessor_iid, reinterpret_cast<void**> (&processor)), kResultOk);

    // Both buses are stereo, to match the two input and two output channel buffers below.
    Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
    EXPECT_EQ (processor->setBusArrangements (&stereo, 1, &stereo, 1), kResultOk);
    EXPECT_EQ (component->activateBus (Vst::kAudio, Vst::kInput, 0, true), kResultOk);
    EXPECT_EQ (component->activateBus (Vst::kAudio, Vst::kOutput, 0, true), kResultOk);

    // Fields in order are process mode, sample size, maximum samples per block and sample rate.
    // Here the maximum is also every call's actual block size.
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
    ASSERT_EQ (processor->setupProcessing (setup), kResultOk);
    // setupProcessing comes before activation, and setProcessing comes last, which is the order a
    // VST3 host uses.
    ASSERT_EQ (component->setActive (true), kResultOk);
    processor->setProcessing (true);

    // The buffers are sized once, before counting starts, so the test's own vectors never touch
    // the heap inside the counted region.
    std::vector<std::vector<float>> inputs (2, std::vector<float> ((std::size_t) blockSize));
    std::vector<std::vector<float>> outputs (2, std::vector<float> ((std::size_t) blockSize));
    float* inputPointers[] = { inputs[0].data(), inputs[1].data() };
    float* outputPointers[] = { outputs[0].data(), outputs[1].data() };

    Vst::AudioBusBuffers inputBus {}, outputBus {};
    inputBus.numChannels = 2;
    inputBus.channelBuffers32 = inputPointers;
    outputBus.numChannels = 2;
    outputBus.channelBuffers32 = outputPointers;

    // Zero-initialising leaves no parameter changes, events or process context, so each call
    // carries only the audio buffers.
    Vst::ProcessData data {};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = blockSize;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inputBus;
    data.outputs = &outputBus;

    // The sample index runs on across calls, so the sine continues between blocks without a jump.
    long sample = 0;

    // Fills the existing buffers in place: channel c is a sine of amplitude 0.25 at 0.01·(c+1)
    // radians per sample. For example, sample 100 on channel 1 gives 0.25·sin(2.0). The lambda
    // then calls process with the same data struct every time.
    auto processOneBlock = [&] {
        for (int i = 0; i < blockSize; ++i, ++sample)
            for (std::size_t c = 0; c < 2; ++c)
                inputs[c][(std::size_t) i] = 0.25f * std::sin (0.01f * (float) sample * (float) (c + 1));

        return processor->process (data);
    };

    // Past the first frames and the network's memory, then a second's worth of blocks counted as a
    // whole: every one of them a complete process call, frame steps included.
    for (int block = 0; block < 50; ++block)
        ASSERT_EQ (processOneBlock(), kResultOk);

    // This is integer division, about one second of audio: 48000/512 gives 93 calls, while
    // 48000/32 and 96000/64 each give 1500.
    const int numBlocks = (int) sampleRate / blockSize;
    std::size_t allocations = 0, heapCalls = 0;
    {
        // The counts are read inside this scope. Printing and the assertions below, which may
        // allocate, happen after the counter is gone.
        ScopedAllocationCounter counter;

        for (int block = 0; block < numBlocks; ++block)
            processOneBlock();

        allocations = counter.getNumAllocations();
        heapCalls = counter.getNumHeapCalls();
    }

    std::cout << "process calls: " << numBlocks << ", allocations: " << allocations << ", heap calls: " << heapCalls << std::endl;
    // The requirement is zero heap calls; the failure message adds the mean number of allocations
    // per process call.
    EXPECT_EQ (heapCalls, 0u) << "allocations per process call: " << (double) allocations / numBlocks;

    // The output buffers keep what the last call wrote. A non-zero peak shows that the counted
    // calls really processed audio, rather than passing with zero counts by returning early.
    float peak = 0.0f;

    for (const auto& channel : outputs)
        for (const float value : channel)
            peak = std::max (peak, std::abs (value));

    EXPECT_GT (peak, 0.0f) << "the module put out nothing: the counted calls did not process";

    // Teardown reverses start-up: processing off, deactivate, release the queried processor
    // interface, terminate, then release the component. RawModule's destructor then releases the
    // factory and unloads the module.
    processor->setProcessing (false);
    component->setActive (false);
    processor->release();
    component->terminate();
    component->release();
}

INSTANTIATE_TEST_SUITE_P (Blocks, ProcessCallAllocation,
                          ::testing::Values (Case { 48000.0, 32 }, Case { 48000.0, 512 }, Case { 96000.0, 64 }),
                          [] (const auto& info) {
                              // Produces names such as "48000Hz512".
                              return std::to_string ((int) info.param.sampleRate) + "Hz" + std::to_string (info.param.blockSize);
                          });
} // namespace
