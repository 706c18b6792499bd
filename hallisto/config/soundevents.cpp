/*
 * Translates between sound event IDs and file names by searching one table in either direction.
 */
#include "hallisto/config/soundevents.h"

namespace {

struct SoundEventRow {
    int id;
    const char* fileName;
};

// IDs are written out, so the order of rows does not matter to the lookups. Nothing ties them to
// SoundEventId: a change in one must be made in the other.
constexpr SoundEventRow kSoundEvents[] = {
    {1, "LowBatteryAlertDisplayed.wav"},
    {2, "BatteryLevel@05.wav"},
    {3, "BatteryLevel@10.wav"},
    {4, "BatteryLevel@15.wav"},
    {5, "BatteryLevel@20.wav"},
    {6, "BatteryLevel@25.wav"},
    {7, "BatteryLevel@30.wav"},
    {8, "SelectorTalkOn.wav"},
    {9, "SelectorTalkOff.wav"},
    {10, "SelectorListenOn.wav"},
    {11, "SelectorListenOff.wav"},
    {12, "ClientConnect.wav"},
    {13, "ClientDisconnect.wav"},
    {14, "DTMF_0.wav"},
    {15, "DTMF_1.wav"},
    {16, "DTMF_2.wav"},
    {17, "DTMF_3.wav"},
    {18, "DTMF_4.wav"},
    {19, "DTMF_5.wav"},
    {20, "DTMF_6.wav"},
    {21, "DTMF_7.wav"},
    {22, "DTMF_8.wav"},
    {23, "DTMF_9.wav"},
    {24, "DTMF_Star.wav"},
    {25, "DTMF_Pound.wav"},
    {26, "DialTone.wav"},
    {27, "Ringing.wav"},
    {28, "Connect.wav"},
    {29, "Disconnect.wav"},
    {30, "ReorderTone.wav"},
};

}  // namespace

// The name is a string literal, so the caller never frees it.
const char* SoundFileNameFromId(int soundEventId)
{
    for (const auto& row : kSoundEvents)
        if (row.id == soundEventId)
            return row.fileName;
    return nullptr;
}

// Case counts: "dialtone.wav" gives 0, which no row uses as its ID.
int SoundIdFromFileName(std::string_view fileName)
{
    for (const auto& row : kSoundEvents)
        if (fileName == row.fileName)
            return row.id;
    return 0;
}
