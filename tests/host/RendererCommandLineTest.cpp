// The ostrel2-render command line as a user runs it: good renders come out aligned and complete,
// bad input fails with a message, a non-zero exit and no output file (not even a partial one).
#include "HostTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace HostTestSupport;

// exitCode stays -1 when the process fails to start, so a failed launch still counts as a non-zero
// exit.
struct RunResult
{
    int exitCode = -1;
    juce::String output;
};

// Standard output and standard error are captured together into output, which is read to the end
// before the exit code is taken. The wait is capped at 120000 ms, two minutes.
RunResult runRenderer (const juce::StringArray& arguments)
{
    // The executable comes first, followed by each argument as its own entry, so paths containing
    // spaces need no quoting.
    juce::StringArray command { OSTREL2_RENDER_EXECUTABLE };
    command.addArray (arguments);

    juce::ChildProcess process;
    RunResult result;

    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return result;

    result.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (120000);
    result.exitCode = (int) process.getExitCode();
    return result;
}

class RendererCommandLineTest : public ::testing::Test
{
protected:
    // Each test gets its own folder under the build tree, named after the test. The folder is
    // deleted first, so files from an earlier run cannot show up as leftovers.
    void SetUp() override
    {
        folder = juce::File (OSTREL2_BINARY_DIR).getChildFile ("test-output/renderer").getChildFile (::testing::UnitTest::GetInstance()->current_test_info()->name());
        folder.deleteRecursively();
        ASSERT_TRUE (folder.createDirectory());
    }

    // Removes everything the test and the renderer wrote.
    void TearDown() override { folder.deleteRecursively(); }

    // Everything in the folder except the inputs the test wrote itself.
    juce::StringArray leftovers (const juce::StringArray& inputs) const
    {
        juce::StringArray names;

        // Lists visible files and folders, skipping the names the test wrote as inputs.
        for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false))
            if (! inputs.contains (file.getFileName()))
                names.add (file.getFileName());

        // The first search ignores hidden files, so this search reports every dot-prefixed file as
        // well, and a hidden temporary file left behind still counts.
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, ".*"))
            names.add (file.getFileName());

        return names;
    }

    juce::File folder;
};

TEST_F (RendererCommandLineTest, BadInputFailsCleanly)
{
    const auto mono = folder.getChildFile ("mono.wav");
    const auto threeChannels = folder.getChildFile ("three.wav");
    const auto text = folder.getChildFile ("text.wav");
    // Gives one valid mono file, one valid file with too many channels, and a text file under a
    // .wav name.
    ASSERT_TRUE (writeWav (mono, makeNoise (1, 4800, 0.1f, 1), 48000.0, 16));
    ASSERT_TRUE (writeWav (threeChannels, makeNoise (3, 4800, 0.1f, 2), 48000.0, 16));
    ASSERT_TRUE (text.replaceWithText ("RIFF? no, just text"));
    // These are the names leftovers ignores; anything else in the folder fails the case.
    const juce::StringArray inputs { "mono.wav", "three.wav", "text.wav" };

    // Neither path is ever created. In a passing case out.wav must still be absent afterwards.
    const auto out = folder.getChildFile ("out.wav").getFullPathName();
    const auto missing = folder.getChildFile ("missing.wav").getFullPathName();

    struct Case
    {
        const char* label;
        juce::StringArray arguments;
        const char* message;
    };

    // Each row pairs a command line with a substring that the renderer's message must contain.
    const Case table[] = {
        { "missing input", { missing, out }, "no such file" },
        { "unknown option", { mono.getFullPathName(), out, "--loud" }, "unknown option --loud" },
        { "three channels", { threeChannels.getFullPathName(), out }, "3 channels" },
        { "not audio", { text.getFullPathName(), out }, "not a readable" },
        { "bad number", { mono.getFullPathName(), out, "--reduction", "12dB" }, "bad number for --reduction" },
        { "sensitivity out of range", { mono.getFullPathName(), out, "--sensitivity", "0" }, "--sensitivity must lie between 1 and 100" },
        { "reduction out of range", { mono.getFullPathName(), out, "--reduction", "41" }, "--reduction must lie between 0 and 40" },
        { "fractional block", { mono.getFullPathName(), out, "--block", "10.5" }, "whole number" },
        { "missing value", { mono.getFullPathName(), out, "--block" }, "needs a value" },
        { "one file only", { mono.getFullPathName() }, "missing input or output" },
        { "missing plug-in", { mono.getFullPathName(), out, "--plugin", folder.getChildFile ("None.vst3").getFullPathName() }, "None.vst3" },
        { "output folder missing", { mono.getFullPathName(), folder.getChildFile ("no/such/out.wav").getFullPathName() }, "folder does not exist" },
    };

    for (const auto& testCase : table)
    {
        // Tags any failure with the row's label, since all rows run inside one test.
        SCOPED_TRACE (testCase.label);
        const auto result = runRenderer (testCase.arguments);

        // Every row is checked three ways: non-zero exit, the expected text, and the program-name
        // prefix on the message.
        EXPECT_NE (result.exitCode, 0);
        EXPECT_TRUE (result.output.contains (testCase.message)) << result.output;
        EXPECT_TRUE (result.output.startsWith ("ostrel2-render: ")) << result.output;
        // Checked after every row, so a stray output or partial file is pinned to the row that
        // left it.
        EXPECT_EQ (leftovers (inputs).joinIntoString (", "), "");
    }
}

TEST_F (RendererCommandLineTest, ExistingOutputSurvivesAFailedRender)
{
    const auto out = folder.getChildFile ("out.wav");
    // Seeds an earlier result, which a failed render must leave byte for byte unchanged.
    ASSERT_TRUE (out.replaceWithText ("previous result"));

    const auto result = runRenderer ({ folder.getChildFile ("missing.wav").getFullPathName(), out.getFullPathName() });

    EXPECT_NE (result.exitCode, 0);
    EXPECT_EQ (out.loadFileAsString(), "previous result");
    // "*" matches everything, so a count of 1 means nothing was created beside out.wav.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

struct RenderCase
{
    const char* label;
    int numChannels;
    double sampleRate;
    // Extra options are appended after the input and output paths.
    juce::StringArray options;
};

TEST_F (RendererCommandLineTest, FlatRendersLineUpWithTheInput)
{
    // Without reduction (or bypassed) the renderer must hand back the input itself: same length,
    // same rate, every sample in place, as 32-bit float.
    const RenderCase table[] = {
        { "mono, no reduction", 1, 48000.0, { "--reduction", "0" } },
        { "stereo, bypass, odd blocks", 2, 44100.0, { "--bypass", "--block", "333" } },
        { "mono 96 kHz, long blocks", 1, 96000.0, { "--reduction", "0", "--sensitivity", "1", "--block", "4096" } },
    };

    // in.wav and out.wav are reused across rows. out.wav is deleted first, so an earlier row's
    // output cannot satisfy this row's checks.
    for (const auto& testCase : table)
    {
        SCOPED_TRACE (testCase.label);
        const auto in = folder.getChildFile ("in.wav");
        const auto out = folder.getChildFile ("out.wav");
        out.deleteFile();

        // 30011 samples is not a multiple of 333 or 4096, so each render ends on a partial block.
        // The fixed seed makes every run identical.
        auto input = makeNoise (testCase.numChannels, 30011, 0.4f, 5);
        // A lone 0.99 peak on channel 0 makes any shift in time plain.
        input.setSample (0, 12345, 0.99f);
        ASSERT_TRUE (writeWav (in, input, testCase.sampleRate));

        juce::StringArray arguments { in.getFullPathName(), out.getFullPathName() };
        arguments.addArray (testCase.options);
        const auto result = runRenderer (arguments);
        ASSERT_EQ (result.exitCode, 0) << result.output;

        double sampleRate = 0.0;
        int bits = 0;
        bool isFloat = false;
        // Reads the rate, bit depth and float flag back through the pointers.
        const auto rendered = readAudio (out, &sampleRate, &bits, &isFloat);

        EXPECT_EQ (sampleRate, testCase.sampleRate);
        EXPECT_EQ (bits, 32);
        EXPECT_TRUE (isFloat);
        ASSERT_EQ (rendered.getNumChannels(), input.getNumChannels());
        ASSERT_EQ (rendered.getNumSamples(), input.getNumSamples());
        // An offset of 0 means the renderer itself removes the plug-in's latency, so output and
        // input line up sample for sample.
        EXPECT_LT (maxDelayedDifference (input, rendered, 0), 1.0e-4f);
        EXPECT_EQ (leftovers ({ "in.wav", "out.wav" }).joinIntoString (", "), "");
    }
}

TEST_F (RendererCommandLineTest, DefaultRenderOfTheDemoRemovesEnergy)
{
    // Runs with default options only, so reduction is in effect.
    const auto demo = juce::File (OSTREL2_SOURCE_DIR).getChildFile ("resources/demo/reverberant-speech.wav");
    const auto out = folder.getChildFile ("demo-out.wav");

    const auto result = runRenderer ({ demo.getFullPathName(), out.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    // The renderer's report must state a latency of 5120 samples.
    EXPECT_TRUE (result.output.contains ("latency 5120")) << result.output;

    const auto input = readAudio (demo);
    const auto rendered = readAudio (out);
    // The render keeps the input's length even though the plug-in delays its output.
    ASSERT_EQ (rendered.getNumSamples(), input.getNumSamples());

    // Only channel 0 is compared. Its RMS level must fall, and must stay above zero so that
    // silence cannot pass.
    EXPECT_LT (rendered.getRMSLevel (0, 0, rendered.getNumSamples()), input.getRMSLevel (0, 0, input.getNumSamples()));
    EXPECT_GT (rendered.getRMSLevel (0, 0, rendered.getNumSamples()), 0.0f);
}
} // namespace
