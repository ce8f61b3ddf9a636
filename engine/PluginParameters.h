#pragma once

/** The host parameters' ids (parameter state, saved state, editor attachments and component ids) and
    the reduction value that means "no limit". Compile-time constants; any thread. */
namespace ParameterIds
{
constexpr const char* sensitivity = "sensitivity";
constexpr const char* maxReduction = "max_reduction";
constexpr const char* bypass = "bypass";
} // namespace ParameterIds

/** Top of the max_reduction range and its default (dB): the mask gets no floor at all there, and the
    editor shows it as "INF". */
constexpr float unlimitedReductionDb = 40.0f;
