/*
 * Keeps WeightLayout's table and the training tools in step. The layout text file the tools read
 * must equal describe() byte for byte, and fixed counts, sizes and layer names pin the table
 * itself.
 */
#include "network/WeightLayout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

TEST (WeightLayout, TrainingToolsFileIsGeneratedFromTheTable)
{
    const std::string path = std::string (OSTREL2_SOURCE_DIR) + "/tools/ostrel2tools/training/weight_layout.txt";
    // Binary mode, so line endings are compared exactly as they are stored.
    std::ifstream file (path, std::ios::binary);
    ASSERT_TRUE (file.good()) << path;
    const std::string onDisk ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

    EXPECT_EQ (onDisk, WeightLayout::describe())
        << "regenerate: build/tools/weightlayout/ostrel2-weightlayout > tools/ostrel2tools/training/weight_layout.txt";
}

TEST (WeightLayout, CountsAndNamesOfTheWeightSet)
{
    EXPECT_EQ (WeightLayout::numTexts, 424);
    EXPECT_EQ (WeightLayout::numValues(), 1594920L);
    EXPECT_EQ (WeightLayout::textValueCount (12), 73728);
    EXPECT_EQ (WeightLayout::textValueCount (15), 128);

    EXPECT_EQ (WeightLayout::layerName (7), "out_dense");
    EXPECT_EQ (WeightLayout::layerName (8), "blocks.0.branch0.in_dense");
    EXPECT_EQ (WeightLayout::layerName (9), "blocks.0.branch0.time_conv");
    EXPECT_EQ (WeightLayout::layerName (24), "blocks.0.proj");
    EXPECT_EQ (WeightLayout::layerName (211), "blocks.11.proj");
    EXPECT_EQ (WeightLayout::layer (210).kernel, 3);
}
