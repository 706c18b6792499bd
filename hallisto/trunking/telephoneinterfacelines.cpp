/*
 * Holds the line states twice over: as atomics for readers that want the current value, and as an
 * ordered list of changes for the report. SetState writes both under one lock and then raises the
 * changed flag; TakeChanges empties the list under the same lock. Reported names have a lock of
 * their own. The free functions at the end decide which client labels count as lines and what they
 * are called.
 */
#include "hallisto/trunking/telephoneinterfacelines.h"

#include "hallisto/config/configurationdata.h"

void TelephoneInterfaceLines::Clear()
{
    for (int line = 0; line < kLines; ++line) {
        m_states[line].store(SIP_LINE_ON_HOOK, std::memory_order_relaxed);
        m_reportedStates[line].store(SIP_LINE_ON_HOOK, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(m_namesLock);
        for (std::u16string& name : m_reportedNames)
            name.clear();
    }
    alphaSupport.store(false, std::memory_order_relaxed);
    unicodeAlphaSupport.store(false, std::memory_order_relaxed);
    for (auto& counter : alphaChangeCounters)
        counter.store(0xFFFF, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_changesLock);
        m_changes.clear();
        m_changesOverflowed = false;
    }
    m_changed.store(0, std::memory_order_release);
}

void TelephoneInterfaceLines::SetState(int line, uint8_t state)
{
    {
        // Covers both writes, so two threads setting the same line cannot leave the list ending in
        // a different state from the stored one.
        std::lock_guard<std::mutex> lock(m_changesLock);
        m_states[line].store(state, std::memory_order_release);
        if (m_changes.size() < kMaxPendingChanges)
            m_changes.push_back({uint16_t(line), state});
        else
            m_changesOverflowed = true;
    }
    // Raised after the change is in the list, so a thread that takes the flag and then the changes
    // finds it there.
    m_changed.store(1, std::memory_order_release);
}

std::vector<TelephoneInterfaceLines::Change> TelephoneInterfaceLines::TakeChanges()
{
    std::vector<Change> changes;
    std::lock_guard<std::mutex> lock(m_changesLock);
    changes.swap(m_changes);
    // Dropped changes are made good by the current states, read under the lock that SetState
    // needs. A full list of 1024 changes is then followed by 1000 states, 2024 entries in all.
    if (m_changesOverflowed) {
        for (int line = 0; line < kLines; ++line)
            changes.push_back({uint16_t(line), m_states[line].load(std::memory_order_acquire)});
        m_changesOverflowed = false;
    }
    return changes;
}

std::u16string TelephoneInterfaceLines::GetReportedName(int line) const
{
    // Held while the string is copied out, so the caller's copy is unaffected by a later
    // SetReportedName.
    std::lock_guard<std::mutex> lock(m_namesLock);
    return m_reportedNames[line];
}

void TelephoneInterfaceLines::SetReportedName(int line, const std::u16string& name)
{
    std::lock_guard<std::mutex> lock(m_namesLock);
    m_reportedNames[line] = name;
}

TelephoneInterfaceLines& GetTelephoneInterfaceLines()
{
    static TelephoneInterfaceLines lines;
    return lines;
}

bool IsTelephoneInterfaceLine(const LabelInfo& label)
{
    // Accepts client indexes 0 to 99 only, although the tables have room for 1000 lines.
    return IsLocalClientLabel(label) && !(label.flags & LABEL_FLAG_LABEL_DISABLED) && IsSipDeviceType(label.labelType) &&
           label.associatedFourWire != -1 && label.labelIndex >= 0 &&
           label.labelIndex < TelephoneInterfaceLines::kFirstUnofferedClient;
}

const LabelInfo* FindTelephoneInterfaceLine(const CConfigurationData& configuration, int line)
{
    const LabelInfo* label =
        configuration.GetLabelInfo(configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, line));
    // The index is compared again, so a label that belongs to another client is not taken for this
    // line.
    return label != nullptr && label->labelIndex == line && IsTelephoneInterfaceLine(*label) ? label : nullptr;
}

std::u16string TelephoneInterfaceLineName(const CConfigurationData& configuration, const LabelInfo& label)
{
    std::u16string name = label.description.Get();
    return name.empty() ? configuration.GetClientLoginName(label.labelIndex) : name;
}
