// Host test entry point: one HostEnvironment (Xlib threads, JUCE GUI initialiser) for every test.
#include "HostEnvironment.h"

#include <gtest/gtest.h>

namespace
{
class HostTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { environment = std::make_unique<HostEnvironment>(); }
    void TearDown() override { environment.reset(); }

private:
    std::unique_ptr<HostEnvironment> environment;
};
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new HostTestEnvironment());
    return RUN_ALL_TESTS();
}
