/*
 * Builds one button per option of a choice parameter and keeps the lit one in step with it. A
 * click goes to onChoose or through the attachment into the parameter, whose callback then sets
 * the toggle states. Without such a parameter the row stays empty and has no attachment.
 */
#include "processor/PluginProcessor.h"
#include "ui/LarimoUI.h"

ChoiceRow::ChoiceRow(LarimoAudioProcessor& processor, const juce::String& parameterID, juce::StringArray labels,
                     int buttonWidthToUse, int gapToUse)
    : buttonWidth(buttonWidthToUse), gap(gapToUse)
{
    auto* parameter = dynamic_cast<juce::AudioParameterChoice*>(processor.parameters.getParameter(parameterID));
    jassert(parameter != nullptr);

    if (parameter == nullptr)
        return;

    for (int i = 0; i < parameter->choices.size(); ++i)
    {
        auto* button = new juce::TextButton(i < labels.size() ? labels[i] : parameter->choices[i]);
        button->setClickingTogglesState(false);
        button->onClick = [this, i] {
            if (onChoose != nullptr)
                onChoose(i);
            else
                attachment->setValueAsCompleteGesture((float) i);
        };
        buttons.add(button);
        addAndMakeVisible(button);
    }

    // The lit button follows the parameter only: clicks, automation, programs
    // and restored states all arrive here, on the message thread. A row that
    // is out of use (disabled) lights none.
    attachment = std::make_unique<juce::ParameterAttachment>(*parameter, [this](float value) {
        for (int i = 0; i < buttons.size(); ++i)
            button(i).setToggleState(isEnabled() && juce::roundToInt(value) == i, juce::dontSendNotification);
    });
    // Lights the current choice now; later callbacks come only with a change.
    attachment->sendInitialUpdate();
}

ChoiceRow::~ChoiceRow()
{
    attachment.reset();
}

void ChoiceRow::resized()
{
    const int n = buttons.size();

    if (n == 0)
        return;

    // Three buttons of 92 with gaps of 10 in a width of 400: (-20 + 400 - 276) / 2 = 52.
    int x = ((1 - n) * gap + getWidth() - n * buttonWidth) / 2;

    for (auto* b : buttons)
    {
        b->setBounds(x, 0, buttonWidth, getHeight());
        x += buttonWidth + gap;
    }
}
