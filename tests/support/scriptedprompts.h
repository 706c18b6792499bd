/*
 * Stands in for the console's prompts: a question is recorded, then answered from the front of a
 * queue the test fills, while a notice is only recorded.
 */
#pragma once
// The console's message boxes for tests: questions answered from a script, every message recorded.

#include "pemberly/shell/consoleprompts.h"

#include <deque>
#include <string>
#include <vector>

class ScriptedPrompts : public IConsolePrompts {
public:
    struct Shown {
        std::string text;
        std::string caption;
    };

    bool AskYesNo(const std::string& text, const std::string& caption) override
    {
        asked.push_back({text, caption});
        // A question beyond the script is answered no instead of waiting, and still shows up in
        // asked.
        if (answers.empty())
            return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void Inform(const std::string& text, const std::string& caption, PromptIcon) override
    {
        informed.push_back({text, caption});
    }

    // Filled by the test in the order of the questions; each answer is used once.
    std::deque<bool> answers;
    std::vector<Shown> asked;
    std::vector<Shown> informed;
};
