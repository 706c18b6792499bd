#pragma once
// One filter word in five choices: type (level), target, category, subcategory and identifier,
// the identifiers being this server's clients. A subcategory outside 0-63 is refused, since the
// word has six bits for it.

#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/debugfilterdlg.h"

#include <string>
#include <vector>

struct ChoiceEntry {
    std::string text;
    int data = 0;
};

class CDebugFilterEditDlg {
public:
    CDebugFilterEditDlg(const ConsoleConfiguration& mirror, IConsolePrompts& prompts, DebugFilterFields fields = {});

    const std::vector<ChoiceEntry>& Types() const { return m_types; }
    const std::vector<ChoiceEntry>& Targets() const { return m_targets; }
    const std::vector<ChoiceEntry>& Categories() const { return m_categories; }
    const std::vector<ChoiceEntry>& Identifiers() const { return m_identifiers; }
    /** The entry of each list that the fields select. */
    int SelectedType() const { return IndexOf(m_types, m_fields.level); }
    int SelectedTarget() const { return IndexOf(m_targets, m_fields.target); }
    int SelectedCategory() const { return IndexOf(m_categories, m_fields.category); }
    int SelectedIdentifier() const { return IndexOf(m_identifiers, m_fields.identifier); }
    std::string SubcategoryText() const;

    /** OK with the chosen entries (indexes into the lists) and the subcategory text; false when refused. */
    bool OnOK(int type, int target, int category, const std::string& subcategory, int identifier);
    const DebugFilterFields& Fields() const { return m_fields; }

private:
    static int IndexOf(const std::vector<ChoiceEntry>& list, int data);

    IConsolePrompts& m_prompts;
    DebugFilterFields m_fields;
    std::vector<ChoiceEntry> m_types, m_targets, m_categories, m_identifiers;
};
