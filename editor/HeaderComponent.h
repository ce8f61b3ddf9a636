#pragma once

#include "editor/HeaderControls.h"
#include "editor/TitleComponent.h"

#include <functional>

struct UIContext;

/** The editor's top strip: logo (a press on it calls onClick), title and bypass control; paints
    nothing itself. Message thread only. */
class HeaderComponent : public juce::Component
{
public:
    explicit HeaderComponent (UIContext&);
    ~HeaderComponent() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    juce::Image logoImage;
    juce::ImageComponent logo;
    TitleComponent title;
    HeaderControls controls;
    std::function<void()> onClick;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeaderComponent)
};
