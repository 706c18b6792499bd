/*
 * Turns the fields of one filter word into choice lists and the chosen entries back into fields.
 * The constructor fills the lists, with the identifiers taken from the clients in the
 * configuration mirror, and OnOK maps list indexes to the data of their entries. The fields change
 * only when OnOK accepts, so Fields still returns the old values after a refusal.
 */
#include "pemberly/shell/debugfilteredit.h"

#include "platform/format.h"
#include "platform/text.h"

#include <cstdio>

CDebugFilterEditDlg::CDebugFilterEditDlg(const ConsoleConfiguration& mirror, IConsolePrompts& prompts,
                                         DebugFilterFields fields)
    : m_prompts(prompts), m_fields(fields)
{
    for (int level = 0; level < 4; ++level)
        m_types.push_back({DebugFilterLevelName(level), level});
    for (int target = 0; target < kDebugFilterTargetNames; ++target)
        m_targets.push_back({DebugFilterTargetName(target), target});
    m_targets.push_back({"All", 7});
    for (int category = 0; category < kDebugFilterCategoryNames; ++category)
        m_categories.push_back({DebugFilterCategoryName(category), category});
    m_categories.push_back({"All", 1023});

    // The search starts before the first label, and each call moves labelId on to the next match
    // until -1 ends the loop.
    int labelId = -1;
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        int client = -1;
        mirror.GetLabelObjectIndex(labelId, client);
        const std::u16string name = mirror.LabelDisplayName(labelId, 0, false);
        m_identifiers.push_back({mirror.GetLabelInfo(labelId) ? Utf16ToUtf8(name) : "NO LABEL", client});
    }
    // A client deleted since the word was made stays choosable under its number.
    if (fields.identifier != 1023 && IndexOf(m_identifiers, fields.identifier) < 0)
        m_identifiers.push_back({FormatText("%d", fields.identifier), fields.identifier});
    m_identifiers.push_back({"All", 1023});
}

int CDebugFilterEditDlg::IndexOf(const std::vector<ChoiceEntry>& list, int data)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].data == data)
            return int(i);
    // Not every field value has an entry: target 5 has no name, so its selected index is -1.
    return -1;
}

std::string CDebugFilterEditDlg::SubcategoryText() const
{
    return m_fields.subcategory == 63 ? "All" : FormatText("%d", m_fields.subcategory);
}

bool CDebugFilterEditDlg::OnOK(int type, int target, int category, const std::string& subcategory, int identifier)
{
    // Text that is neither "All" nor starts with a number leaves this value as it is, so the old
    // subcategory is kept. "12" gives 12, and "64" is refused.
    int value = m_fields.subcategory;
    if (subcategory == "All")
        value = 63;
    else if (std::sscanf(subcategory.c_str(), "%d", &value) == 1 && (value < 0 || value > 63)) {
        m_prompts.Inform("Subcategory must be between 0 and 63.", "Error", PromptIcon::Error);
        return false;
    }
    // An index outside the list keeps the current value, so a target without an entry survives an
    // OK in which nothing was chosen.
    auto pick = [](const std::vector<ChoiceEntry>& list, int index, int current) {
        return index >= 0 && index < int(list.size()) ? list[size_t(index)].data : current;
    };
    m_fields = {pick(m_types, type, m_fields.level), pick(m_targets, target, m_fields.target),
                pick(m_categories, category, m_fields.category), value,
                pick(m_identifiers, identifier, m_fields.identifier)};
    return true;
}
