/*
 * Parses the renderer's command line into a RenderOptions and rejects anything ambiguous instead
 * of guessing. Options and positional arguments may come in any order; each numeric option goes
 * through takeRanged, which takes the next argument, parses it strictly and checks its range,
 * while paths resolve against the working directory. A help flag skips the final checks; otherwise
 * exactly two positional paths are required, and they must differ after resolution.
 */
#include "RenderOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace
{
// juce::String::getFloatValue reads "12abc" as 12 and "abc" as 0; a typo must not silently become
// a setting, so numbers are parsed strictly.
bool parseNumber (const juce::String& text, double& value)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty())
        return false;

    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    errno = 0;
    value = std::strtod (utf8.c_str(), &end);
    // Success needs no range error, the whole string consumed and a finite value: "12abc" stops
    // early, "1e999" sets ERANGE, and "nan" or "inf" parse but are not finite.
    return errno == 0 && end == utf8.c_str() + utf8.size() && std::isfinite (value);
}

juce::File resolve (const juce::String& path)
{
    // getChildFile keeps an absolute path as given and appends a relative one to the working
    // directory.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}
} // namespace

juce::String RenderOptions::usage()
{
    return "usage: ostrel2-render IN.wav OUT.wav [--sensitivity N] [--reduction DB] [--bypass] [--block N] [--plugin PATH]\n"
           "  --sensitivity N  1 to 100 (plug-in default 50)\n"
           "  --reduction DB   maximum reduction, 0 to 40 dB (plug-in default 40)\n"
           "  --bypass         render through the plug-in's own bypass\n"
           "  --block N        samples per processed block, 1 to 65536 (default 512)\n"
           "  --plugin PATH    the Ostrel2.vst3 bundle to load\n"
           "Writes 32-bit float WAV, aligned with the input (the plug-in's latency is removed).";
}

bool RenderOptions::parse (const juce::StringArray& arguments, RenderOptions& result, juce::String& error)
{
    // Reset first so no field from an earlier parse survives.
    result = {};
    juce::StringArray positional;

    auto takeValue = [&] (int& index, juce::String& value) -> bool {
        if (index + 1 >= arguments.size())
        {
            error = "option " + arguments[index] + " needs a value";
            return false;
        }

        // Moves the caller's index onto the value so the loop does not read it again as an
        // argument.
        value = arguments[++index];
        return true;
    };

    auto takeRanged = [&] (int& index, double low, double high, double& number) -> bool {
        // The option's name is copied before takeValue moves the index, so error messages name the
        // option and not its value.
        const auto option = arguments[index];
        juce::String value;

        if (! takeValue (index, value))
            return false;

        if (! parseNumber (value, number))
        {
            error = "bad number for " + option + ": '" + value + "'";
            return false;
        }

        // Both bounds are inclusive, so --block 65536 and --reduction 0 are accepted.
        if (number < low || number > high)
        {
            error = option + " must lie between " + juce::String (low) + " and " + juce::String (high) + ", got " + value;
            return false;
        }

        return true;
    };

    for (int index = 0; index < arguments.size(); ++index)
    {
        const auto& argument = arguments[index];
        double number = 0.0;

        if (argument == "--help" || argument == "-h")
        {
            // Parsing goes on, so a later bad option still makes the whole parse fail.
            result.showHelp = true;
        }
        else if (argument == "--sensitivity")
        {
            if (! takeRanged (index, minSensitivity, maxSensitivity, number))
                return false;

            result.sensitivity = (float) number;
        }
        else if (argument == "--reduction")
        {
            if (! takeRanged (index, minReductionDb, maxReductionDb, number))
                return false;

            result.reductionDb = (float) number;
        }
        else if (argument == "--block")
        {
            if (! takeRanged (index, minBlockSize, maxBlockSize, number))
                return false;

            // Values with a fraction, such as 512.5, are rejected; the index now points at the
            // value, so the message quotes it.
            if (number != std::floor (number))
            {
                error = "--block needs a whole number of samples, got " + arguments[index];
                return false;
            }

            result.blockSize = (int) number;
        }
        else if (argument == "--bypass")
        {
            result.bypass = true;
        }
        else if (argument == "--plugin")
        {
            juce::String value;

            if (! takeValue (index, value))
                return false;

            result.plugin = resolve (value);
        }
        else if (argument.startsWith ("-") && argument.length() > 1)
        {
            error = "unknown option " + argument;
            return false;
        }
        else
        {
            // Plain words and a lone "-" count as positional paths.
            positional.add (argument);
        }
    }

    if (result.showHelp)
        return true;

    if (positional.size() != 2)
    {
        // With three or more paths, the first surplus one is named.
        error = positional.size() < 2 ? juce::String ("missing input or output file")
                                      : "unexpected argument " + positional[2];
        return false;
    }

    result.input = resolve (positional[0]);
    result.output = resolve (positional[1]);

    // Compared after resolution, so "a.wav" and "./a.wav" count as the same file.
    if (result.input == result.output)
    {
        error = "the output file must differ from the input file";
        return false;
    }

    return true;
}
