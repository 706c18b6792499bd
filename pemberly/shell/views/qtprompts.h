#pragma once
// The console's message boxes as Qt message boxes, parented to the window that asks.

#include "pemberly/shell/consoleprompts.h"

class QWidget;

class QtPrompts : public IConsolePrompts {
public:
    explicit QtPrompts(QWidget* parent = nullptr) : m_parent(parent) {}
    void SetParent(QWidget* parent) { m_parent = parent; }
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    void Inform(const std::string& text, const std::string& caption, PromptIcon icon) override;

private:
    QWidget* m_parent;
};
