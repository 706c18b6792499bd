#pragma once
// Message boxes and questions of the console's windows. Presenters ask through this interface;
// the Qt views answer with real message boxes, tests with scripted answers.

#include <string>

enum class PromptIcon { Information, Warning, Error, Question };

class IConsolePrompts {
public:
    virtual ~IConsolePrompts() = default;
    /** A Yes/No question with a question icon; true for Yes. */
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
    /** A message with an OK button. */
    virtual void Inform(const std::string& text, const std::string& caption, PromptIcon icon) = 0;
};
